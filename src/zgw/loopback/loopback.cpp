#include "zgw/loopback/loopback.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/scope.h"
#include "core/strand.h"

namespace zgw {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string listenContext(std::uint16_t port) { return "tcp 127.0.0.1:" + std::to_string(port); }

// The pause before an accept that failed for want of descriptors or memory
// (or for a connection that went away before it was taken) is tried again:
// it doubles from the first up to the longest, and starts over once an
// accept succeeds.
constexpr std::chrono::milliseconds FirstAcceptPause{5};
constexpr std::chrono::milliseconds LongestAcceptPause{1000};

// True when an accept failed because the listening socket itself is gone or
// no longer listens; any other failure passes.
bool listenerGone(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
         ec == asio::error::invalid_argument;
}

}  // namespace

// What the bridge's tasks share. The acceptor is used only under `mu`
// (starting an accept, closing, breaking), so Close may run on any thread
// while an accept is pending on the io_context, and the port is free when
// Close returns.
struct LoopbackBridge::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::shared_ptr<core::Scope> scope, Handler handler, tcp::acceptor acceptor, std::uint16_t port)
      : scope(std::move(scope)), handler(std::move(handler)), port(port), acceptor(std::move(acceptor)) {}

  const std::shared_ptr<core::Scope> scope;  // the bridge's own, a child of the given one
  const Handler handler;
  const std::uint16_t port;
  std::atomic<int> active{0};  // handlers running

  std::atomic<int> acceptRetries{0};  // accepts that failed and were tried again

  mutable std::mutex mu;  // guards everything below
  tcp::acceptor acceptor;
  asio::steady_timer pause{scope->executor()};  // before an accept is tried again
  std::chrono::milliseconds nextPause = FirstAcceptPause;
  bool stopped = false;        // no accept is started any more
  bool closed = false;         // Close was called
  std::optional<core::Error> err;  // why it stopped by itself

  // Starts the next accept unless the bridge has stopped.
  void accept() {
    std::lock_guard lock(mu);
    if (stopped) return;
    acceptor.async_accept(asio::any_io_executor(asio::make_strand(scope->executor())),
                          [self = shared_from_this()](boost::system::error_code ec, tcp::socket conn) {
                            self->accepted(ec, std::move(conn));
                          });
  }

  void accepted(boost::system::error_code ec, tcp::socket conn) {
    if (ec) {
      {
        std::lock_guard lock(mu);
        if (stopped) return;  // the accept that Close (or the scope's end) aborted
      }
      if (listenerGone(ec)) {
        fail(core::Error("accept " + listenContext(port) + ": " + ec.message()));
      } else {
        retryAfterPause();  // e.g. out of descriptors: a connection that ends frees one
      }
      return;
    }
    {
      std::lock_guard lock(mu);
      nextPause = FirstAcceptPause;
    }
    if (scope->ended()) return;  // the connection closes with `conn`
    active.fetch_add(1, std::memory_order_acq_rel);
    const auto executor = conn.get_executor();
    core::spawn(executor, serve(shared_from_this(), std::move(conn)),
                [self = shared_from_this()](std::exception_ptr e) {
                  if (!e) return;
                  // A handler must not throw; if one does, the bridge
                  // stops and says why, rather than losing it.
                  std::string what = "unknown exception";
                  try {
                    std::rethrow_exception(e);
                  } catch (const std::exception& ex) {
                    what = ex.what();
                  } catch (...) {
                  }
                  self->fail(core::Error("local connection handler failed: " + what));
                });
    accept();
  }

  // Starts the next accept after a pause, unless the bridge stops first.
  void retryAfterPause() {
    acceptRetries.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard lock(mu);
    if (stopped) return;
    pause.expires_after(nextPause);
    nextPause = std::min(nextPause * 2, LongestAcceptPause);
    pause.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->accept();
    });
  }

  // One connection's task: the handler owns and closes the connection.
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket conn) {
    core::ScopeExit leave([&] { self->active.fetch_sub(1, std::memory_order_acq_rel); });
    co_await self->handler(self->scope, std::move(conn));
  }

  // No further accepts; the port is free on return. Idempotent.
  void stopListening() {
    std::lock_guard lock(mu);
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    pause.cancel();
  }

  // The bridge stops by itself with `error`, unless it has stopped already.
  void fail(core::Error error) {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      err = std::move(error);
    }
    stopListening();
    scope->cancel();
  }

  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    stopListening();
    scope->cancel();  // outside `mu`: the scope's hooks call stopListening
  }
};

core::Result<std::shared_ptr<LoopbackBridge>> LoopbackBridge::Listen(const BridgeScope& given, std::uint16_t port) {
  if (!given.scope) return core::Error("loopback bridge: no scope");
  if (!given.handler) return core::Error("loopback bridge: no handler");
  auto scope = given.scope->child();
  if (scope->ended()) return scope->err().error().wrap("loopback bridge");

  tcp::acceptor acceptor(scope->executor());
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  auto failed = [&](std::string_view op) {
    scope->cancel();
    return core::Error(std::string(op) + " " + listenContext(port) + ": " + ec.message());
  };
  acceptor.open(at.protocol(), ec);
  if (ec) return failed("listen");
  // Lets a new bridge take the port while connections of the old one linger
  // in TIME_WAIT; a port that something still listens on stays refused.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failed("listen");
  acceptor.bind(at, ec);
  if (ec) return failed("listen");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  const std::uint16_t bound = acceptor.local_endpoint(ec).port();
  if (ec) return failed("listen");

  auto impl = std::make_shared<Impl>(scope, given.handler, std::move(acceptor), bound);
  // The given scope's end (or Close) stops the listener.
  scope->onEnd([weak = std::weak_ptr<Impl>(impl)] {
    if (auto self = weak.lock()) self->stopListening();
  });
  impl->accept();
  return std::shared_ptr<LoopbackBridge>(new LoopbackBridge(std::move(impl)));
}

LoopbackBridge::LoopbackBridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackBridge::~LoopbackBridge() { impl_->close(); }

core::Status LoopbackBridge::Close() {
  impl_->close();
  return core::Status();
}

bool LoopbackBridge::Connected() const { return impl_->active.load(std::memory_order_acquire) > 0; }

std::optional<core::Error> LoopbackBridge::Err() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return std::nullopt;
  return impl_->err;
}

std::uint16_t LoopbackBridge::Port() const { return impl_->port; }

int LoopbackBridge::AcceptRetriesForTesting() const { return impl_->acceptRetries.load(std::memory_order_acquire); }

void LoopbackBridge::BreakListenerForTesting() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->stopped) ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
}

Factory LoopbackFactory(std::uint16_t port) {
  return [port](const BridgeScope& scope, const enet::Identity&) -> core::Result<std::shared_ptr<Bridge>> {
    auto bridge = LoopbackBridge::Listen(scope, port);
    if (!bridge) return bridge.error();
    return std::shared_ptr<Bridge>(std::move(*bridge));
  };
}

}  // namespace zgw
