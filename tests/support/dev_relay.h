// The development relay as a test fixture, and a small HTTP client for the
// relay's API and test controls (independent of the agent's own client).
//
//   testsupport::DevRelay relay({"-test-controls"});
//   relay.next(R"({"status":302,"headers":{"Location":"/x"}})");
//   ... agent with -relay relay.httpsOrigin() and SSL_CERT_FILE=relay.caFile() ...
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// Where a request goes: a plain-HTTP port, or an HTTPS one checked against a CA file.
struct Endpoint {
  std::uint16_t port = 0;
  std::string caFile;  // empty: plain HTTP
};

struct Reply {
  bool answered = false;
  std::string failure;  // why there is no answer
  unsigned status = 0;
  std::string body;
  boost::beast::http::fields headers;
};

// One request on a connection of its own, with a deadline for all of it;
// with `bearer`, "Authorization: Bearer " and it.
Reply fetch(const Endpoint& ep, boost::beast::http::verb method, const std::string& target,
            std::chrono::milliseconds timeout = std::chrono::seconds(5), std::string body = {},
            const std::string& bearer = {});
Reply post(const Endpoint& ep, const std::string& target, std::string body = {});
Reply get(const Endpoint& ep, const std::string& target);
std::string describe(const Reply& r);

// A file name in the test's temporary folder, unique to the running test.
std::filesystem::path tempPath(const std::string& name);

// A relay started for one test, on loopback. Its ready line gives the ports;
// the end of the test closes its stdin, on which it must exit with status 0.
class DevRelay {
 public:
  explicit DevRelay(std::vector<std::string> args = {}, bool withHTTP = true);
  ~DevRelay();
  DevRelay(const DevRelay&) = delete;
  DevRelay& operator=(const DevRelay&) = delete;

  const Endpoint& https() const { return https_; }
  const Endpoint& plain() const { return http_; }
  // As the ready line gives it: 127.0.0.1, or the address of -listen.
  const std::string& httpsOrigin() const { return httpsOrigin_; }
  std::string httpOrigin() const { return "http://127.0.0.1:" + std::to_string(http_.port); }
  const std::string& readyLine() const { return ready_; }
  const std::filesystem::path& caFile() const { return ca_; }
  Child& child() { return *child_; }
  // For tests that end the relay themselves.
  void markStopped() { stopped_ = true; }

  // Queues a canned answer through the test controls (needs -test-controls).
  void next(const std::string& json);

  // The websocket side's test controls (need -test-controls). Each posts to
  // the plain-HTTP listener and expects 200; control() gives the reply.
  Reply control(const std::string& path, const std::string& json);
  void wsNext(const std::string& json);
  void wsSend(const std::string& json);
  void wsClose(const std::string& code, const std::string& role, int closeCode,
               const std::string& reason);
  void wsDrop(const std::string& code, const std::string& role);
  // direction "from" (messages the role sends) or "to" (messages sent to it).
  void wsFilter(const std::string& code, const std::string& role, const std::string& direction,
                const std::string& type, bool drop = true);
  void wsExpiry(const std::string& code, std::int64_t expiresAt);

  // What the relay received on the websocket from one role of one session.
  struct WsLog {
    std::vector<std::string> received;  // text messages in order (AUTH tokens masked)
    std::uint64_t connections = 0;      // websocket connections whose AUTH named the role
    bool connected = false;             // an authenticated connection is open
  };
  WsLog wsLog(const std::string& code, const std::string& role);

 private:
  std::filesystem::path ca_;
  std::optional<Child> child_;
  std::string ready_;
  std::string httpsOrigin_;
  Endpoint https_, http_;
  bool stopped_ = false;
};

}  // namespace testsupport
