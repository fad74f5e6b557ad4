#include "session/websocket.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <future>
#include <vector>

#include "core/strand.h"
#include "core/write_lock.h"

namespace session {

const core::ErrorKind WebSocketClosedByPeer{"websocket closed by peer"};
const core::ErrorKind WebSocketTimedOut{"websocket timed out"};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using core::Strand;
using Clock = std::chrono::steady_clock;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

using ErrorCode = boost::system::error_code;

// What the opening handshake may read of the relay's answer, and of frames
// that follow an upgrade at once (Beast reads the answer's header within 8 KiB).
constexpr std::size_t MaxOpeningAnswerBytes = 16 * 1024;

// The transport under the websocket: a TCP socket, under TLS for https origins. Both kinds
// are one type, chosen at run time, so the websocket's operations (Beast's heaviest templates)
// are compiled once rather than once per transport, and the TLS layer's operations once, for a
// type-erased handler, rather than once for every operation of the websocket that calls them.
class RelayStream {
 public:
  using executor_type = tcp::socket::executor_type;

  // A plain TCP socket, or one under TLS with `tls`.
  RelayStream(const Strand& strand, asio::ssl::context* tls) {
    if (tls) {
      tls_.emplace(tcp::socket(strand), *tls);
    } else {
      plain_.emplace(strand);
    }
  }

  executor_type get_executor() noexcept { return socket().get_executor(); }
  tcp::socket& socket() noexcept { return tls_ ? tls_->next_layer() : *plain_; }
  asio::ssl::stream<tcp::socket>* tls() noexcept { return tls_ ? &*tls_ : nullptr; }

  // Bounds what the reads bring from now on to `bytes` in all, until
  // unlimitReads(): the opening answer is read through it.
  void limitReads(std::size_t bytes) { budget_ = bytes; }
  void unlimitReads() { budget_.reset(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // Reading into the first buffer is a whole read_some: it may read less than asked.
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) { readSome(buffer, std::move(handler)); }, token,
        first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // One write at a time (the websocket's rule), so one gather list serves every write;
    // a plain socket sends it in one system call, as it would the original sequence.
    gather_.assign(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler) { writeSome(std::move(handler)); }, token);
  }

 private:
  using IoHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;

  void readSome(asio::mutable_buffer buffer, IoHandler handler) {
    if (budget_) {
      readCounted(buffer, std::move(handler));
      return;
    }
    if (tls_) {
      tls_->async_read_some(buffer, std::move(handler));
    } else {
      plain_->async_read_some(buffer, std::move(handler));
    }
  }

  // A read while the budget holds: at most what is left of it, and once it is
  // spent the read fails at once, as an answer too long to be an upgrade.
  void readCounted(asio::mutable_buffer buffer, IoHandler handler) {
    if (*budget_ == 0) {
      asio::post(socket().get_executor(), [handler = std::move(handler)]() mutable {
        std::move(handler)(ErrorCode(websocket::error::upgrade_declined), 0);
      });
      return;
    }
    buffer = asio::buffer(buffer, *budget_);
    auto executor = asio::get_associated_executor(handler, socket().get_executor());
    auto counted =
        asio::bind_executor(executor, [this, handler = std::move(handler)](ErrorCode ec, std::size_t n) mutable {
          if (budget_) *budget_ -= std::min(n, *budget_);
          std::move(handler)(ec, n);
        });
    if (tls_) {
      tls_->async_read_some(buffer, std::move(counted));
    } else {
      plain_->async_read_some(buffer, std::move(counted));
    }
  }

  void writeSome(IoHandler handler) {
    if (tls_) {
      tls_->async_write_some(gather_, std::move(handler));
    } else {
      plain_->async_write_some(gather_, std::move(handler));
    }
  }

  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  std::optional<tcp::socket> plain_;
  std::vector<asio::const_buffer> gather_;
  std::optional<std::size_t> budget_;  // bytes the reads may still bring, while limited
};

// The websocket's closing, found by it through argument-dependent lookup: Beast's own
// teardown of the TLS stream or of the socket. (Not type-erased: Beast's TCP teardown posts its
// handler with a requirement that Asio's type-erased handler executor does not meet.)
template <class Handler>
void async_teardown(beast::role_type role, RelayStream& stream, Handler&& handler) {
  if (auto* tls = stream.tls()) {
    beast::async_teardown(role, *tls, std::forward<Handler>(handler));
  } else {
    websocket::async_teardown(role, stream.socket(), std::forward<Handler>(handler));
  }
}

// Closes the socket at once, for the websocket's own time-outs (argument-dependent lookup).
void beast_close_socket(RelayStream& stream) {
  ErrorCode ignored;
  stream.socket().close(ignored);
}

using Stream = websocket::stream<RelayStream>;

using core::onStrand;

core::Error networkError(std::string_view what, const boost::system::error_code& ec) {
  return core::Error(std::string(what) + ": " + ec.message());
}

class Connection final : public WebSocket, public std::enable_shared_from_this<Connection> {
 public:
  // A TLS connection with `tls`, a plain one without.
  Connection(Strand strand, WebSocketSettings settings, asio::ssl::context* tls)
      : strand_(std::move(strand)),
        settings_(settings),
        ws_(strand_, tls),
        readTimer_(strand_),
        writeTimer_(strand_),
        writeLock_(strand_) {}

  asio::awaitable<core::Status> handshake(std::shared_ptr<core::Scope> scope, RelayURL relay);

  asio::awaitable<core::Result<WebSocketMessage>> read() override {
    if (strand_.running_in_this_thread()) co_return co_await doRead();
    co_return co_await onStrand(strand_, doRead());
  }

  void setReadDeadline(std::chrono::milliseconds fromNow, std::chrono::milliseconds afterPing) override {
    if (strand_.running_in_this_thread()) {
      afterPing_ = afterPing;
      moveReadDeadline(fromNow);
      return;
    }
    asio::post(strand_, [self = this->shared_from_this(), fromNow, afterPing] {
      self->afterPing_ = afterPing;
      self->moveReadDeadline(fromNow);
    });
  }

  asio::awaitable<core::Status> write(std::string payload, bool binary) override {
    if (strand_.running_in_this_thread()) co_return co_await doWrite(std::move(payload), binary);
    co_return co_await onStrand(strand_, doWrite(std::move(payload), binary));
  }

  core::Status writeBlocking(std::string payload, bool binary) override {
    auto done = std::make_shared<std::promise<core::Status>>();
    auto result = done->get_future();
    core::spawn(strand_, doWrite(std::move(payload), binary),
                [done](std::exception_ptr, core::Status status) { done->set_value(std::move(status)); });
    // The write closes the connection itself at its deadline; the extra
    // second only guards against an executor that no longer runs.
    if (result.wait_for(settings_.write + std::chrono::seconds(1)) != std::future_status::ready) {
      closeNow();
      return core::Error(std::string(ErrWebSocketTimedOut), &WebSocketTimedOut);
    }
    return result.get();
  }

  CloseFrame closeFrame() const override { return closeFrame_; }

  void closeNow() override {
    asio::dispatch(strand_, [self = this->shared_from_this()] { self->closeSocket(); });
  }

 private:
  asio::awaitable<core::Result<WebSocketMessage>> doRead() {
    auto self = this->shared_from_this();
    WebSocketMessage out;
    auto buffer = asio::dynamic_buffer(out.data, settings_.maxMessageBytes);
    auto [ec, n] = co_await ws_.async_read(buffer, useTuple);
    if (ec) {
      // The relay's close frame counts whatever became of the teardown after
      // it (a relay that drops the socket at once, a TLS peer without
      // close_notify, or our own close below).
      if (closeReceived_ || ec == websocket::error::closed) {
        recordCloseFrame();
        co_return core::Error("relay closed the connection with code " + std::to_string(closeFrame_.code),
                              &WebSocketClosedByPeer);
      }
      if (timedOut_) co_return core::Error(std::string(ErrWebSocketTimedOut), &WebSocketTimedOut);
      if (ec == websocket::error::message_too_big || ec == asio::error::no_buffer_space) {
        co_return core::Error(std::string(ErrWebSocketMessageTooLarge));
      }
      co_return networkError("relay read failed", ec);
    }
    out.binary = ws_.got_binary();
    co_return out;
  }

  asio::awaitable<core::Status> doWrite(std::string payload, bool binary) {
    auto self = this->shared_from_this();
    if (closed_) co_return core::Error("relay connection closed");
    if (!co_await writeLock_.lock()) co_return core::Error("relay write cancelled");
    if (closed_) {
      writeLock_.unlock();
      co_return core::Error("relay connection closed");
    }
    writeDeadline_ = Clock::now() + settings_.write;
    if (!writeTimerArmed_) {
      // Armed just after the write has gone to the socket: arming a timer
      // can cost a system call, and the message should not wait for it.
      writeTimerArmed_ = true;
      asio::post(strand_, [self] { self->armWriteTimer(); });
    }
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(payload), useTuple);
    writeDeadline_.reset();
    writeLock_.unlock();
    if (ec) {
      if (timedOut_) co_return core::Error(std::string(ErrWebSocketTimedOut), &WebSocketTimedOut);
      co_return networkError("relay write failed", ec);
    }
    co_return core::Status();
  }

  // Deadlines move on every message, so their timers are not re-armed each
  // time: a timer that fires early finds the deadline moved and waits again.
  // Only a deadline earlier than the armed expiry re-arms at once.
  void moveReadDeadline(std::chrono::milliseconds fromNow) {
    if (closed_) return;
    readDeadline_ = Clock::now() + fromNow;
    if (!readTimerArmed_ || readDeadline_ < readTimer_.expiry()) armReadTimer();
  }

  void armReadTimer() {
    readTimerArmed_ = true;
    readTimer_.expires_at(readDeadline_);
    readTimer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;  // re-armed or closed: the newer wait is in charge
      self->readTimerArmed_ = false;
      if (self->closed_) return;
      if (Clock::now() < self->readDeadline_) {
        self->armReadTimer();
        return;
      }
      self->timedOut_ = true;
      self->closeSocket();
    });
  }

  void armWriteTimer() {
    if (closed_ || !writeDeadline_) {  // the write is over already
      writeTimerArmed_ = false;
      return;
    }
    writeTimerArmed_ = true;
    writeTimer_.expires_at(*writeDeadline_);
    writeTimer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      self->writeTimerArmed_ = false;
      if (self->closed_ || !self->writeDeadline_) return;  // no write in progress: disarmed
      if (Clock::now() < *self->writeDeadline_) {
        self->armWriteTimer();
        return;
      }
      self->timedOut_ = true;
      self->closeSocket();
    });
  }

  // The relay has said its last word. It is taken as it is, at once: the
  // socket is closed (after this handler, on the strand), which ends the
  // read in progress instead of letting it wait for the closing handshake
  // and the transport's teardown, and whatever fails then, the read reports
  // the close frame.
  void onCloseFrame() {
    recordCloseFrame();
    asio::post(strand_, [self = this->shared_from_this()] { self->closeSocket(); });
  }

  void recordCloseFrame() {
    if (closeReceived_) return;
    closeReceived_ = true;
    const websocket::close_reason& reason = ws_.reason();
    closeFrame_.code = reason.code;
    closeFrame_.reason = std::string(reason.reason.data(), reason.reason.size());
  }

  void closeSocket() {
    closed_ = true;
    boost::system::error_code ignored;
    ws_.next_layer().socket().close(ignored);
    readTimer_.cancel();
    writeTimer_.cancel();
  }

  Strand strand_;
  const WebSocketSettings settings_;
  Stream ws_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  Clock::time_point readDeadline_;
  bool readTimerArmed_ = false;
  std::optional<Clock::time_point> writeDeadline_;  // while a write is in progress
  bool writeTimerArmed_ = false;
  std::chrono::milliseconds afterPing_{0};
  bool timedOut_ = false;
  bool closed_ = false;
  bool closeReceived_ = false;  // closeFrame_ holds the relay's close frame
  CloseFrame closeFrame_;
  core::WriteLock writeLock_;  // one message at a time, in the order the writers came
};

asio::awaitable<core::Status> Connection::handshake(std::shared_ptr<core::Scope> scope, RelayURL relay) {
  auto self = this->shared_from_this();
  // The whole opening is bounded by one deadline; when it passes (or the
  // session ends) the socket is closed, which fails the step in progress.
  auto opening = scope->childWithDeadline(settings_.handshake);
  core::HookGuard closeOnEnd(opening, [self] { self->closeNow(); });
  auto failed = [&](core::Error error) -> core::Status {
    const bool expired = opening->ended() && !scope->ended();  // the opening's own deadline
    closeOnEnd.reset();
    opening->cancel();
    closeSocket();
    if (scope->ended()) return scope->err();
    if (expired) {
      return core::Error(std::string(ErrWebSocketTimedOut), &WebSocketTimedOut).wrap("relay connect failed");
    }
    return error;
  };

  const bool tls = relay.Scheme == "https";
  const std::string port = relay.Port.empty() ? (tls ? "443" : "80") : relay.Port;
  tcp::resolver resolver(strand_);
  auto resolved = co_await core::within(opening, resolver.async_resolve(relay.Host, port, asio::use_awaitable));
  if (!resolved) co_return failed(resolved.error().wrap("relay address lookup failed"));
  auto [cec, endpoint] = co_await asio::async_connect(ws_.next_layer().socket(), *resolved, useTuple);
  if (cec) co_return failed(networkError("relay connect failed", cec));
  ws_.next_layer().socket().set_option(tcp::no_delay(true), cec);

  if (auto* tls = ws_.next_layer().tls()) {
    auto& ssl = *tls;
    boost::system::error_code addressError;
    asio::ip::make_address(relay.Host, addressError);
    if (addressError && !SSL_set_tlsext_host_name(ssl.native_handle(), relay.Host.c_str())) {
      co_return failed(core::Error("relay TLS setup failed"));
    }
    ssl.set_verify_mode(asio::ssl::verify_peer);
    ssl.set_verify_callback(asio::ssl::host_name_verification(relay.Host));
    auto [tec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, useTuple);
    if (tec) co_return failed(networkError("relay TLS handshake failed", tec));
  }

  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = settings_.handshake;   // also bounds the closing handshake
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  ws_.read_message_max(settings_.maxMessageBytes);
  ws_.write_buffer_bytes(settings_.bufferBytes);
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) moveReadDeadline(afterPing_);
    if (kind == websocket::frame_type::close) onCloseFrame();
  });

  std::string host = relay.Origin().substr(relay.Scheme.size() + 3);
  websocket::response_type answer;
  // The answer is read within a few kilobytes: an upgrade is its status line
  // and headers, while a refusal may come with a body of any size, which is
  // not read beyond them: failed() closes.
  ws_.next_layer().limitReads(MaxOpeningAnswerBytes);
  auto [hec] = co_await ws_.async_handshake(answer, host, std::string(WebSocketPath), useTuple);
  ws_.next_layer().unlimitReads();
  if (hec) co_return failed(networkError("relay websocket handshake failed", hec));
  if (!closeOnEnd.reset()) co_return failed(core::Error("relay connect failed"));
  opening->cancel();
  co_return core::Status();
}

}  // namespace

core::Result<std::shared_ptr<asio::ssl::context>> newRelayTLSContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return core::Error("relay TLS setup failed");
  }
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return core::Error("relay TLS setup failed: " + ec.message());
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return core::Error("relay TLS setup failed: " + ec.message());
  return ctx;
}

asio::awaitable<core::Result<std::shared_ptr<WebSocket>>> WebSocket::open(
    std::shared_ptr<core::Scope> scope, Strand strand, const RelayURL& relay,
    std::shared_ptr<asio::ssl::context> tls, WebSocketSettings settings) {
  const bool secure = relay.Scheme == "https";
  if (secure && !tls) co_return core::Error("relay TLS setup failed");
  auto conn = std::make_shared<Connection>(strand, settings, secure ? tls.get() : nullptr);
  auto status = co_await onStrand(strand, conn->handshake(scope, relay));
  if (!status) co_return status.error();
  co_return std::shared_ptr<WebSocket>(std::move(conn));
}

}  // namespace session
