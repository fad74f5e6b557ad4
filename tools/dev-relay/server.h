// The development relay's network side: HTTPS and plain-HTTP listeners on
// loopback, one coroutine per connection on a single io_context, the relay's
// HTTP interface over one session store, and the test-only controls.
//
// Everything runs on the one io_context thread, so the store, the rate limiter
// and the canned answers need no locks. The websocket "/ws" upgrade arrives on
// the same listeners and connections as the HTTP requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/error.h"

namespace devrelay {

inline constexpr std::int64_t DefaultSessionLifetimeMs = 60 * 60 * 1000;
inline constexpr std::uint32_t DefaultRatePerMinute = 600;

struct Config {
  std::uint16_t httpsPort = 0;             // 0: any free port
  // The HTTPS listener's address: loopback, or a lab namespace's own address.
  boost::asio::ip::address_v4 httpsAddress = boost::asio::ip::address_v4::loopback();
  std::optional<std::uint16_t> httpPort;   // plain HTTP listener; none when absent
  std::int64_t sessionLifetimeMs = DefaultSessionLifetimeMs;
  std::uint32_t ratePerMinute = DefaultRatePerMinute;  // per remote address; 0: no limit
  bool testControls = false;               // "/test/" on the plain-HTTP listener
  bool verbose = false;                    // request log on stderr
  // Websocket pings to every authenticated "/ws" connection this often.
  std::chrono::milliseconds wsPingInterval{20'000};
  // An authenticated "/ws" connection silent this long is dropped (0: the default).
  std::chrono::milliseconds wsIdleTimeout{0};
  // Forwarded "/ws" messages wait this long before they go out (0: none).
  std::chrono::milliseconds forwardDelay{0};
  // Health answers wait this long (a distant relay, for relay selection).
  std::int64_t healthDelayMs = 0;
};

class Server {
 public:
  // `tls` must outlive the server.
  Server(boost::asio::io_context& io, boost::asio::ssl::context& tls, Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listeners (plain HTTP always on 127.0.0.1) and starts serving.
  core::Status Start();

  std::uint16_t httpsPort() const;
  std::optional<std::uint16_t> httpPort() const;

  // Stops accepting and closes every connection and timer; the io_context's
  // run() returns once the last connection has wound down.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devrelay
