// A write lock for coroutines: how a connection lets one writer at a time put
// a whole message on its socket while nothing is held across the wait.
//
// First come, first served: unlock() hands the lock straight to the writer
// that has waited longest. Every member runs on the strand given to the
// constructor, the connection's own, so the lock needs no mutex.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/strand.h"

namespace core {

class WriteLock {
 public:
  explicit WriteLock(Strand strand) : strand_(std::move(strand)) {}
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // True once the caller holds the lock; false when its wait was cancelled or
  // ended by wakeAll(), and then it holds nothing.
  boost::asio::awaitable<bool> lock() {
    if (!held_) {
      held_ = true;
      co_return true;
    }
    auto waiter = std::make_shared<Waiter>(strand_);
    waiters_.push_back(waiter);
    (void)co_await waiter->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waiter->granted) co_return true;
    std::erase(waiters_, waiter);
    co_return false;
  }

  // Releases the lock to the next waiter, or frees it.
  void unlock() {
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    next->wake.cancel();
  }

  // Ends every wait without the lock (the connection has closed).
  void wakeAll() {
    for (auto& waiter : waiters_) waiter->wake.cancel();
  }

 private:
  struct Waiter {
    explicit Waiter(const Strand& strand) : wake(strand, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer wake;
    bool granted = false;
  };

  Strand strand_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace core
