// One-slot queues, signals, and waiting for the first of a queue and a scope.
#include "core/channel.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "support/io.h"

#include "core/scope.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

using testsupport::runUntil;

// Runs `op` to completion on `io` and returns its value (nullopt on time-out).
template <class T>
std::optional<T> runToEnd(asio::io_context& io, asio::awaitable<T> op) {
  auto out = std::make_shared<std::optional<T>>();
  auto run = [](asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
    out->emplace(co_await std::move(op));
  };
  asio::co_spawn(io, run(std::move(op), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  if (!runUntil(io, [&] { return out->has_value(); })) return std::nullopt;
  return std::move(*out);
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(QueueTest, HoldsOneItemAndRefusesTheNextWithoutWaiting) {
  asio::io_context io;
  core::Queue<std::string> q;
  EXPECT_TRUE(q.trySend("first"));
  EXPECT_FALSE(q.trySend("second"));
  EXPECT_EQ(q.tryReceive(), "first");
  EXPECT_EQ(q.tryReceive(), std::nullopt);
  EXPECT_TRUE(q.trySend("third"));

  auto got = runToEnd(io, q.receive());
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(got->value(), "third");
}

TEST(QueueTest, SendWaitsForRoomAndGivesUpWhenClosed) {
  asio::io_context io;
  core::Queue<std::string> q;
  ASSERT_TRUE(q.trySend("first"));
  std::optional<core::Status> sent;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { sent = co_await q.send("second"); }, asio::detached);
  EXPECT_FALSE(runUntil(io, [&] { return sent.has_value(); }, 100ms));  // full: the sender waits

  EXPECT_EQ(q.tryReceive(), "first");  // room: the waiting item goes in, nothing is lost
  ASSERT_TRUE(runUntil(io, [&] { return sent.has_value(); }));
  EXPECT_TRUE(sent->ok());
  EXPECT_EQ(q.tryReceive(), "second");

  ASSERT_TRUE(q.trySend("third"));
  sent.reset();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { sent = co_await q.send("fourth"); }, asio::detached);
  EXPECT_FALSE(runUntil(io, [&] { return sent.has_value(); }, 100ms));
  q.close();
  ASSERT_TRUE(runUntil(io, [&] { return sent.has_value(); }));
  EXPECT_FALSE(sent->ok());
  EXPECT_EQ(q.tryReceive(), "third");  // what was in the slot can still be taken
}

TEST(QueueTest, ReceiveWaitsForAnItemFromAnotherThread) {
  asio::io_context io;
  core::Queue<int> q;
  std::thread sender([&] {
    // The receiver may or may not be waiting yet; either way the item arrives once.
    while (!q.trySend(42)) std::this_thread::yield();
  });
  auto got = runToEnd(io, q.receive());
  sender.join();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(got->value(), 42);
}

TEST(QueueTest, CloseWakesTheReceiverAndRefusesItems) {
  asio::io_context io;
  core::Queue<int> q;
  auto closer = [](core::Queue<int>& q) -> asio::awaitable<void> {
    co_await sleepFor(1ms);
    q.close();
  };
  auto receiveWhileClosing = [](core::Queue<int>& q, asio::awaitable<void> closer)
      -> asio::awaitable<core::Result<int>> { co_return co_await (q.receive() && std::move(closer)); };
  auto got = runToEnd(io, receiveWhileClosing(q, closer(q)));
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().message(), "channel closed");
  EXPECT_FALSE(q.trySend(1));
}

TEST(QueueTest, AnItemSentBeforeCloseIsStillDelivered) {
  asio::io_context io;
  core::Queue<int> q;
  ASSERT_TRUE(q.trySend(3));
  q.close();
  auto first = runToEnd(io, q.receive());
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(first->value(), 3);
  auto second = runToEnd(io, q.receive());
  ASSERT_TRUE(second && !second->ok());
}

TEST(SignalTest, RaisesCoalesceIntoOneWakeup) {
  asio::io_context io;
  core::Signal sig;
  EXPECT_TRUE(sig.tryRaise());
  EXPECT_FALSE(sig.tryRaise());

  auto twice = [](core::Signal& sig) -> asio::awaitable<std::size_t> {
    auto st = co_await sig.wait();
    EXPECT_TRUE(st.ok());
    // The second wait must not see the coalesced raise: the timer wins.
    auto second = co_await (sig.wait() || sleepFor(5ms));
    co_return second.index();
  };
  EXPECT_EQ(runToEnd(io, twice(sig)), 1u);
  EXPECT_TRUE(sig.tryRaise()) << "lowered by the wait";
}

// The first-of wait that tasks use: an item or the end of the scope.
TEST(FirstOfTest, ScopeEndBeatsAnEmptyQueueAndTheItemSurvives) {
  asio::io_context io;
  auto scope = core::Scope::root(io.get_executor());
  core::Queue<int> q;

  auto next = [](core::Queue<int>& q, std::shared_ptr<core::Scope> scope) -> asio::awaitable<std::size_t> {
    auto first = co_await (q.ready() || scope->done());
    co_return first.index();
  };
  auto cancelLater = [](std::shared_ptr<core::Scope> scope) -> asio::awaitable<void> {
    co_await sleepFor(1ms);
    scope->cancel();
  };
  asio::co_spawn(io, cancelLater(scope), asio::detached);
  EXPECT_EQ(runToEnd(io, next(q, scope)), 1u) << "the scope ended first";
  EXPECT_EQ(scope->hookCount(), 0u);

  // The cancelled receive took nothing: the slot is free and keeps what comes.
  EXPECT_TRUE(q.trySend(5));
  EXPECT_EQ(q.tryReceive(), 5);
}

// The scope ends and an item arrives before the waiting task runs again. The
// scope's branch completes first and wins; the wait for the item, woken but
// losing, leaves the item in the queue.
TEST(FirstOfTest, ALosingWaitThatWasWokenLeavesTheItem) {
  asio::io_context io;
  auto scope = core::Scope::root(io.get_executor());
  core::Queue<int> q;

  auto next = [](core::Queue<int>& q, std::shared_ptr<core::Scope> scope) -> asio::awaitable<std::size_t> {
    auto first = co_await (q.ready() || scope->done());
    co_return first.index();
  };
  auto out = std::make_shared<std::optional<std::size_t>>();
  asio::co_spawn(io, next(q, scope), [out](std::exception_ptr e, std::size_t index) {
    if (!e) *out = index;
  });
  io.poll();  // both branches are waiting now
  ASSERT_FALSE(out->has_value());
  scope->cancel();
  ASSERT_TRUE(q.trySend(8));
  ASSERT_TRUE(runUntil(io, [&] { return out->has_value(); }));
  EXPECT_EQ(**out, 1u);
  EXPECT_EQ(q.tryReceive(), 8);
}

TEST(FirstOfTest, AnItemBeatsARunningScope) {
  asio::io_context io;
  auto scope = core::Scope::root(io.get_executor());
  core::Queue<int> q;
  ASSERT_TRUE(q.trySend(9));

  auto next = [](core::Queue<int>& q, std::shared_ptr<core::Scope> scope) -> asio::awaitable<int> {
    auto first = co_await (q.ready() || scope->done());
    if (first.index() != 0) co_return -1;
    co_return q.tryReceive().value_or(-2);
  };
  EXPECT_EQ(runToEnd(io, next(q, scope)), 9);
  EXPECT_EQ(scope->hookCount(), 0u) << "the losing done() removed its hook";
}


// Items raced against timers that expire at the same moment, nested the way
// the stream pumps nest them, on a strand of an io_context run by two
// threads: every item sent is received exactly once, whichever branch wins
// each race. (A receive() in the race loses items here: its completion can
// reach `||` after a timer's.)
TEST(FirstOfTest, NoItemIsLostInRacesAcrossThreads) {
  asio::io_context io;
  core::Queue<int> q;
  constexpr int Items = 2000;
  std::atomic<int> received{0};
  std::atomic<bool> done{false};

  auto consumer = [&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer a(ex), b(ex);
    while (received < Items) {
      a.expires_after(std::chrono::microseconds(received % 3 * 20));
      b.expires_after(std::chrono::microseconds(received % 5 * 15));
      (void)co_await ((q.ready() || a.async_wait(asio::as_tuple(asio::use_awaitable))) ||
                      b.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (auto item = q.tryReceive()) {
        EXPECT_EQ(*item, received.load());
        ++received;
      }
    }
    done = true;
  };
  auto work = asio::make_work_guard(io);
  asio::co_spawn(asio::make_strand(io), consumer(), asio::detached);
  std::thread second([&] { io.run(); });
  std::thread third([&] { io.run(); });

  int sent = 0;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (sent < Items && std::chrono::steady_clock::now() < limit) {
    if (q.trySend(sent)) ++sent;
    std::this_thread::sleep_for(std::chrono::microseconds(sent % 7 * 10));
  }
  while (!done && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  const bool finished = done;
  const int inSlot = q.tryReceive() ? 1 : 0;
  work.reset();
  io.stop();
  second.join();
  third.join();
  EXPECT_TRUE(finished) << "received " << received << " of " << sent << ", " << inSlot << " still queued";
  EXPECT_EQ(received + inSlot, sent);
}

}  // namespace
