// The development relay's websocket side: the "/ws" connections of both
// roles of every session, the AUTH exchange, peer presence, forwarding
// between the roles, the round-trip statistics, websocket pings, the end of
// a session, and the test controls that steer all of it.
//
// Everything runs on the relay's one io_context thread. Each connection has
// one reader (the coroutine that took the upgrade) and one writer coroutine
// that drains a bounded outgoing queue, so writes to a websocket never
// overlap and a peer that stops reading cannot grow the relay's memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "controls.h"
#include "sessions.h"

namespace devrelay {

using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The websocket path on either listener.
inline constexpr std::string_view LinkPath = "/ws";

inline constexpr std::chrono::milliseconds DefaultPingInterval{20'000};

struct LinkConfig {
  // Websocket pings to every authenticated connection this often.
  std::chrono::milliseconds pingInterval = DefaultPingInterval;
  // The request log on stderr (never a token).
  bool verbose = false;
  // Every message forwarded from one role to the other waits this long in the
  // relay (a distant relay's latency, for benchmarks); the order of each
  // direction is kept.
  std::chrono::milliseconds forwardDelay{0};
  // A connection that sends nothing (not even a pong) for this long is gone;
  // zero: a ping interval and 5 s, at least 25 s.
  std::chrono::milliseconds idleTimeout{0};
};

// What a control asks of a connection or session that may not be there.
enum class ControlOutcome { Done, NotFound };

class Hub {
 public:
  // `store` must outlive the hub.
  Hub(boost::asio::io_context& io, SessionStore& store, LinkConfig config);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Takes over a connection whose request asks for the websocket upgrade to
  // LinkPath and serves it until it closes. The stream stays the caller's
  // (and must outlive the returned task).
  boost::asio::awaitable<void> Serve(TLSStream& stream, UpgradeRequest req);
  boost::asio::awaitable<void> Serve(boost::beast::tcp_stream& stream, UpgradeRequest req);

  // Ends the session on the websocket side: SESSION_END with `reason` to each
  // connected role (unless filtered), then the connections close. Later AUTHs
  // for it fail. Does nothing for a session without connections.
  void EndSession(std::string_view code, std::string_view reason);

  // Test controls (see controls.h for the requests).
  void Arm(ArmedAuth a);
  void Disarm();
  ControlOutcome Inject(const Injection& in);
  ControlOutcome Close(const CloseRequest& c);
  ControlOutcome Drop(const LinkTarget& t);
  ControlOutcome Filter(const FilterRequest& f);
  ControlOutcome SetExpiry(const ExpiryRequest& e);
  // {"connected":..,"connections":..,"received":[...]} for one role of one
  // session; absent when the relay knows no such session.
  std::optional<std::string> Log(std::string_view code, std::string_view role);

  // Closes every connection at once and stops the timers.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devrelay
