// The development relay's websocket side (see link.h).
#include "link.h"

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "latency.h"
#include "session/message.h"
#include "session/network.h"
#include "session/state.h"
#include "spawn.h"

namespace devrelay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace bj = boost::json;
namespace msg = session::msg;
namespace member = session::member;
namespace closereason = session::closereason;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Sizes of what a connection may send: any message, and a text message.
constexpr std::size_t MaxMessageBytes = 16'394;
constexpr std::size_t MaxTextBytes = session::MaxControlBytes;

// Time limits of one connection.
constexpr std::chrono::seconds AuthTimeout{10};
constexpr std::chrono::seconds HandshakeTimeout{10};  // opening and closing handshakes
constexpr std::chrono::seconds WriteTimeout{10};
// A closing handshake still going this long after its own limit is cut off.
constexpr std::chrono::seconds CloseTimeout = HandshakeTimeout + std::chrono::seconds{2};
// A connection that sends nothing, not even the pong to a ping, for a ping
// interval and 5 s more (at least 25 s, the agents' own read deadline) is gone
// (-ws-idle sets another time). A live agent answers every ping, and one whose
// network vanished reconnects after its 25 s: the relay must have let the old
// connection go by then, or it refuses the new one with "Role already
// connected" for as long as it holds on.
constexpr std::chrono::seconds MinIdleTimeout{25};
constexpr std::chrono::seconds PongAllowance{5};
// How long a connection whose SESSION_END a filter held back stays open after
// its session ended, so that the agent's own expiry check can act first.
constexpr std::chrono::seconds EndGrace{5};

// The outgoing queue of one connection: a peer that reads slower than this
// is dropped rather than buffered for.
constexpr std::size_t MaxQueuedBytes = 4u << 20;
constexpr std::size_t MaxQueuedMessages = 4096;

// Traffic limits per connection and fixed window. A busy diagnostic session
// sends a few text messages a second and binary frames of at most 16 KiB in
// lock step with their drains (on loopback that is still tens of MB/s);
// these limits sit far above that.
constexpr std::int64_t TrafficWindowMs = 10'000;
constexpr int MaxTextPerWindow = 2'000;
constexpr int MaxTelemetryPerWindow = 100;
constexpr int MaxBinaryPerWindow = 200'000;
constexpr std::uint64_t MaxBinaryBytesPerWindow = std::uint64_t{1} << 30;

// What the relay remembers per session.
constexpr std::size_t MaxLoggedMessages = 1000;
constexpr std::size_t MaxOutstandingProbes = 64;
// Ended sessions whose logs stay readable.
constexpr std::size_t MaxEndedSessions = 256;

// The close of a session that ended normally.
constexpr std::uint16_t CloseNormal = 1000;
constexpr std::string_view SessionEndedReason = "Session ended";
// SESSION_END reasons.
constexpr std::string_view EndedByHost = "Session ended by HOST";
constexpr std::string_view EndedByClient = "Session ended by CLIENT";

// What an AUTH log entry shows in place of the token.
constexpr std::string_view MaskedToken = "***";
constexpr std::string_view WithheldMessage = "(unreadable message naming a token: not kept)";

constexpr std::string_view ServerName = "network-agent-dev-relay";

constexpr int Host = 0;
constexpr int Client = 1;
constexpr std::array<std::string_view, 2> RoleNames = {session::RoleHost, session::RoleClient};

int roleIndex(std::string_view role) {
  if (role == session::RoleHost) return Host;
  if (role == session::RoleClient) return Client;
  return -1;
}

int peerOf(int role) { return 1 - role; }

// Which role may send a forwarded message type; -1: either.
struct Route {
  std::string_view type;
  int from;
  bool stream;  // a stream control message
};

constexpr std::array<Route, 9> Routes = {{
    {msg::Ping, Host, false},
    {msg::Pong, Client, false},
    {msg::VehicleFound, Client, false},
    {msg::VehicleLost, Client, false},
    {msg::Telemetry, Client, false},
    {msg::OpenStream, Host, true},
    {msg::StreamOpened, Client, true},
    {msg::StreamFailed, Client, true},
    {msg::CloseStream, -1, true},
}};

const Route* findRoute(std::string_view type) {
  for (const Route& r : Routes) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Messages the relay originates (members in ascending order of name).

std::string objectText(auto fill) {
  core::json::Writer w;
  w.beginObject();
  fill(w);
  w.endObject();
  return std::move(w.text());
}

std::string authenticatedText(std::int64_t expiresAt) {
  return objectText([&](core::json::Writer& w) {
    w.key(member::ExpiresAt);
    w.integer(expiresAt);
    w.key(member::Type);
    w.string(msg::Authenticated);
  });
}

std::string peerStatusText(bool connected) {
  return objectText([&](core::json::Writer& w) {
    w.key(member::Connected);
    w.boolean(connected);
    w.key(member::Type);
    w.string(msg::PeerStatus);
  });
}

std::string sessionEndText(std::string_view reason) {
  return objectText([&](core::json::Writer& w) {
    w.key(member::Reason);
    w.string(reason);
    w.key(member::Type);
    w.string(msg::SessionEnd);
  });
}

// ---------------------------------------------------------------------------
// Reading agents' messages

std::string_view sv(const bj::string& s) { return {s.data(), s.size()}; }

// The string member `name`, or absent.
std::optional<std::string_view> stringMember(const bj::object& o, std::string_view name) {
  const bj::value* v = o.if_contains(bj::string_view(name.data(), name.size()));
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return sv(v->get_string());
}

// True when `o` has exactly the members `names`, under exactly those names.
bool exactMembers(const bj::object& o, std::initializer_list<std::string_view> names) {
  if (o.size() != names.size()) return false;
  for (std::string_view n : names) {
    if (!o.contains(bj::string_view(n.data(), n.size()))) return false;
  }
  return true;
}

// The text of a received message as the log keeps it: byte for byte, except
// that a message naming a token never keeps it.
std::string loggable(std::string_view text, const bj::value* doc) {
  if (doc != nullptr && doc->is_object() && doc->get_object().contains(member::Token)) {
    bj::object masked = doc->get_object();
    masked[member::Token] = bj::string_view(MaskedToken.data(), MaskedToken.size());
    return bj::serialize(masked);
  }
  if (doc == nullptr && text.find("\"token\"") != std::string_view::npos) {
    return std::string(WithheldMessage);
  }
  return std::string(text);
}

// ---------------------------------------------------------------------------
// Connections

enum class Phase {
  AwaitingAuth,   // no message yet
  Held,           // AUTH taken by an armed "silent" or "raw": never authenticated
  Authenticated,  // the role's connection in its session
  Closing,        // a close is queued; what still arrives is ignored
};

struct Outgoing {
  enum class Kind { Text, Binary, Ping, Close } kind = Kind::Text;
  std::string data;  // the message, or the close reason
  std::uint16_t closeCode = 0;
  CloseTeardown teardown = CloseTeardown::Clean;
  // Not written before this time (a forwarded message under a forwarding
  // delay); what is queued behind it waits too, so the order holds.
  std::chrono::steady_clock::time_point due{};
};

// A close frame as the relay (a server: unmasked) puts it on the wire; the
// reason is at most 123 bytes.
std::string closeFrameBytes(std::uint16_t code, std::string_view reason) {
  std::string frame{'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                    static_cast<char>(code & 0xFF)};
  frame.append(reason);
  return frame;
}

// Per-connection traffic within the current fixed window.
struct Traffic {
  std::int64_t windowStart = 0;
  int texts = 0;
  int telemetry = 0;
  int binaries = 0;
  std::uint64_t binaryBytes = 0;

  void roll(std::int64_t nowMs) {
    if (nowMs - windowStart < TrafficWindowMs) return;
    *this = Traffic{};
    windowStart = nowMs;
  }
};

// One websocket connection, whatever its transport. The hub owns the logic;
// this holds the connection's own state and its outgoing queue.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(asio::io_context& io, std::uint64_t id)
      : id(id), io_(io), wake_(io), writerDone_(io), watchdog_(io), authTimer(io), grace(io) {}
  virtual ~Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Closes the TCP connection at once, and the reader's and the writer's
  // operations end. Closing the socket is not enough for that: when a read
  // starts after the writer's close, with the peer's close frame already
  // buffered, the websocket's read and close each wait for the lock that the
  // other holds, with nothing on the socket, so both are cancelled as well.
  void drop() {
    closeSocket();
    asio::post(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->readCancel_.emit(asio::cancellation_type::terminal);
        self->writeCancel_.emit(asio::cancellation_type::terminal);
      }
    });
  }
  // The same, with a reset instead of an orderly end.
  void reset() {
    lingerZero();
    drop();
  }

  // The completion token of a websocket operation that drop() can cancel.
  using Cancellable = asio::cancellation_slot_binder<std::decay_t<decltype(useTuple)>, asio::cancellation_slot>;
  // The reader's token.
  Cancellable readToken() { return asio::bind_cancellation_slot(readCancel_.slot(), useTuple); }

  // Queues a text or binary message, to be written no earlier than `due`. A
  // connection whose queue overflows is dropped: it no longer reads what it
  // is sent.
  void send(std::string data, bool binary = false, std::chrono::steady_clock::time_point due = {}) {
    if (closeQueued_ || finished_) return;
    if (queue_.size() >= MaxQueuedMessages || queuedBytes_ + data.size() > MaxQueuedBytes) {
      overflowed = true;
      drop();
      return;
    }
    queuedBytes_ += data.size();
    queue_.push_back({binary ? Outgoing::Kind::Binary : Outgoing::Kind::Text, std::move(data), 0,
                      CloseTeardown::Clean, due});
    wake_.cancel();
  }

  void ping() {
    if (closeQueued_ || finished_) return;
    queue_.push_back({Outgoing::Kind::Ping, {}, 0});
    wake_.cancel();
  }

  // Queues a websocket close after whatever is queued; later messages are
  // neither sent nor handled. `teardown` says how the connection ends after
  // the close frame.
  void close(std::uint16_t code, std::string_view reason, CloseTeardown teardown = CloseTeardown::Clean) {
    if (closeQueued_ || finished_) return;
    closeQueued_ = true;
    phase = Phase::Closing;
    queue_.push_back({Outgoing::Kind::Close, std::string(reason), code, teardown});
    wake_.cancel();
  }

  // Closes normally after `delay`, unless the connection ends before.
  void closeAfter(std::chrono::steady_clock::duration delay) {
    grace.expires_after(delay);
    grace.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close(CloseNormal, SessionEndedReason);
    });
  }

  bool closing() const { return closeQueued_ || finished_; }

  // The reader has ended: the writer stops, and a write still in progress is
  // cut off with the connection.
  void finish() {
    finished_ = true;
    authTimer.cancel();
    grace.cancel();
    drop();
    wake_.cancel();
  }

  // Waits until the writer has returned.
  asio::awaitable<void> writerFinished() {
    while (!writerReturned_) {
      writerDone_.expires_at(asio::steady_timer::time_point::max());
      co_await writerDone_.async_wait(useTuple);
    }
  }

  const std::uint64_t id;
  Phase phase = Phase::AwaitingAuth;
  // Set once an AUTH names a known session and a role.
  std::string code;
  int role = -1;
  Traffic traffic;
  bool overflowed = false;
  // Set by a NoCloseNotify close: the peer's answering close frame ends the
  // connection at once (see serve()).
  bool dropOnPeerClose = false;

 protected:
  // The writer: sends the queue in order, one operation at a time.
  template <class WS>
  asio::awaitable<void> writeLoop(WS& ws) {
    for (;;) {
      if (queue_.empty()) {
        if (finished_) break;
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(useTuple);
        continue;
      }
      if (finished_) break;
      if (const auto due = queue_.front().due; due > std::chrono::steady_clock::now()) {
        // Anything queued meanwhile wakes the wait early; it then starts over.
        wake_.expires_at(due);
        co_await wake_.async_wait(useTuple);
        continue;
      }
      Outgoing o = std::move(queue_.front());
      queue_.pop_front();
      if (o.kind == Outgoing::Kind::Text || o.kind == Outgoing::Kind::Binary) {
        queuedBytes_ -= o.data.size();
      }
      beast::error_code ec;
      if (o.kind == Outgoing::Kind::Close && o.teardown != CloseTeardown::Clean) {
        co_await rudeClose(ws, o);
        break;
      }
      if (o.kind == Outgoing::Kind::Close) {
        // The close handshake has the websocket's own time limit; the
        // watchdog ends one that outlives it.
        armWatchdog(CloseTimeout);
        std::tie(ec) = co_await ws.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(o.closeCode), o.data), writeToken());
        watchdog_.cancel();
        break;
      }
      armWatchdog();
      switch (o.kind) {
        case Outgoing::Kind::Text:
        case Outgoing::Kind::Binary: {
          ws.text(o.kind == Outgoing::Kind::Text);
          std::size_t n = 0;
          std::tie(ec, n) = co_await ws.async_write(asio::buffer(o.data), writeToken());
          break;
        }
        case Outgoing::Kind::Ping: std::tie(ec) = co_await ws.async_ping({}, writeToken()); break;
        case Outgoing::Kind::Close:
          break;
      }
      watchdog_.cancel();
      if (ec) {
        drop();
        break;
      }
    }
    writerReturned_ = true;
    writerDone_.cancel();
  }

  // A close frame written past the websocket layer, so that no closing
  // handshake or orderly teardown follows it: the connection is reset at
  // once, or (NoCloseNotify) ends when the peer's answer arrives, without a
  // TLS close_notify; a peer that never answers is dropped after the
  // handshake time.
  template <class WS>
  asio::awaitable<void> rudeClose(WS& ws, const Outgoing& o) {
    dropOnPeerClose = o.teardown == CloseTeardown::NoCloseNotify;
    const std::string frame = closeFrameBytes(o.closeCode, o.data);
    armWatchdog();
    auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(frame), writeToken());
    watchdog_.cancel();
    if (ec || o.teardown == CloseTeardown::Drop) {
      reset();
      co_return;
    }
    grace.expires_after(HandshakeTimeout);
    grace.async_wait([weak = weak_from_this()](const beast::error_code& e) {
      if (e) return;
      if (auto self = weak.lock()) self->drop();
    });
  }

 protected:
  virtual void closeSocket() = 0;
  virtual void lingerZero() = 0;

 private:
  Cancellable writeToken() { return asio::bind_cancellation_slot(writeCancel_.slot(), useTuple); }

  // A write that makes no progress for `limit` ends the connection.
  void armWatchdog(std::chrono::steady_clock::duration limit = WriteTimeout) {
    watchdog_.expires_after(limit);
    watchdog_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->drop();
    });
  }

  asio::io_context& io_;
  asio::cancellation_signal readCancel_;
  asio::cancellation_signal writeCancel_;
  std::deque<Outgoing> queue_;
  std::size_t queuedBytes_ = 0;
  bool closeQueued_ = false;
  bool finished_ = false;
  bool writerReturned_ = false;
  asio::steady_timer wake_;
  asio::steady_timer writerDone_;
  asio::steady_timer watchdog_;

 public:
  asio::steady_timer authTimer;
  asio::steady_timer grace;
};

template <class Next>
class Conn final : public Link {
 public:
  Conn(asio::io_context& io, std::uint64_t id, Next next)
      : Link(io, id), ws(std::forward<Next>(next)) {}

  asio::awaitable<void> writer() {
    auto keep = shared_from_this();
    co_await writeLoop(ws);
  }

  websocket::stream<Next> ws;

 protected:
  void closeSocket() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  void lingerZero() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::linger(true, 0), ec);
  }
};

// ---------------------------------------------------------------------------
// Sessions on the websocket side

struct Room {
  Room(asio::io_context& io, std::string c) : code(std::move(c)), expiry(io) {}

  std::string code;
  // The authenticated connection of each role.
  std::array<Link*, 2> live{};
  // Every open connection whose AUTH named this session, per role, oldest first.
  std::array<std::vector<Link*>, 2> attached;
  std::array<std::deque<std::string>, 2> received;
  std::array<std::uint64_t, 2> connections{};
  std::array<std::set<std::string, std::less<>>, 2> dropFrom;
  std::array<std::set<std::string, std::less<>>, 2> dropTo;
  LatencyWindow latency;
  // PING ids the HOST sent that no report or loss has answered yet.
  std::deque<std::string> probes;
  bool ended = false;
  asio::steady_timer expiry;

  // The connection a control acts on: the authenticated one, else the newest.
  Link* current(int role) const {
    if (live[role] != nullptr) return live[role];
    return attached[role].empty() ? nullptr : attached[role].back();
  }
};

}  // namespace

struct Hub::Impl {
  Impl(asio::io_context& ioc, SessionStore& s, LinkConfig c)
      : io(ioc), store(s), cfg(c), pingTimer(ioc) {}

  void log(std::string_view line) const {
    if (cfg.verbose) core::Log(std::string("dev-relay: ws ") + std::string(line));
  }

  std::string describe(const Link& l) const {
    std::string s = "#" + std::to_string(l.id);
    if (l.role >= 0) s += " " + l.code + " " + std::string(RoleNames[l.role]);
    return s;
  }

  void spawn(asio::awaitable<void> task) { spawnLogged(io, std::move(task), "websocket task"); }

  // When a message forwarded now may be written: at once, or after the
  // configured forwarding delay.
  std::chrono::steady_clock::time_point forwardDue() const {
    if (cfg.forwardDelay <= std::chrono::milliseconds::zero()) return {};
    return std::chrono::steady_clock::now() + cfg.forwardDelay;
  }

  std::chrono::steady_clock::duration idleTimeout() const {
    if (cfg.idleTimeout.count() > 0) return cfg.idleTimeout;
    return std::max<std::chrono::steady_clock::duration>(MinIdleTimeout, cfg.pingInterval + PongAllowance);
  }

  // ---- connections

  // `Next` is a reference to the caller's stream.
  template <class Next>
  asio::awaitable<void> serve(Next next, UpgradeRequest req) {
    if (stopping) co_return;
    auto link = std::make_shared<Conn<Next>>(io, nextLink++, std::forward<Next>(next));
    auto& ws = link->ws;
    // The websocket keeps its own time limits; the TCP stream's must not interfere.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout{HandshakeTimeout, idleTimeout(), false});
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, ServerName); }));
    // Sizes are checked while reading (see readLoop), so that an oversized
    // message gets the relay's own close rather than the websocket layer's.
    ws.read_message_max(0);
    ws.auto_fragment(false);
    ws.control_callback([l = link.get()](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close && l->dropOnPeerClose) l->drop();
    });

    links.emplace(link->id, link);
    auto [ec] = co_await ws.async_accept(req, useTuple);
    if (ec || stopping) {
      links.erase(link->id);
      co_return;
    }
    log(describe(*link) + " open");

    link->authTimer.expires_after(AuthTimeout);
    link->authTimer.async_wait([this, weak = std::weak_ptr<Link>(link)](const beast::error_code& e) {
      if (e) return;
      auto self = weak.lock();
      if (self && self->phase == Phase::AwaitingAuth) {
        breach(*self, closereason::AuthenticationTimeout);
      }
    });
    spawn(link->writer());
    co_await readLoop(*link);

    detach(*link);
    link->finish();
    co_await link->writerFinished();
    links.erase(link->id);
    log(describe(*link) + " closed" + (link->overflowed ? " (send queue overflow)" : ""));
  }

  template <class Next>
  asio::awaitable<void> readLoop(Conn<Next>& link) {
    auto& ws = link.ws;
    beast::flat_buffer buffer;
    bool discarding = false;  // the rest of an oversized message
    for (;;) {
      const std::size_t room = MaxMessageBytes + 1 - std::min(buffer.size(), MaxMessageBytes);
      auto [ec, n] = co_await ws.async_read_some(buffer, room, link.readToken());
      if (ec) {
        if (ec == websocket::error::closed) {
          log(describe(link) + " closed by peer or handshake: " + std::to_string(ws.reason().code) +
              " " + std::string(ws.reason().reason.data(), ws.reason().reason.size()));
        } else {
          log(describe(link) + " read: " + ec.message());
        }
        co_return;
      }
      if (stopping) co_return;
      if (discarding) {
        buffer.clear();
        if (ws.is_message_done()) discarding = false;
        continue;
      }
      const bool text = ws.got_text();
      if (buffer.size() > MaxMessageBytes || (text && buffer.size() > MaxTextBytes)) {
        buffer.clear();
        discarding = !ws.is_message_done();
        breach(link, closereason::InvalidControlTraffic);
        continue;
      }
      if (!ws.is_message_done()) continue;
      std::string data = beast::buffers_to_string(buffer.data());
      buffer.clear();
      if (text) {
        onText(link, data);
      } else {
        onBinary(link, std::move(data));
      }
    }
  }

  void breach(Link& link, std::string_view reason) {
    if (link.closing()) return;
    log(describe(link) + " policy close: " + std::string(reason));
    link.close(session::ClosePolicyViolation, reason);
  }

  // ---- sessions

  Room* findRoom(std::string_view code) {
    auto it = rooms.find(code);
    return it == rooms.end() ? nullptr : it->second.get();
  }

  // The room of a session the store knows, made on first use.
  Room* roomFor(std::string_view code) {
    if (Room* r = findRoom(code)) return r;
    if (!store.ExpiresAt(code)) return nullptr;
    auto room = std::make_unique<Room>(io, std::string(code));
    Room* r = room.get();
    rooms.emplace(r->code, std::move(room));
    scheduleExpiry(*r);
    return r;
  }

  // Ends the session when its expiry comes (the expiry may move meanwhile).
  void scheduleExpiry(Room& r) {
    if (r.ended) return;
    std::optional<std::int64_t> at = store.ExpiresAt(r.code);
    const std::int64_t wait = at ? std::max<std::int64_t>(*at - core::NowMs(), 0) : 0;
    r.expiry.expires_after(std::chrono::milliseconds(wait));
    r.expiry.async_wait([this, code = r.code](const beast::error_code& ec) {
      if (ec || stopping) return;
      Room* room = findRoom(code);
      if (room == nullptr || room->ended) return;
      std::optional<std::int64_t> at = store.ExpiresAt(code);
      if (!at || core::NowMs() >= *at) {
        endRoom(*room, session::disconnect::Expired, -1);
      } else {
        scheduleExpiry(*room);
      }
    });
  }

  void record(Room& r, int role, std::string entry) {
    std::deque<std::string>& log = r.received[role];
    log.push_back(std::move(entry));
    while (log.size() > MaxLoggedMessages) log.pop_front();
  }

  // Sends a text message of `type` to the role's authenticated connection,
  // unless a filter holds that type back; true when it was queued. A message
  // forwarded from the other role waits out the forwarding delay.
  bool sendTo(Room& r, int role, std::string_view type, std::string text, bool forwarded = false) {
    Link* l = r.live[role];
    if (l == nullptr || l->closing()) return false;
    if (r.dropTo[role].contains(type)) {
      log(describe(*l) + " filtered " + std::string(type) + " to it");
      return false;
    }
    l->send(std::move(text), false, forwarded ? forwardDue() : std::chrono::steady_clock::time_point{});
    return true;
  }

  bool bothPresent(const Room& r) const {
    return r.live[Host] != nullptr && r.live[Client] != nullptr;
  }

  // The end of a session: SESSION_END to every role but the one that ended
  // it, then every connection of the session closes. A role whose
  // SESSION_END a filter held back keeps its connection for EndGrace.
  void endRoom(Room& r, std::string_view reason, int endedBy) {
    if (r.ended) return;
    r.ended = true;
    r.expiry.cancel();
    store.Expire(r.code, core::NowMs());
    log("session " + r.code + " ended: " + std::string(reason));
    for (int role : {Host, Client}) {
      if (Link* l = r.live[role]) {
        if (role == endedBy || sendTo(r, role, msg::SessionEnd, sessionEndText(reason))) {
          l->close(CloseNormal, SessionEndedReason);
        } else {
          l->closeAfter(EndGrace);
        }
      }
      for (Link* l : r.attached[role]) {
        if (l != r.live[role]) l->close(CloseNormal, SessionEndedReason);
      }
    }
    endedCodes.push_back(r.code);
    trimEnded();
  }

  // Forgets the oldest ended sessions beyond MaxEndedSessions once their
  // connections are gone.
  void trimEnded() {
    for (auto it = endedCodes.begin();
         endedCodes.size() > MaxEndedSessions && it != endedCodes.end();) {
      Room* r = findRoom(*it);
      const bool idle = r == nullptr || (r->attached[Host].empty() && r->attached[Client].empty());
      if (!idle) {
        ++it;
        continue;
      }
      rooms.erase(*it);
      it = endedCodes.erase(it);
    }
  }

  // A connection has ended: it leaves its session, and the other role hears
  // of it while the session goes on.
  void detach(Link& link) {
    if (link.role < 0) return;
    Room* r = findRoom(link.code);
    if (r == nullptr) return;
    std::vector<Link*>& attached = r->attached[link.role];
    attached.erase(std::remove(attached.begin(), attached.end(), &link), attached.end());
    if (r->live[link.role] != &link) return;
    r->live[link.role] = nullptr;
    if (!r->ended) sendTo(*r, peerOf(link.role), msg::PeerStatus, peerStatusText(false));
  }

  // ---- incoming

  void onBinary(Link& link, std::string data) {
    switch (link.phase) {
      case Phase::AwaitingAuth:
        link.authTimer.cancel();
        breach(link, closereason::AuthenticationRequired);
        return;
      case Phase::Held:
      case Phase::Closing:
        return;
      case Phase::Authenticated:
        break;
    }
    Room* r = findRoom(link.code);
    if (r == nullptr || r->ended) return;
    link.traffic.roll(core::NowMs());
    link.traffic.binaryBytes += data.size();
    if (++link.traffic.binaries > MaxBinaryPerWindow ||
        link.traffic.binaryBytes > MaxBinaryBytesPerWindow) {
      breach(link, closereason::BinaryTrafficLimit);
      return;
    }
    // Forwarded unchanged; without the peer there is nobody to give it to.
    if (Link* peer = r->live[peerOf(link.role)]) peer->send(std::move(data), true, forwardDue());
  }

  void onText(Link& link, const std::string& text) {
    unsigned char storage[8192];
    bj::monotonic_resource mr(storage, sizeof(storage));
    core::Result<bj::value> doc = core::json::parseStrict(text, &mr);
    const bj::value* value = doc ? &*doc : nullptr;

    switch (link.phase) {
      case Phase::AwaitingAuth:
        link.authTimer.cancel();
        onAuth(link, text, value);
        return;
      case Phase::Held:
      case Phase::Closing:
        if (Room* r = link.role >= 0 ? findRoom(link.code) : nullptr) {
          record(*r, link.role, loggable(text, value));
        }
        return;
      case Phase::Authenticated:
        break;
    }
    Room* r = findRoom(link.code);
    if (r == nullptr) return;
    record(*r, link.role, loggable(text, value));
    if (r->ended) return;

    link.traffic.roll(core::NowMs());
    if (++link.traffic.texts > MaxTextPerWindow) {
      breach(link, closereason::ControlFrameLimit);
      return;
    }
    const std::optional<std::string_view> type =
        value && value->is_object() ? stringMember(value->get_object(), member::Type)
                                    : std::nullopt;
    if (!type) {
      breach(link, closereason::InvalidControlTraffic);
      return;
    }
    if (r->dropFrom[link.role].contains(*type)) {
      log(describe(link) + " filtered " + std::string(*type) + " from it");
      return;
    }
    const bj::object& o = value->get_object();

    if (*type == msg::LatencyReport || *type == msg::LatencyLost) {
      if (link.role != Host) {
        breach(link, closereason::InvalidControlTraffic);
        return;
      }
      onLatency(link, *r, *type, o);
      return;
    }
    if (*type == msg::SessionEnd) {
      if (!exactMembers(o, {member::Type})) {
        breach(link, closereason::InvalidControlTraffic);
        return;
      }
      endRoom(*r, link.role == Host ? EndedByHost : EndedByClient, link.role);
      return;
    }
    const Route* route = findRoute(*type);
    if (route == nullptr || (route->from >= 0 && route->from != link.role)) {
      breach(link, route != nullptr && route->stream ? closereason::InvalidStreamControl
                                                     : closereason::InvalidControlTraffic);
      return;
    }
    if (*type == msg::Telemetry && ++link.traffic.telemetry > MaxTelemetryPerWindow) {
      breach(link, closereason::TelemetryRateLimit);
      return;
    }
    if (*type == msg::Ping) {
      if (std::optional<std::string_view> id = stringMember(o, member::ID)) {
        r->probes.emplace_back(*id);
        while (r->probes.size() > MaxOutstandingProbes) r->probes.pop_front();
      }
    }
    sendTo(*r, peerOf(link.role), *type, text, /*forwarded=*/true);
  }

  // LATENCY_REPORT {id, rttMs, type} and LATENCY_LOST {id, type} from the HOST.
  void onLatency(Link& link, Room& r, std::string_view type, const bj::object& o) {
    const bool report = type == msg::LatencyReport;
    const bool shaped = report ? exactMembers(o, {member::ID, member::RTT, member::Type})
                               : exactMembers(o, {member::ID, member::Type});
    const std::optional<std::string_view> id = stringMember(o, member::ID);
    double rtt = 0;
    if (report && shaped) {
      const bj::value& v = o.at(member::RTT);
      if (v.is_double()) {
        rtt = v.get_double();
      } else if (v.is_int64()) {
        rtt = static_cast<double>(v.get_int64());
      } else if (v.is_uint64()) {
        rtt = static_cast<double>(v.get_uint64());
      } else {
        rtt = -1;
      }
    }
    if (!shaped || !id || (report && !session::validRTT(rtt))) {
      breach(link, closereason::InvalidControlTraffic);
      return;
    }
    // Only ids of the HOST's own probes may be reported, each once.
    auto probe = std::find(r.probes.begin(), r.probes.end(), *id);
    if (probe == r.probes.end()) {
      breach(link, closereason::UnexpectedLatencyReport);
      return;
    }
    r.probes.erase(probe);

    const std::int64_t now = core::NowMs();
    if (report) {
      LatencyReading reading = r.latency.Report(rtt, now);
      if (!bothPresent(r)) return;
      const std::string latency = encodeLatency(reading.MeasuredAt, reading.RTT);
      const std::string network = encodeNetworkQuality(reading.Network);
      for (int role : {Host, Client}) {
        sendTo(r, role, msg::Latency, latency);
        sendTo(r, role, msg::NetworkQuality, network);
      }
      return;
    }
    if (r.latency.Lost(now) >= LatencyUnavailableAfter && bothPresent(r)) {
      for (int role : {Host, Client}) {
        sendTo(r, role, msg::LatencyUnavailable, encodeLatencyUnavailable());
      }
    }
  }

  // The first message of a connection: AUTH {code, role, token, type, version}.
  void onAuth(Link& link, const std::string& text, const bj::value* value) {
    const bj::object* o = value && value->is_object() ? &value->get_object() : nullptr;
    if (o == nullptr || stringMember(*o, member::Type) != msg::Auth) {
      breach(link, closereason::AuthenticationRequired);
      return;
    }
    const std::optional<std::string_view> code = stringMember(*o, member::Code);
    const std::optional<std::string_view> roleName = stringMember(*o, member::Role);
    const std::optional<std::string_view> token = stringMember(*o, member::Token);
    const int role = roleName ? roleIndex(*roleName) : -1;

    // An AUTH that names a known session and role counts for it, and is
    // logged there (without its token) whatever becomes of it.
    Room* r = code && role >= 0 ? roomFor(*code) : nullptr;
    if (r != nullptr) {
      link.code = r->code;
      link.role = role;
      r->attached[role].push_back(&link);
      ++r->connections[role];
      record(*r, role, loggable(text, value));
    }
    log(describe(link) + " AUTH");

    const bj::value* version = o->if_contains(member::Version);
    if (!exactMembers(*o, {member::Code, member::Role, member::Token, member::Type,
                           member::Version}) ||
        !code || !token || role < 0 || !version->is_number()) {
      breach(link, closereason::AuthenticationFailed);
      return;
    }

    std::int64_t offset = 0;
    if (std::optional<ArmedAuth> armed = armedAuths.Take(RoleNames[role])) {
      switch (armed->Action) {
        case AuthAction::Silent:
          log(describe(link) + " armed: silent");
          link.phase = Phase::Held;
          return;
        case AuthAction::Close:
          log(describe(link) + " armed: close " + std::to_string(armed->CloseCode));
          link.close(armed->CloseCode, armed->Reason, armed->Teardown);
          return;
        case AuthAction::Raw:
          log(describe(link) + " armed: raw answer");
          link.phase = Phase::Held;
          link.send(std::move(armed->Text));
          return;
        case AuthAction::Authenticated:
          offset = armed->ExpiresAtOffsetMs;
          break;
      }
    }

    const bool version3 = version->is_int64() && version->get_int64() == session::RelayProtocolVersion;
    if (!version3) {
      breach(link, closereason::IncompatibleProtocolVersion);
      return;
    }
    const std::int64_t now = core::NowMs();
    if (r == nullptr || r->ended || !store.Authorize(*code, *roleName, *token, now)) {
      breach(link, closereason::AuthenticationFailed);
      return;
    }
    if (r->live[role] != nullptr) {
      breach(link, closereason::RoleAlreadyConnected);
      return;
    }

    link.phase = Phase::Authenticated;
    r->live[role] = &link;
    link.traffic.windowStart = now;
    const std::int64_t expiresAt = store.ExpiresAt(r->code).value_or(now);
    log(describe(link) + " authenticated");
    sendTo(*r, role, msg::Authenticated, authenticatedText(expiresAt + offset));
    const bool peer = r->live[peerOf(role)] != nullptr;
    sendTo(*r, role, msg::PeerStatus, peerStatusText(peer));
    if (peer) sendTo(*r, peerOf(role), msg::PeerStatus, peerStatusText(true));
  }

  // ---- pings

  void startPings() {
    if (pinging || stopping) return;
    pinging = true;
    spawn(pingLoop());
  }

  asio::awaitable<void> pingLoop() {
    for (;;) {
      pingTimer.expires_after(cfg.pingInterval);
      co_await pingTimer.async_wait(useTuple);
      if (stopping) co_return;
      for (auto& [id, weak] : links) {
        std::shared_ptr<Link> l = weak.lock();
        if (l && l->phase == Phase::Authenticated) l->ping();
      }
    }
  }

  void stop() {
    if (stopping) return;
    stopping = true;
    pingTimer.cancel();
    for (auto& [code, r] : rooms) r->expiry.cancel();
    // Copied: dropping a connection lets its reader end and leave the table.
    std::vector<std::shared_ptr<Link>> open;
    for (auto& [id, weak] : links) {
      if (auto l = weak.lock()) open.push_back(std::move(l));
    }
    for (auto& l : open) {
      l->authTimer.cancel();
      l->grace.cancel();
      l->drop();
    }
  }

  asio::io_context& io;
  SessionStore& store;
  LinkConfig cfg;
  asio::steady_timer pingTimer;
  bool stopping = false;
  bool pinging = false;
  std::uint64_t nextLink = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<Link>> links;
  std::map<std::string, std::unique_ptr<Room>, std::less<>> rooms;
  std::deque<std::string> endedCodes;  // oldest first
  ArmedAuths armedAuths;
};

Hub::Hub(asio::io_context& io, SessionStore& store, LinkConfig config)
    : impl_(std::make_unique<Impl>(io, store, config)) {}

Hub::~Hub() = default;

asio::awaitable<void> Hub::Serve(TLSStream& stream, UpgradeRequest req) {
  impl_->startPings();
  co_await impl_->serve<TLSStream&>(stream, std::move(req));
}

asio::awaitable<void> Hub::Serve(beast::tcp_stream& stream, UpgradeRequest req) {
  impl_->startPings();
  co_await impl_->serve<beast::tcp_stream&>(stream, std::move(req));
}

void Hub::EndSession(std::string_view code, std::string_view reason) {
  if (Room* r = impl_->findRoom(code)) impl_->endRoom(*r, reason, -1);
}

void Hub::Arm(ArmedAuth a) { impl_->armedAuths.Push(std::move(a)); }

void Hub::Disarm() { impl_->armedAuths.Clear(); }

ControlOutcome Hub::Inject(const Injection& in) {
  Room* r = impl_->findRoom(in.Target.Code);
  Link* l = r ? r->current(roleIndex(in.Target.Role)) : nullptr;
  if (l == nullptr || l->closing()) return ControlOutcome::NotFound;
  impl_->log(impl_->describe(*l) + " injected " + std::to_string(in.Payload.size()) + " bytes");
  l->send(in.Payload, in.Binary);
  return ControlOutcome::Done;
}

ControlOutcome Hub::Close(const CloseRequest& c) {
  Room* r = impl_->findRoom(c.Target.Code);
  Link* l = r ? r->current(roleIndex(c.Target.Role)) : nullptr;
  if (l == nullptr || l->closing()) return ControlOutcome::NotFound;
  impl_->log(impl_->describe(*l) + " closed by control: " + std::to_string(c.CloseCode));
  l->close(c.CloseCode, c.Reason, c.Teardown);
  return ControlOutcome::Done;
}

ControlOutcome Hub::Drop(const LinkTarget& t) {
  Room* r = impl_->findRoom(t.Code);
  Link* l = r ? r->current(roleIndex(t.Role)) : nullptr;
  if (l == nullptr) return ControlOutcome::NotFound;
  impl_->log(impl_->describe(*l) + " dropped by control");
  l->drop();
  return ControlOutcome::Done;
}

ControlOutcome Hub::Filter(const FilterRequest& f) {
  Room* r = impl_->roomFor(f.Target.Code);
  if (r == nullptr) return ControlOutcome::NotFound;
  const int role = roleIndex(f.Target.Role);
  auto& set = f.FromRole ? r->dropFrom[role] : r->dropTo[role];
  if (f.Drop) {
    set.insert(f.Type);
  } else {
    set.erase(f.Type);
  }
  return ControlOutcome::Done;
}

ControlOutcome Hub::SetExpiry(const ExpiryRequest& e) {
  Room* r = impl_->findRoom(e.Code);
  if (r != nullptr && r->ended) return ControlOutcome::NotFound;
  if (!impl_->store.SetExpiry(e.Code, e.ExpiresAt, core::NowMs())) return ControlOutcome::NotFound;
  if (r != nullptr) impl_->scheduleExpiry(*r);
  return ControlOutcome::Done;
}

std::optional<std::string> Hub::Log(std::string_view code, std::string_view role) {
  const int index = roleIndex(role);
  if (index < 0) return std::nullopt;
  const Room* r = impl_->findRoom(code);
  if (r == nullptr && !impl_->store.ExpiresAt(code)) return std::nullopt;
  return objectText([&](core::json::Writer& w) {
    w.key("connected");
    w.boolean(r != nullptr && r->live[index] != nullptr);
    w.key("connections");
    w.unsignedInteger(r != nullptr ? r->connections[index] : 0);
    w.key("received");
    w.beginArray();
    if (r != nullptr) {
      for (const std::string& m : r->received[index]) w.string(m);
    }
    w.endArray();
  });
}

void Hub::Stop() { impl_->stop(); }

}  // namespace devrelay
