// Cancellation scopes: tree, hooks, deadlines, done() and within(), across threads.
#include "core/scope.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/io.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using core::Scope;

using testsupport::runUntil;

// Waits on another thread's progress without sleeping a fixed time.
bool waitFor(const std::function<bool()>& cond) {
  // The ten seconds bound a failure and are not a normal wait: the loop ends as soon as cond() is
  // true. cond() runs on the calling thread while other threads change what it reads, so it must
  // read something made for that, such as hookCount() or an atomic.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// Spawns `op` and records its result, or the text of the exception it threw.
template <class T>
struct Outcome {
  // Both fields stay empty while the coroutine runs. At its end one of them is set.
  std::optional<T> value;
  std::optional<std::string> thrown;
  // This tests whether the optionals are engaged, not what they hold, so a result of 0 or false
  // still counts as finished.
  bool finished() const { return value || thrown; }
};

// The result goes through the frame, not the completion handler, because
// co_spawn's handler needs a default-constructible T and Result<T> is not.
template <class T>
std::shared_ptr<Outcome<T>> spawn(asio::io_context& io, asio::awaitable<T> op) {
  // The frame and the completion handler each share ownership of the record, so it stays valid
  // even if the caller drops its pointer first.
  auto out = std::make_shared<Outcome<T>>();
  // The operation and the record are parameters, not captures. A coroutine lambda's captures live
  // in the lambda object, which dies when spawn() returns, while parameters are moved into the
  // frame.
  auto run = [](asio::awaitable<T> op, std::shared_ptr<Outcome<T>> out) -> asio::awaitable<void> {
    out->value.emplace(co_await std::move(op));
  };
  asio::co_spawn(io, run(std::move(op), out), [out](std::exception_ptr e) {
    // No exception means the frame has already stored the value.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      out->thrown = ex.what();
    }
  });
  return out;
}

// Gives a void operation a result to record, since std::optional<void> does not exist and Outcome
// could not hold one.
asio::awaitable<bool> finishes(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

// An awaitable is lazy, so the delay starts when the coroutine is first resumed, not when
// sleepThen() is called. If the wait is cancelled, async_wait throws and the value is never
// returned.
asio::awaitable<int> sleepThen(std::chrono::milliseconds d, int value) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return value;
}

class ScopeTest : public ::testing::Test {
 protected:
  // Must be declared before root, whose initialiser takes its executor. Members are destroyed in
  // reverse, so root is released while the context still exists.
  asio::io_context io;
  std::shared_ptr<Scope> root = Scope::root(io.get_executor());
};

TEST_F(ScopeTest, ChildEndsWithParentButNotTheOtherWayRound) {
  auto a = root->child();
  auto b = root->child();
  auto grandchild = b->child();

  a->cancel();
  EXPECT_TRUE(a->ended());
  EXPECT_FALSE(root->ended());
  EXPECT_FALSE(b->ended());
  // A running scope reports an ok err(); a cause appears there only once the scope has ended.
  EXPECT_TRUE(root->err().ok());

  root->cancel();
  EXPECT_TRUE(b->ended());
  EXPECT_TRUE(grandchild->ended());
  EXPECT_TRUE(grandchild->err().error().is(core::Cancelled));

  auto late = root->child();
  EXPECT_TRUE(late->ended()) << "a child of an ended scope is born ended";
}

TEST_F(ScopeTest, FinishedOrDroppedChildrenLeaveNoLinkInParent) {
  // Three ways for a child to go away: cancelled, dropped while running, and dropped with a
  // deadline pending. Each must unlink itself, or a long-lived parent would gain an entry per
  // child.
  for (int i = 0; i < 100; ++i) root->child()->cancel();
  for (int i = 0; i < 100; ++i) (void)root->child();  // dropped while running
  for (int i = 0; i < 100; ++i) (void)root->childWithDeadline(1h);
  {
    auto kept = root->child();
    // One live child takes exactly one hook in its parent, which is what makes hookCount() usable
    // as a leak check here.
    EXPECT_EQ(root->hookCount(), 1u);
    kept->child()->cancel();
    EXPECT_EQ(kept->hookCount(), 0u);
  }
  EXPECT_EQ(root->hookCount(), 0u);
  // The dropped deadline children stopped their timers: nothing is left to run.
  io.run_for(10s);
  // run_for() leaves the context stopped only when it runs out of work; returning because the ten
  // seconds passed would leave stopped() false.
  EXPECT_TRUE(io.stopped());
}

TEST_F(ScopeTest, DeadlineEndsChildAndItsDescendants) {
  auto limited = root->childWithDeadline(20ms);
  auto inner = limited->child();
  // The wait is on inner, which has no deadline of its own, so it can only finish if the end of
  // limited is passed down.
  auto waiter = spawn(io, finishes(inner->done()));

  ASSERT_TRUE(runUntil(io, [&] { return waiter->finished(); }));
  EXPECT_TRUE(waiter->value.has_value());
  EXPECT_TRUE(limited->err().error().is(core::DeadlineExceeded));
  EXPECT_TRUE(inner->err().error().is(core::DeadlineExceeded)) << "the cause is inherited";
  EXPECT_FALSE(root->ended());
  // limited is still held by this test, so the link went away because the scope ended and not
  // because it was destroyed.
  EXPECT_EQ(root->hookCount(), 0u);
}

TEST_F(ScopeTest, EndingBeforeTheDeadlineStopsTheTimer) {
  auto limited = root->childWithDeadline(1h);
  limited->cancel();
  EXPECT_TRUE(limited->err().error().is(core::Cancelled));
  // With the timer still pending, run_for would time out with work left.
  io.run_for(10s);
  EXPECT_TRUE(io.stopped());
}

TEST_F(ScopeTest, HooksRunOnceInOrderAndRemovedHooksNever) {
  std::vector<int> ran;
  root->onEnd([&] { ran.push_back(1); });
  const auto removed = root->onEnd([&] { ran.push_back(2); });
  root->onEnd([&] { ran.push_back(3); });

  // The first removal finds the hook and the second finds nothing, which the return value tells
  // apart. Hook 2 is therefore missing from the recorded order, and the second cancel() adds
  // nothing, leaving {1, 3}.
  EXPECT_TRUE(root->removeHook(removed));
  EXPECT_FALSE(root->removeHook(removed));
  root->cancel();
  root->cancel();
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));

  // Registered on an ended scope: runs at once, in the caller, and cannot be removed.
  bool atOnce = false;
  const auto id = root->onEnd([&] { atOnce = true; });
  EXPECT_TRUE(atOnce);
  // Id 0 is what onEnd() returns when the hook has already run and there is nothing to remove.
  EXPECT_EQ(id, 0u);
  EXPECT_FALSE(root->removeHook(id));
}

TEST_F(ScopeTest, HooksMayCallBackIntoScopes) {
  auto other = Scope::root(io.get_executor());
  bool nested = false;
  // All these calls are made while root is running its hooks. Holding a non-recursive lock across
  // the hook call would hang here.
  root->onEnd([&] {
    root->cancel();                               // re-entrant cancel is a no-op
    root->onEnd([&] { nested = true; });          // runs at once: already ended
    EXPECT_FALSE(root->removeHook(42));
    other->cancel();                              // another scope, no deadlock
  });
  root->cancel();
  EXPECT_TRUE(nested);
  EXPECT_TRUE(other->ended());
}

TEST_F(ScopeTest, HookGuardRemovesItsHook) {
  int runs = 0;
  {
    core::HookGuard guard(root, [&] { ++runs; });
    // The move hands over the registration, so the count stays 1 and only one of the two guards
    // removes the hook at the end of the block. Neither runs it, so the later count of 1 comes
    // from `kept` alone.
    core::HookGuard moved = std::move(guard);
    EXPECT_EQ(root->hookCount(), 1u);
  }
  EXPECT_EQ(root->hookCount(), 0u);

  core::HookGuard kept(root, [&] { ++runs; });
  root->cancel();
  EXPECT_EQ(runs, 1);
  // reset() reports whether it removed a hook that had not run yet.
  EXPECT_FALSE(kept.reset()) << "already ran";
}

TEST_F(ScopeTest, DoneCompletesAtOnceOnAnEndedScope) {
  root->cancel();
  // The scope has ended before the coroutine starts, so no later event will wake it; done() has to
  // notice the earlier end itself.
  auto waiter = spawn(io, finishes(root->done()));
  ASSERT_TRUE(runUntil(io, [&] { return waiter->finished(); }));
  EXPECT_TRUE(waiter->value.has_value());
}

TEST_F(ScopeTest, LosingDoneRemovesItsHook) {
  auto scope = root->child();
  auto race = [](std::shared_ptr<Scope> s) -> asio::awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    // Both sides yield void, so the variant's index is the only sign of the winner: 0 for done(),
    // 1 for the timer.
    auto first = co_await (s->done() || t.async_wait(asio::use_awaitable));
    co_return first.index();
  };
  auto out = spawn(io, race(scope));
  ASSERT_TRUE(runUntil(io, [&] { return out->finished(); }));
  ASSERT_TRUE(out->value.has_value()) << *out->thrown;
  EXPECT_EQ(*out->value, 1u) << "the timer won";
  // The losing done() is cancelled by `||` and must take its hook along, or every lost race would
  // leave one behind in a long-lived scope.
  EXPECT_EQ(scope->hookCount(), 0u);
  EXPECT_FALSE(scope->ended());
}

TEST_F(ScopeTest, DoneKeepsADroppedScopeAliveUntilItsParentEnds) {
  // The child is a temporary whose pointer dies at the end of this statement, before poll() first
  // runs the coroutine. The awaitable must therefore own the scope from the call to done() onward.
  auto waiter = spawn(io, finishes(root->child()->done()));
  io.poll();
  EXPECT_EQ(root->hookCount(), 1u) << "the waiting child is still linked";
  root->cancel();
  ASSERT_TRUE(runUntil(io, [&] { return waiter->finished(); }));
  EXPECT_TRUE(waiter->value.has_value());
}

TEST(ScopeLifetime, ScopeMayOutliveItsIoContext) {
  std::shared_ptr<Scope> scope;
  std::shared_ptr<Scope> limited;
  {
    asio::io_context io;
    scope = Scope::root(io.get_executor());
    limited = scope->childWithDeadline(1h);
    asio::co_spawn(io, limited->done(), asio::detached);
    // Lets done() run up to its wait and register its hook, so that the context is destroyed with
    // a suspended frame.
    io.poll();
    EXPECT_EQ(limited->hookCount(), 1u);
  }  // destroys the waiting frame and the pending timer
  EXPECT_EQ(limited->hookCount(), 0u);
  // The context is gone by now, so ending both scopes must work without the executor or the timer.
  scope->cancel();
  EXPECT_TRUE(limited->ended());
}

TEST(ScopeThreads, CancelFromAnotherThreadWakesDone) {
  asio::io_context io;
  // Without the guard, run() could return before the coroutine is spawned, because the context
  // would have no work yet.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  auto root = Scope::root(io.get_executor());
  auto scope = root->child();
  std::promise<void> woke;
  asio::co_spawn(io, scope->done(), [&](std::exception_ptr e) {
    if (e) woke.set_exception(e);
    else woke.set_value();
  });
  // Waiting for the hook makes cancel() meet a suspended done(); otherwise the test could pass
  // through the already-ended path.
  ASSERT_TRUE(waitFor([&] { return scope->hookCount() == 1; })) << "done() is waiting";
  root->cancel();  // from the main thread, which does not run the io_context
  auto future = woke.get_future();
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);

  // run() returns only after the guard is released, so this must come before join().
  guard.reset();
  runner.join();
  // get() rethrows whatever exception the handler stored, so a done() that woke by failing is
  // caught here.
  EXPECT_NO_THROW(future.get());
}

// Scopes ended from several threads at once while coroutines race done()
// against timers on a two-thread io_context: every waiter finishes and no hook
// is left behind. Each coroutine runs on its own strand, as `||` requires when
// more than one thread runs the io_context.
TEST(ScopeThreads, ConcurrentEndsAndWaits) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });

  constexpr int kScopes = 200;
  auto root = Scope::root(io.get_executor());
  std::vector<std::shared_ptr<Scope>> scopes;
  std::atomic<int> finished{0};
  for (int i = 0; i < kScopes; ++i) {
    // Even scopes are plain children and odd ones get a deadline of 0 to 6 ms: scope 1 gets 1 ms
    // and scope 7 gets 0 ms, so some expire while others are still being created.
    auto s = (i % 2 == 0) ? root->child() : root->childWithDeadline(std::chrono::milliseconds(i % 7));
    scopes.push_back(s);
    auto race = [](std::shared_ptr<Scope> s, int i) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(i % 5));
      co_await (s->done() || t.async_wait(asio::use_awaitable));
      // The timer may win the race above, so the second wait holds the coroutine until its scope
      // has really ended, and covers done() being used again after a lost race.
      co_await s->done();
    };
    asio::co_spawn(asio::make_strand(io), race(s, i), [&](std::exception_ptr) { ++finished; });
  }
  // This thread ends scopes 0, 3, ..., 198 while the main thread ends 1, 4, ..., 199. The rest end
  // by deadline or by root->cancel(), which can collide with both. The vector itself is no longer
  // modified, so both threads only read it.
  std::thread canceller([&] {
    for (int i = 0; i < kScopes; i += 3) scopes[i]->cancel();
  });
  for (int i = 1; i < kScopes; i += 3) scopes[i]->cancel();
  canceller.join();
  root->cancel();

  EXPECT_TRUE(waitFor([&] { return finished.load() == kScopes; }));
  for (auto& s : scopes) EXPECT_EQ(s->hookCount(), 0u);
  EXPECT_EQ(root->hookCount(), 0u);
  guard.reset();
  for (auto& t : runners) t.join();
}

// --- within() ---

TEST_F(ScopeTest, WithinReturnsTheValueWhenTheOperationWins) {
  auto out = spawn(io, core::within(*root, sleepThen(1ms, 7)));
  ASSERT_TRUE(runUntil(io, [&] { return out->finished(); }));
  // There are two layers: the outer value says that within() returned without throwing, the inner
  // ok() that the operation succeeded.
  ASSERT_TRUE(out->value && out->value->ok());
  EXPECT_EQ(out->value->value(), 7);
  EXPECT_EQ(root->hookCount(), 0u);
}

TEST_F(ScopeTest, WithinReportsTheScopeWhenItEndsFirst) {
  auto limited = root->childWithDeadline(5ms);
  auto byDeadline = spawn(io, core::within(*limited, sleepThen(1h, 7)));
  auto cancelled = root->child();
  auto byCancel = spawn(io, core::within(*cancelled, sleepThen(1h, 7)));
  // Starts both operations first, so cancel() interrupts one that is running and does not find it
  // unstarted.
  io.poll();
  cancelled->cancel();

  ASSERT_TRUE(runUntil(io, [&] { return byDeadline->finished() && byCancel->finished(); }));
  ASSERT_TRUE(byDeadline->value && !byDeadline->value->ok());
  EXPECT_TRUE(byDeadline->value->error().is(core::DeadlineExceeded));
  ASSERT_TRUE(byCancel->value && !byCancel->value->ok());
  EXPECT_TRUE(byCancel->value->error().is(core::Cancelled));
  // The hour-long operations were cancelled, not left behind.
  io.run_for(10s);
  EXPECT_TRUE(io.stopped());
}

TEST_F(ScopeTest, WithinTurnsAThrowingOperationIntoAnError) {
  auto failing = []() -> asio::awaitable<int> {
    // Suspending first makes the exception arrive in the middle of the race, not during the
    // operation's first step.
    co_await sleepThen(1ms, 0);
    throw std::runtime_error("read failed");
  };
  // Without the conversion `||` would wait for the scope, which never ends.
  auto out = spawn(io, core::within(*root, failing()));
  ASSERT_TRUE(runUntil(io, [&] { return out->finished(); }));
  ASSERT_TRUE(out->value && !out->value->ok());
  EXPECT_EQ(out->value->error().message(), "read failed");
  // An error made from a plain exception has no kind, so it cannot be mistaken for Cancelled or
  // DeadlineExceeded.
  EXPECT_EQ(out->value->error().kind(), nullptr);
}

TEST_F(ScopeTest, WithinNeverStartsAnOperationOnAnEndedScope) {
  bool started = false;
  // Calling op() only creates a suspended frame. The flag is set by its first statement, so it
  // reveals any resumption at all.
  auto op = [](bool& started) -> asio::awaitable<void> {
    started = true;
    co_return;
  };
  root->cancel();
  auto out = spawn(io, core::within(*root, op(started)));
  ASSERT_TRUE(runUntil(io, [&] { return out->finished(); }));
  ASSERT_TRUE(out->value.has_value());
  EXPECT_TRUE(out->value->error().is(core::Cancelled));
  EXPECT_FALSE(started);
}

}  // namespace
