// An in-process simulator on 127.0.0.1 with ephemeral ports, a plain
// blocking TCP client with read time-outs, and the simulator's event lines
// captured for the test to wait on.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "simulator.h"
#include "wire.h"

namespace enetsimtest {

using Bytes = enetsim::wire::Bytes;
using namespace std::chrono_literals;

// "00 00 00 05 00 01 F4 12" to bytes; a bad literal fails the test.
Bytes hx(std::string_view text);

// The event lines of one simulator, parsed, for waiting with a time-out.
class Events {
 public:
  void add(std::string_view line);
  // The first event (from the start) that `match` accepts, waiting up to `timeout`.
  std::optional<boost::json::object> waitFor(const std::function<bool(const boost::json::object&)>& match,
                                             std::chrono::milliseconds timeout = 5s);
  std::vector<boost::json::object> all();
  std::vector<std::string> lines();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<boost::json::object> events_;
};

std::string text(const boost::json::object& ev, std::string_view key);
std::int64_t number(const boost::json::object& ev, std::string_view key);

// Options for a loopback simulator: 127.0.0.1, every port 0.
enetsim::Options loopbackOptions();

// A running simulator; stopped and joined by the destructor.
class Sim {
 public:
  explicit Sim(enetsim::Options options = loopbackOptions());
  ~Sim();
  enetsim::Simulator::Ports ports() const { return simulator_->ports(); }
  Events& events() { return events_; }
  bool started() const { return !failure_; }
  const std::string& failure() const { return *failure_; }

 private:
  Events events_;
  enetsim::EventLog log_;
  boost::asio::io_context io_;
  std::unique_ptr<enetsim::Simulator> simulator_;
  std::optional<std::string> failure_;
  std::thread thread_;
};

// A blocking TCP client of 127.0.0.1.
class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const Bytes& bytes);
  // Up to `n` bytes: fewer when the time-out passes or the peer ends first.
  Bytes read(std::size_t n, std::chrono::milliseconds timeout = 2s);
  // Whether the peer ends the connection (FIN or reset) within `timeout`
  // without sending anything more.
  bool endsWithin(std::chrono::milliseconds timeout = 2s);
  // Whether nothing arrives within `timeout` and the connection stays open.
  bool quietFor(std::chrono::milliseconds timeout);
  // The client's port, as the simulator's "peer" shows it.
  std::uint16_t localPort() const;

 private:
  // Bytes now available (or waiting up to `timeout`): 1 read, 0 end, -1 none.
  int readSome(std::uint8_t* out, std::size_t n, std::chrono::milliseconds timeout, std::size_t& got);
  int fd_ = -1;
};

}  // namespace enetsimtest
