// Cancellation scopes: the one way work is bounded and stopped in the agent.
//
// A Scope is a node in a tree. Ending a scope (cancel, its deadline, or its
// parent ending) runs its end hooks once, ends its children, and wakes every
// coroutine waiting in done(). Sessions, relay links, streams, discovery scans
// and helper links each run under their own scope, so stopping one subtree
// never touches its siblings or its parent.
//
// Ownership: scopes live in std::shared_ptr (root() and child() are the only
// constructors). A child keeps its parent alive until the child ends; a parent
// only holds weak links to its children, and a child that ends (or is dropped)
// takes its link out of the parent, so a long-lived parent does not grow with
// every finished child. A scope dropped without ever ending discards its hooks
// unrun: hooks usually capture objects that are being torn down at that point.
//
// Threads: every member is safe to call from any thread, including threads that
// do not run the io_context. Hooks run on the thread that ends the scope,
// outside the scope's lock, so a hook may call back into this scope or cancel
// other scopes. Hooks must not throw (the runner is noexcept). done() and
// within() follow Asio's rules for `||`: when several threads run the
// io_context, the awaiting coroutine must run on a strand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "core/error.h"

namespace core {

// Kinds of the error a scope reports once it has ended (see Scope::err).
extern const ErrorKind Cancelled;         // cancel() or an ancestor's; also a cancelled wait
extern const ErrorKind DeadlineExceeded;  // this scope's or an ancestor's deadline

class Scope : public std::enable_shared_from_this<Scope> {
  struct Key {};  // keeps the constructor private while allowing make_shared

 public:
  using Executor = boost::asio::any_io_executor;
  using HookId = std::uint64_t;  // 0 is never a live hook

  Scope(Key, Executor executor, std::shared_ptr<Scope> parent);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  static std::shared_ptr<Scope> root(Executor executor);

  // A child on the same executor. A child of an ended scope is born ended.
  std::shared_ptr<Scope> child();
  // A child that also ends by itself after `timeout`. Its timer runs on the
  // scope's executor and is stopped when the child ends earlier.
  std::shared_ptr<Scope> childWithDeadline(std::chrono::milliseconds timeout);

  // Ends the scope. Idempotent; returns after this scope's hooks have run
  // (when this call is the one that ended it).
  void cancel();
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  // Success while the scope runs; afterwards why it ended (kind Cancelled or
  // DeadlineExceeded, inherited from the ancestor whose end caused it).
  Status err() const;

  // Registers a hook that runs once when the scope ends. On an ended scope the
  // hook runs at once, in the caller, and 0 is returned.
  HookId onEnd(std::function<void()> hook);
  // True when the hook was removed before it ran; it then never runs. False
  // when it has run, is running on another thread right now, or never existed.
  bool removeHook(HookId id);
  // Hooks registered and not yet run (including the links of live children).
  std::size_t hookCount() const;

  const Executor& executor() const { return executor_; }

  // Completes when the scope ends. It is an ordinary cancellable operation: in
  // `op || scope->done()` the branch that loses is cancelled, and done() then
  // removes its hook and finishes with a system_error (channel_cancelled),
  // which the operator swallows. Keeps the scope alive from the call on, so
  // `parent->child()->done()` is fine.
  boost::asio::awaitable<void> done();

 private:
  enum class Reason : std::uint8_t { None, Cancelled, Deadline };

  static boost::asio::awaitable<void> waitEnd(std::shared_ptr<Scope> self);
  void end(Reason reason);
  Reason reason() const { return reason_.load(std::memory_order_acquire); }

  const Executor executor_;
  std::atomic<bool> ended_{false};
  std::atomic<Reason> reason_{Reason::None};

  mutable std::mutex mu_;  // guards everything below
  std::map<HookId, std::function<void()>> hooks_;  // ordered: hooks run in registration order
  HookId nextHook_ = 1;
  std::shared_ptr<Scope> parent_;  // released when this scope ends
  HookId parentLink_ = 0;          // this scope's hook in parent_
  std::weak_ptr<boost::asio::steady_timer> timer_;  // the deadline; owned by its pending wait
};

// Removes a hook when it goes out of scope, so a hook that captures an object
// never outlives it by the registration. It does not wait for a hook that is
// already running on another thread: a hook that closes a socket should own
// the socket (shared_ptr) and post the close to the socket's executor.
class HookGuard {
 public:
  HookGuard() = default;
  HookGuard(const std::shared_ptr<Scope>& scope, std::function<void()> hook)
      : scope_(scope), id_(scope->onEnd(std::move(hook))) {}
  ~HookGuard() { reset(); }
  HookGuard(HookGuard&& other) noexcept
      : scope_(std::move(other.scope_)), id_(std::exchange(other.id_, 0)) {}
  HookGuard& operator=(HookGuard&& other) noexcept {
    if (this != &other) {
      reset();
      scope_ = std::move(other.scope_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }

  // Removes the hook now; true when it had not run (see Scope::removeHook).
  bool reset() {
    const Scope::HookId id = std::exchange(id_, 0);
    auto scope = scope_.lock();
    scope_.reset();
    return id != 0 && scope && scope->removeHook(id);
  }

 private:
  std::weak_ptr<Scope> scope_;
  Scope::HookId id_ = 0;
};

// Waits until `scope` has ended, on the calling thread, which must not be one
// that runs the scope's io_context (the command thread, a test's own).
void waitEnded(const std::shared_ptr<Scope>& scope);

// Runs `fn` when it goes out of scope, however the block is left: a return, a
// co_return, or an exception unwinding through it. The exit steps of a task
// (closing its connection, stopping its timers, publishing its last state)
// live in one of these, so a throw cannot skip them. `fn` must not throw.
//
//   ScopeExit leave([&] { conn->closeNow(); ticks->stop(); });
template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (armed_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The steps will not run.
  void release() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

namespace detail {

// Runs `op` and turns whatever it throws into an Error, so that it always
// completes "successfully" in the eyes of `||` (which waits for the first
// success and would otherwise wait for the other branch after a failure).
template <class T>
boost::asio::awaitable<Result<T>> captureErrors(boost::asio::awaitable<T> op) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return Status();
    } else {
      co_return Result<T>(co_await std::move(op));
    }
  } catch (const boost::system::system_error& e) {
    co_return Error(e.code().message());
  } catch (const std::system_error& e) {
    co_return Error(e.code().message());
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
}

}  // namespace detail

// Runs `op` bounded by `scope`: the value of `op`, its failure as an Error, or
// scope->err() when the scope ends first (`op` is then cancelled and awaited).
// `op` is not started at all on an ended scope. Never throws for `op`'s sake.
//
//   auto n = co_await core::within(scope, sock.async_read_some(buf, asio::use_awaitable));
//   if (!n) return n.error();   // read failure, Cancelled or DeadlineExceeded
//
// For T = void the result is a Status.
template <class T>
boost::asio::awaitable<Result<T>> within(std::shared_ptr<Scope> scope, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (scope->ended()) co_return scope->err().error();
  auto first = co_await (detail::captureErrors(std::move(op)) || scope->done());
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return scope->err().error();
}

// The same for a scope at hand by reference (it is kept alive from the call on).
template <class T>
boost::asio::awaitable<Result<T>> within(Scope& scope, boost::asio::awaitable<T> op) {
  return within(scope.shared_from_this(), std::move(op));
}

}  // namespace core
