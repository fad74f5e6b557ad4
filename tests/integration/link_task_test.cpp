// The relay link inside the test process with a throw injected into its
// tasks: whichever task it ends, the session ends in "ERROR" with a short
// message, and nothing of the link is left behind (no connection, no timer
// re-arming, nothing outstanding on the io_context).
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/scope.h"
#include "session/agent.h"
#include "session/command.h"
#include "support/dev_relay.h"
#include "support/state_log.h"

namespace {

using namespace std::chrono_literals;

// True once the relay no longer holds an authenticated connection of the role.
bool relayLetGo(testsupport::DevRelay& relay, const std::string& code) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (relay.wsLog(code, "HOST").connected) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(20ms);  // polling another process, which signals nothing
  }
  return true;
}

TEST(LinkTasks, AThrowEndsTheSessionInErrorAndLeavesNothingRunning) {
  testsupport::DevRelay relay({"-test-controls"});
  struct Case {
    const char* where;
    session::LinkFaults faults;
    std::string_view message;
  };
  auto fail = [] { throw std::runtime_error("injected"); };
  const Case cases[] = {
      // Before the first message is handled: the state is still "CONNECTING".
      {"the loop", {[&](std::string_view type) { if (type == "AUTHENTICATED") fail(); }, {}},
       session::ErrSessionTaskFailed},
      {"the reader", {{}, fail}, session::ErrRelayReaderFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::promise<void> ranDry;
    std::thread runner([&] {
      io.run();
      ranDry.set_value();
    });
    testsupport::StateLog states;
    auto agent = session::Agent::New("HOST", relay.httpOrigin(), true,
                                     [&](const session::State& s) { states.add(s); }, io.get_executor());
    ASSERT_TRUE(agent) << agent.error().message();
    (*agent)->SetLinkFaultsForTesting(c.faults);
    auto root = core::Scope::root(io.get_executor());
    session::Command create;
    create.Type = session::command::CreateSession;
    ASSERT_TRUE((*agent)->Execute(root, create));

    auto failed = states.waitFor(session::status::Error, 0, 20s);
    ASSERT_TRUE(failed) << "states published: " << states.all().size();
    const session::State last = states.at(*failed);
    EXPECT_EQ(last.Error, c.message);
    for (const auto& s : states.all()) EXPECT_NE(s.Status, session::status::Reconnecting);
    EXPECT_TRUE(relayLetGo(relay, last.Code));

    // Without the guard, the io_context runs until nothing is left on it.
    work.reset();
    auto dry = ranDry.get_future();
    EXPECT_EQ(dry.wait_for(10s), std::future_status::ready) << "the link left work behind on the io_context";
    io.stop();
    runner.join();
    (*agent)->Shutdown();
  }
}

}  // namespace
