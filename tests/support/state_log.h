// The states a session agent inside the test process publishes, kept for a
// test thread to wait on: hand add() to the agent as its emit callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/state.h"
#include "support/control_log.h"

namespace testsupport {

// Keeps the STATE line the agent program would write for each state an agent
// inside the test program publishes, for the schema check (control_log.h).
// Not thread-safe: its owner calls it under its own lock.
class StateLines {
 public:
  void add(const session::State& s) {
    if (!started_) {
      stem_ = controlLogStem("states");
      started_ = true;
    }
    if (!stem_.empty()) appendControlLog(stem_, ".out", session::EncodeStateEvent(s) + "\n");
  }

 private:
  std::string stem_;
  bool started_ = false;
};

class StateLog {
 public:
  void add(const session::State& s) {
    std::lock_guard lock(mu_);
    states_.push_back(s);
    lines_.add(s);
    cv_.notify_all();
  }

  // Waits for a state with `status` published after the first `from` states;
  // its index, or nothing on time-out.
  std::optional<std::size_t> waitFor(std::string_view status, std::size_t from, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<std::size_t> found;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < states_.size(); ++i) {
        if (states_[i].Status == status) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits for a state that satisfies `want`, published after the first
  // `from` states; a copy of it, or nothing on time-out.
  std::optional<session::State> waitUntil(const std::function<bool(const session::State&)>& want,
                                          std::chrono::milliseconds timeout, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<session::State> found;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < states_.size(); ++i) {
        if (want(states_[i])) {
          found = states_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return states_.size();
  }

  session::State at(std::size_t i) {
    std::lock_guard lock(mu_);
    return states_.at(i);
  }

  std::vector<session::State> all() {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  StateLines lines_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<session::State> states_;
};

}  // namespace testsupport
