// One-slot queues and signals: how tasks hand results to the task that owns a
// connection's data. A sender never waits: when the slot is full the item is
// refused and the sender decides (usually: drop it, the owner will look again).
// All members are safe to call from any thread.
//
// Waiting for the first of several things uses the awaitable operators, with
// the waits that take nothing, and takes the item afterwards:
//
//   using namespace boost::asio::experimental::awaitable_operators;
//   auto first = co_await (results.ready() || scope->done());
//   if (first.index() == 1) co_return;  // the scope ended first
//   std::optional<Item> item = results.tryReceive();
//
// Why not race receive(): `||` decides by the order in which the branches'
// completions reach it, and a branch's completion is delivered after the
// branch's coroutine has returned. A receive that has taken its item can
// still lose to a timer whose completion was queued first, and `||` then
// drops the item with the losing branch's result. ready() and raised() take
// nothing, so losing costs nothing.
//
// Beware too: `||` picks the first branch that completes WITHOUT an
// exception. An operation that fails by throwing does not win; `||` then
// waits for the other branch, which may be forever. Race only operations that
// report failure as a value: ready() and raised() here, Asio operations with
// `asio::as_tuple(asio::use_awaitable)`, or anything wrapped by core::within().
//
// Why the item is not kept inside an Asio channel: with Boost 1.81 a buffered
// channel whose waiting receive is cancelled refuses every try_send until the
// next receive starts. Here the item stays in the queue's own slot and the
// channel below is only a doorbell, fresh for every wait.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/error.h"
#include "core/scope.h"

namespace core {

namespace detail {

// Wakes one waiting coroutine; rung from any thread, used once.
using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

inline std::shared_ptr<Doorbell> makeDoorbell(const boost::asio::any_io_executor& executor) {
  return std::make_shared<Doorbell>(executor, 1);
}

inline void ring(Doorbell& bell) { bell.try_send(boost::system::error_code()); }

inline Error waitCancelled() { return Error("cancelled", &Cancelled); }

}  // namespace detail

// A queue that holds at most one item.
template <class T>
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Stores `value` unless the slot is full or the queue closed; never waits.
  bool trySend(T value) {
    std::vector<std::shared_ptr<detail::Doorbell>> waiters;
    {
      std::lock_guard lock(mu_);
      if (closed_ || item_) return false;
      item_.emplace(std::move(value));
      waiters.swap(waiters_);
    }
    for (auto& bell : waiters) detail::ring(*bell);
    return true;
  }

  // Stores `value`, waiting while the slot is full. An Error when the queue
  // is closed, or when the wait is cancelled (kind Cancelled; `value` is then
  // dropped).
  boost::asio::awaitable<Status> send(T value) {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<detail::Doorbell> bell;  // made only when there is a wait
    for (;;) {
      std::vector<std::shared_ptr<detail::Doorbell>> receivers;
      bool stored = false;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Error("channel closed");
        if (!item_) {
          item_.emplace(std::move(value));
          receivers.swap(waiters_);
          stored = true;
        } else if (bell) {
          spaceWaiters_.push_back(bell);
        }
      }
      if (!stored && !bell) {
        bell = detail::makeDoorbell(executor);
        continue;  // look again: the item may have been taken meanwhile
      }
      if (stored) {
        for (auto& receiver : receivers) detail::ring(*receiver);
        co_return Status();
      }
      boost::system::error_code ec;
      try {
        std::tie(ec) = co_await bell->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      } catch (const boost::system::system_error& e) {
        ec = e.code();
      }
      if (ec) {
        std::lock_guard lock(mu_);
        std::erase(spaceWaiters_, bell);
        co_return detail::waitCancelled();
      }
      bell = detail::makeDoorbell(executor);  // a doorbell rings once
    }
  }

  // Takes the item if there is one; never waits.
  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  // Waits until an item is in the slot, and leaves it there. An Error when
  // the queue is closed and empty, or when the wait is cancelled (kind
  // Cancelled). This is the wait to race with `||`.
  boost::asio::awaitable<Status> ready() {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (item_) co_return Status();
        if (closed_) co_return Error("channel closed");
      }
      auto bell = detail::makeDoorbell(executor);
      {
        std::lock_guard lock(mu_);
        if (item_ || closed_) continue;  // arrived while the bell was being made
        waiters_.push_back(bell);
      }
      boost::system::error_code ec;
      try {
        std::tie(ec) = co_await bell->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      } catch (const boost::system::system_error& e) {
        ec = e.code();  // a coroutine cancelled earlier throws at its next co_await
      }
      if (ec) {
        std::lock_guard lock(mu_);
        std::erase(waiters_, bell);
        co_return detail::waitCancelled();
      }
    }
  }

  // Takes the item, waiting for one. An Error when the queue is closed and
  // empty, or when the wait is cancelled (kind Cancelled). Not for `||`:
  // see the top of this file.
  boost::asio::awaitable<Result<T>> receive() {
    for (;;) {
      if (Status there = co_await ready(); !there) co_return there.error();
      if (auto item = tryReceive()) co_return Result<T>(std::move(*item));
      // Another receiver took it first.
    }
  }

  // Refuses further items and wakes waiting receivers. An item already in the
  // slot can still be received; then receive() reports "channel closed".
  void close() {
    std::vector<std::shared_ptr<detail::Doorbell>> waiters;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      waiters.swap(waiters_);
      waiters.insert(waiters.end(), spaceWaiters_.begin(), spaceWaiters_.end());
      spaceWaiters_.clear();
    }
    for (auto& bell : waiters) detail::ring(*bell);
  }

 private:
  // Takes the item (if any) and rings the senders waiting for room.
  std::optional<T> takeLocked() {
    std::optional<T> out = std::move(item_);
    item_.reset();
    if (out) {
      for (auto& bell : spaceWaiters_) detail::ring(*bell);
      spaceWaiters_.clear();
    }
    return out;
  }

  std::mutex mu_;  // guards everything below
  std::optional<T> item_;
  bool closed_ = false;
  std::vector<std::shared_ptr<detail::Doorbell>> waiters_;       // receivers waiting for an item
  std::vector<std::shared_ptr<detail::Doorbell>> spaceWaiters_;  // senders waiting for room
};

// A one-slot signal without payload: raising an already raised signal is a
// no-op, so any number of raises before a wait wake it once.
class Signal {
 public:
  // False when already raised (and not yet waited for) or closed.
  bool tryRaise() { return slot_.trySend(std::monostate()); }

  // Waits for the signal and lowers it. An Error when closed or cancelled.
  // Not for `||`: see the top of this file.
  boost::asio::awaitable<Status> wait() {
    auto got = co_await slot_.receive();
    if (!got) co_return got.error();
    co_return Status();
  }

  // Waits until the signal is raised, and leaves it raised (tryTake lowers
  // it). An Error when closed and not raised, or cancelled. The wait to race.
  boost::asio::awaitable<Status> raised() { return slot_.ready(); }

  // Lowers a raised signal without waiting; true when it was raised.
  bool tryTake() { return slot_.tryReceive().has_value(); }

  void close() { slot_.close(); }

 private:
  Queue<std::monostate> slot_;
};

}  // namespace core
