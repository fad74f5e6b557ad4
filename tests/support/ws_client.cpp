/*
 * Implements a websocket test client with blocking calls on top of asynchronous Boost.Beast
 * streams. Socket hides whether TLS or plain TCP lies underneath, and Impl holds the io_context,
 * the socket and the queue of received messages. The constructor connects and then spawns a read
 * loop, which fills the queue and finally records how the connection ended. There is no background
 * thread: reads, writes and ping replies advance only while a call is inside runUntil, so the
 * shared flags and the queue need no lock.
 */
#include "support/ws_client.h"

#include <deque>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>

#include "core/json.h"
#include "support/io.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Makes each operation yield its error code as a tuple element instead of throwing, hence the
// structured bindings below.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// Large enough for anything a test may want to see arrive.
constexpr std::size_t ReadLimit = 1 << 20;

// The transport under the websocket, TLS or plain.
struct Socket {
  virtual ~Socket() = default;
  virtual asio::awaitable<beast::error_code> open(tcp::endpoint to, std::string host,
                                                  std::chrono::milliseconds timeout) = 0;
  virtual asio::awaitable<beast::error_code> write(std::string data, bool text) = 0;
  // `text` tells a text message from a binary one and means something only when no error is
  // returned.
  virtual asio::awaitable<beast::error_code> read(beast::flat_buffer& b, bool& text) = 0;
  virtual asio::awaitable<beast::error_code> close(websocket::close_reason r) = 0;
  virtual websocket::close_reason reason() const = 0;
  virtual void drop() = 0;
  virtual bool isOpen() const = 0;
};

// One implementation serves both transports: `Next` is the layer beneath the websocket, a TCP
// stream or a TLS stream around one.
template <class Next>
struct SocketOf final : Socket {
  template <class... Args>
  explicit SocketOf(std::size_t& pingCount, Args&&... args)
      : ws(std::forward<Args>(args)...), pings(pingCount) {}

  // Connects in layers: TCP, then TLS if there is any, then the websocket upgrade. The first layer
  // that fails ends the attempt with its error.
  asio::awaitable<beast::error_code> open(tcp::endpoint to, std::string host,
                                          std::chrono::milliseconds timeout) override {
    auto& tcpLayer = beast::get_lowest_layer(ws);
    // This one timer spans both the TCP connect and the TLS handshake.
    tcpLayer.expires_after(timeout);
    auto [cec] = co_await tcpLayer.async_connect(to, useTuple);
    if (cec) co_return cec;
    tcpLayer.socket().set_option(tcp::no_delay(true));
    // Has to be decided at compile time, since a plain TCP stream has no handshake member to call.
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, useTuple);
      if (hec) co_return hec;
    }
    // From here the websocket layer keeps its own time. If the TCP timer stayed armed, it would
    // cut off later reads on a healthy connection.
    tcpLayer.expires_never();
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = timeout;
    ws.set_option(t);
    ws.read_message_max(ReadLimit);
    // Beast answers pings by itself while a read is pending, so the callback only has to count
    // them.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
    });
    auto [wec] = co_await ws.async_handshake(host, "/ws", useTuple);
    co_return wec;
  }

  asio::awaitable<beast::error_code> write(std::string data, bool text) override {
    ws.text(text);
    // `data` is a by-value parameter and lives in the coroutine frame, which keeps the buffer
    // valid until the write completes.
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), useTuple);
    co_return ec;
  }

  asio::awaitable<beast::error_code> read(beast::flat_buffer& b, bool& text) override {
    auto [ec, n] = co_await ws.async_read(b, useTuple);
    text = ws.got_text();
    co_return ec;
  }

  asio::awaitable<beast::error_code> close(websocket::close_reason r) override {
    auto [ec] = co_await ws.async_close(r, useTuple);
    co_return ec;
  }

  websocket::close_reason reason() const override { return ws.reason(); }

  // Closing the socket makes the pending operations complete with an error, which is what lets the
  // read loop finish. An error from the close itself is ignored.
  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  bool isOpen() const override { return ws.is_open(); }

  websocket::stream<Next> ws;
  std::size_t& pings;
};

}  // namespace

// A close frame with code 1000 and reason "bye" reads: closed 1000 "bye". A connection that broke
// without one reads: closed 0 "", followed by the error text in parentheses.
std::string WsMessage::describe() const {
  switch (kind) {
    case Kind::Text:
      return "text " + data;
    case Kind::Binary:
      return "binary of " + std::to_string(data.size()) + " bytes";
    case Kind::Closed:
      return "closed " + std::to_string(closeCode) + " \"" + closeReason + "\"" +
             (error.empty() ? "" : " (" + error + ")");
    case Kind::Timeout:
      return "time-out";
  }
  return "?";
}

// The state behind WsClient. `io` and `tls` are declared before `socket` so that they outlive the
// streams built on them.
struct WsClient::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::unique_ptr<Socket> socket;
  std::string error;
  bool open = false;
  bool reading = false;
  std::deque<WsMessage> inbox;
  std::optional<WsMessage> end;  // how the connection ended
  std::size_t pings = 0;

  // The only reader of the socket. It runs from the successful connect until the first read error,
  // and `reading` lets other calls wait until it has left.
  asio::awaitable<void> readLoop() {
    reading = true;
    beast::flat_buffer buffer;
    for (;;) {
      bool text = false;
      beast::error_code ec = co_await socket->read(buffer, text);
      if (ec) {
        WsMessage m;
        m.kind = WsMessage::Kind::Closed;
        // This error means that a close frame was received, so its code and reason are available.
        // After other errors the code stays 0 and the error text is kept instead.
        if (ec == websocket::error::closed) {
          const websocket::close_reason r = socket->reason();
          m.closeCode = r.code;
          m.closeReason.assign(r.reason.data(), r.reason.size());
        } else {
          m.error = ec.message();
        }
        end = std::move(m);
        open = false;
        reading = false;
        co_return;
      }
      WsMessage m;
      m.kind = text ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
      m.data = beast::buffers_to_string(buffer.data());
      // Reads append to the buffer; without clearing it, "ab" followed by "cd" would be queued as
      // "ab" and "abcd".
      buffer.clear();
      inbox.push_back(std::move(m));
    }
  }

  // Runs `task` to completion within `timeout`; false on time-out, when the
  // connection is dropped.
  bool run(asio::awaitable<beast::error_code> task, Duration timeout, beast::error_code& ec) {
    bool done = false;
    // An exception that escapes the task is turned into an error code, so callers have just one
    // kind of failure to check.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, beast::error_code result) {
      done = true;
      ec = e ? beast::error_code(asio::error::fault) : result;
    });
    if (runUntil(io, [&] { return done; }, timeout)) return true;
    // The dropped socket makes the task fail, and the second wait lets it finish, because its
    // completion handler writes to `done` and `ec` by reference. A call that times out can
    // therefore take up to twice `timeout`.
    socket->drop();
    runUntil(io, [&] { return done; }, timeout);
    return false;
  }

  bool send(std::string data, bool text, Duration timeout) {
    // The read loop clears `open` when the connection ends, so later sends fail at once without
    // touching the socket.
    if (!open) return false;
    beast::error_code ec;
    return run(socket->write(std::move(data), text), timeout, ec) && !ec;
  }
};

// Failures found here are stored in `error` and leave `open` false. Those found before a socket is
// created also leave `socket` null, which next() and drop() check for.
WsClient::WsClient(const std::string& origin, const std::string& caFile, Duration timeout)
    : impl_(std::make_unique<Impl>()) {
  const bool secure = origin.starts_with("https://");
  if (!secure && !origin.starts_with("http://")) {
    impl_->error = "origin must start with http:// or https://";
    return;
  }
  const std::string hostPort = origin.substr(secure ? 8 : 7);
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) {
    impl_->error = "origin lacks a port";
    return;
  }
  beast::error_code ec;
  // Only a literal address is accepted; no name lookup takes place.
  const asio::ip::address address = asio::ip::make_address(hostPort.substr(0, colon), ec);
  if (ec) {
    impl_->error = "origin host must be an IP address";
    return;
  }
  const tcp::endpoint to(address, static_cast<std::uint16_t>(std::stoi(hostPort.substr(colon + 1))));

  if (secure) {
    impl_->tls.set_verify_mode(asio::ssl::verify_peer);
    impl_->tls.load_verify_file(caFile, ec);
    if (ec) {
      impl_->error = "CA file: " + ec.message();
      return;
    }
    auto s = std::make_unique<SocketOf<beast::ssl_stream<beast::tcp_stream>>>(impl_->pings, impl_->io,
                                                                             impl_->tls);
    // Trusting the CA is not enough on its own: the certificate must also be issued for the
    // address being dialed.
    s->ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(address.to_string()));
    impl_->socket = std::move(s);
  } else {
    impl_->socket = std::make_unique<SocketOf<beast::tcp_stream>>(impl_->pings, impl_->io);
  }
  beast::error_code oec;
  if (!impl_->run(impl_->socket->open(to, hostPort, timeout), timeout, oec)) {
    impl_->error = "connect: time-out";
    return;
  }
  if (oec) {
    impl_->error = "connect: " + oec.message();
    return;
  }
  impl_->open = true;
  // The loop first runs when a later call drives `io`, so messages are queued from then on.
  asio::co_spawn(impl_->io, impl_->readLoop(), asio::detached);
}

WsClient::~WsClient() {
  if (impl_->socket) {
    impl_->socket->drop();
    // Lets the read loop see the drop before the io_context goes away.
    runUntil(impl_->io, [&] { return !impl_->reading; }, std::chrono::seconds(2));
  }
}

bool WsClient::connected() const { return impl_->open; }

const std::string& WsClient::error() const { return impl_->error; }

bool WsClient::sendText(std::string_view text, Duration timeout) {
  return impl_->send(std::string(text), true, timeout);
}

bool WsClient::sendBinary(std::string_view bytes, Duration timeout) {
  return impl_->send(std::string(bytes), false, timeout);
}

// Queued messages go out before the end of the connection, so nothing received ahead of a close is
// lost. The end is copied and not consumed, which is why later calls see it again.
WsMessage WsClient::next(Duration timeout) {
  runUntil(impl_->io, [&] { return !impl_->inbox.empty() || impl_->end.has_value(); }, timeout);
  if (!impl_->inbox.empty()) {
    WsMessage m = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    return m;
  }
  if (impl_->end) return *impl_->end;
  // The origin or the CA file was rejected before a socket existed; this is reported as a closed
  // connection carrying the constructor's error.
  if (!impl_->socket) {
    WsMessage m;
    m.kind = WsMessage::Kind::Closed;
    m.error = impl_->error;
    return m;
  }
  // A default WsMessage has the kind Timeout.
  return {};
}

std::optional<std::string> WsClient::nextOfType(std::string_view type, Duration timeout) {
  // The deadline covers the whole search: if skipped messages use up 1200 ms of 5000, the next
  // wait gets 3800. Skipped messages, binary ones included, are gone from the queue.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    WsMessage m = next(left);
    if (m.kind == WsMessage::Kind::Closed || m.kind == WsMessage::Kind::Timeout) return std::nullopt;
    if (m.isText() && messageType(m.data) == type) return m.data;
  }
}

WsMessage WsClient::waitClosed(Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    // Less than a full millisecond left truncates to 0 and counts as a time-out.
    if (left.count() <= 0) return {};
    WsMessage m = next(left);
    if (m.kind == WsMessage::Kind::Closed || m.kind == WsMessage::Kind::Timeout) return m;
  }
}

void WsClient::pump(Duration d) {
  // The condition is never met, so the loop keeps running for all of `d`.
  runUntil(impl_->io, [] { return false; }, d);
}

bool WsClient::close(std::uint16_t code, std::string_view reason, Duration timeout) {
  if (!impl_->open) return false;
  beast::error_code ec;
  const bool done = impl_->run(
      impl_->socket->close(websocket::close_reason(static_cast<websocket::close_code>(code),
                                                   beast::string_view(reason.data(), reason.size()))),
      timeout, ec);
  // Waits for the read loop as well, so that the end is recorded and connected() is up to date on
  // return.
  runUntil(impl_->io, [&] { return !impl_->reading; }, timeout);
  return done && !ec;
}

void WsClient::drop() {
  if (!impl_->socket) return;
  impl_->socket->drop();
  // Gives the read loop up to 2 s to notice the closed socket and record the end that next() will
  // report.
  runUntil(impl_->io, [&] { return !impl_->reading; }, std::chrono::seconds(2));
}

std::size_t WsClient::pings() const { return impl_->pings; }

// Members appear in the order of these calls, so a new one belongs at its alphabetical place.
std::string authText(std::string_view code, std::string_view role, std::string_view token,
                     int version) {
  core::json::Writer w;
  w.beginObject();
  w.key("code");
  w.string(code);
  w.key("role");
  w.string(role);
  w.key("token");
  w.string(token);
  w.key("type");
  w.string("AUTH");
  w.key("version");
  w.integer(version);
  w.endObject();
  return std::move(w.text());
}

// Malformed JSON, a value that is not an object and a `type` that is not a string all give "", so
// nextOfType() passes over such messages when it looks for a named type.
std::string messageType(std::string_view text) {
  beast::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_object()) return {};
  const bj::value* t = v.get_object().if_contains("type");
  if (t == nullptr || !t->is_string()) return {};
  return std::string(t->get_string().data(), t->get_string().size());
}

}  // namespace testsupport
