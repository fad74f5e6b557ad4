// A TCP echo server inside a lab namespace: every connection gets back what it
// sends, as it arrives, until it ends. It stands in for a car's diagnostic
// port when a test needs bytes of its own choosing to travel a stream, and
// for the far end of a bare round trip on a lab link.
//
//   testsupport::EchoServer car(lab, testsupport::EchoServer::Gateway, "169.254.1.1", 6801);
//   ASSERT_TRUE(car.error().empty()) << car.error();
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/lab.h"

namespace testsupport {

class EchoServer {
 public:
  enum Side { Agent, Gateway };
  EchoServer(Lab& lab, Side side, const std::string& address, std::uint16_t port);
  // Ends every connection and joins the threads.
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // Why it cannot listen; empty once it does.
  const std::string& error() const { return error_; }

 private:
  int listen_ = -1;
  std::string error_;
  std::unique_ptr<NamespaceThread> acceptor_;
  std::mutex connMu_;
  std::vector<int> conns_;
  std::vector<std::thread> echoers_;
};

// A blocking TCP connection from the calling thread's namespace, with no
// delay and `timeout` on every read and write; -1 with errno on failure.
int connectTcp(const std::string& address, std::uint16_t port, int timeoutSeconds = 10);
// All of `n` bytes, or false.
bool sendAll(int fd, const void* data, std::size_t n);
// Exactly `n` bytes, or false at the end, an error or the time-out.
bool readExactly(int fd, void* into, std::size_t n);

}  // namespace testsupport
