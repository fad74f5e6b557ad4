// One side of a pairing in a test: a session agent with a bridge controller
// around it, its own io thread, a thread for its control-channel commands,
// and a record of every state it published.
//
// Every thread of a side is started by the thread that builds it, so a side
// built inside a network namespace keeps all its sockets there.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridgecontrol/controller.h"
#include "core/strand.h"
#include "support/state_log.h"

namespace testsupport {

// Accepts loopback and private IPv4 addresses: pairing on 127.0.0.1 in tests.
inline bool loopbackOrPrivate(const boost::asio::ip::address& ip) {
  return ip.is_loopback() || bridgecontrol::privateIP(ip);
}

// Runs `op` on `io` (run by another thread) and waits for its value.
template <class T>
T awaitOn(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  return core::runBlocking(io.get_executor(), std::move(op));
}

class PairingSide {
 public:
  struct Options {
    bool helperMode = false;
    std::string relay = "http://127.0.0.1:1";  // refuses at once: sessions fail fast
    bridgecontrol::ControllerTimings timings{};
    bool loopback = true;  // offer on 127.0.0.1 and admit loopback peers
    // Sees every state the controller emits before it is recorded; may throw
    // to stand for an emit that fails.
    std::function<void(const session::State&)> beforeEmit{};
  };

  explicit PairingSide(Options options) : work_(io_.get_executor()), ioThread_([this] { io_.run(); }) {
    auto agent = session::Agent::New("HOST", options.relay, true,
                                     [this](const session::State& s) {
                                       if (auto* c = controller_.load()) c->LocalState(s);
                                     },
                                     io_.get_executor());
    if (!agent) throw std::runtime_error(agent.error().message());
    agent_ = std::move(*agent);
    ctrl_ = std::make_unique<bridgecontrol::Controller>(
        options.helperMode, *agent_,
        [this, before = options.beforeEmit](const session::State& s) {
          if (before) before(s);
          record(s);
        },
        options.timings);
    if (options.loopback) {
      ctrl_->SetAddressesForTesting([] {
        return core::Result<std::vector<boost::asio::ip::address>>(
            std::vector{boost::asio::ip::make_address("127.0.0.1")});
      });
      ctrl_->SetPermitForTesting(loopbackOrPrivate);
    }
    controller_.store(ctrl_.get());
    root_ = core::Scope::root(io_.get_executor());
  }

  ~PairingSide() {
    (void)run([this] {
      ctrl_->Shutdown();
      return core::Status();
    });
    controller_.store(nullptr);
    commands_.join();
    ctrl_.reset();
    root_->cancel();
    work_.reset();
    io_.stop();
    ioThread_.join();
  }

  // One control-channel command, on the side's command thread.
  core::Status execute(const std::string& type, const std::string& code = "", const std::string& id = "1") {
    return run([&] { return ctrl_->Execute(root_, session::Command{id, type, code}); });
  }

  // The same, or nothing when the command has not returned within `limit`.
  std::optional<core::Status> executeWithin(std::chrono::milliseconds limit, std::string type) {
    auto task = std::make_shared<std::packaged_task<core::Status()>>([this, type] {
      return ctrl_->Execute(root_, session::Command{"1", type, ""});
    });
    auto result = task->get_future();
    boost::asio::post(commands_, [task] { (*task)(); });
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  // Runs `fn` on the command thread and waits for it.
  core::Status run(const std::function<core::Status()>& fn) {
    std::packaged_task<core::Status()> task(fn);
    auto result = task.get_future();
    boost::asio::post(commands_, [&task] { task(); });
    return result.get();
  }

  // Published states so far; a mark for waits.
  std::size_t mark() {
    std::lock_guard lock(mu_);
    return states_.size();
  }
  std::vector<session::State> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  // The first state published at or after `from` that satisfies `match`.
  std::optional<session::State> waitFor(std::size_t from, const std::function<bool(const session::State&)>& match,
                                        std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    std::optional<session::State> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < states_.size(); ++i) {
        if (match(states_[i])) {
          found = states_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  bridgecontrol::Controller& controller() { return *ctrl_; }
  session::Agent& agent() { return *agent_; }
  boost::asio::io_context& io() { return io_; }
  const std::shared_ptr<core::Scope>& root() { return root_; }

 private:
  void record(const session::State& s) {
    {
      std::lock_guard lock(mu_);
      states_.push_back(s);
      lines_.add(s);
    }
    changed_.notify_all();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread ioThread_;
  boost::asio::thread_pool commands_{1};
  std::unique_ptr<session::Agent> agent_;
  std::unique_ptr<bridgecontrol::Controller> ctrl_;
  std::atomic<bridgecontrol::Controller*> controller_{nullptr};
  std::shared_ptr<core::Scope> root_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<session::State> states_;
  testsupport::StateLines lines_;
};

}  // namespace testsupport
