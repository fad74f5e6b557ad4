// The bridge controller's command routing and what it publishes.
#include "bridgecontrol/controller.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <vector>

#include "support/state_log.h"

namespace {

// Wires a real agent and controller together and hands commands straight to Execute. A state from
// the agent goes through the atomic pointer to the controller's LocalState, and what the
// controller emits collects in `published`. The pointer resolves a circle: the agent wants its
// callback before the controller exists, while the controller wants the agent. It is set once both
// exist and cleared before either is destroyed, so a state arriving outside that time is dropped.
// No test here runs `io`, so the checks rest on what has happened when the call returns.
struct Fixture {
  Fixture(const std::string& role, bool helperMode) {
    auto a = session::Agent::New(
        role, "https://relay.example", false,
        [this](const session::State& s) {
          if (auto* c = controller.load()) c->LocalState(s);
        },
        io.get_executor());
    EXPECT_TRUE(a.ok());
    agent = std::move(*a);
    ctrl = std::make_unique<bridgecontrol::Controller>(helperMode, *agent,
                                                        [this](const session::State& s) {
                                                          published.push_back(s);
                                                          lines.add(s);
                                                        });
    controller.store(ctrl.get());
    root = core::Scope::root(io.get_executor());
  }
  ~Fixture() { controller.store(nullptr); }

  core::Status run(const std::string& type, const std::string& code = "") {
    return ctrl->Execute(root, session::Command{"9", type, code});
  }

  boost::asio::io_context io;
  std::unique_ptr<session::Agent> agent;
  std::unique_ptr<bridgecontrol::Controller> ctrl;
  std::atomic<bridgecontrol::Controller*> controller{nullptr};
  std::vector<session::State> published;
  testsupport::StateLines lines;
  std::shared_ptr<core::Scope> root;
};

TEST(Controller, CommandRouting) {
  struct Case {
    const char* role;
    bool helperMode;
    const char* type;
    const char* code;
    const char* error;
  };
  // The rows also fix the order of the checks. A CLIENT in helper mode is told that helper
  // commands require Host, so the role is looked at before the mode. A HOST in helper mode gets
  // the same refusal for NOPE as for CREATE_SESSION, so the mode is looked at before the command
  // is known to exist.
  const std::vector<Case> cases = {
      {"CLIENT", false, "START_HELPER_PAIRING", "", "helper commands require Host"},
      {"CLIENT", false, "PAIR_HELPER", "x", "helper commands require Host"},
      {"CLIENT", false, "UNPAIR_HELPER", "", "helper commands require Host"},
      {"CLIENT", true, "UNPAIR_HELPER", "", "helper commands require Host"},
      {"HOST", false, "PAIR_HELPER", "x", "enter the pairing code in Windows Bridge Helper"},
      {"HOST", true, "START_HELPER_PAIRING", "", "pair from the Mac Host"},
      {"HOST", true, "CREATE_SESSION", "", "control the session from the paired Mac Host"},
      {"HOST", true, "END_SESSION", "", "control the session from the paired Mac Host"},
      {"HOST", true, "NOPE", "", "control the session from the paired Mac Host"},
      {"CLIENT", false, "CREATE_SESSION", "", "only host can create a session"},  // passed to the agent
      {"HOST", false, "NOPE", "", "unsupported command"},
  };
  for (const auto& c : cases) {
    Fixture f(c.role, c.helperMode);
    EXPECT_EQ(f.run(c.type, c.code).message(), c.error) << c.role << " " << c.type;
    // A refusal publishes no state; the fixture is new for each row, so nothing is left over from
    // the one before.
    EXPECT_TRUE(f.published.empty()) << c.type;
  }
}

TEST(Controller, PublishesLocalStatesAndUnpairs) {
  Fixture f("HOST", false);
  ASSERT_TRUE(f.run("END_SESSION").ok());
  ASSERT_EQ(f.published.size(), 1u);
  EXPECT_EQ(f.published[0].Status, "ENDED");
  EXPECT_EQ(f.ctrl->Snapshot(), f.published[0]);

  ASSERT_TRUE(f.run("UNPAIR_HELPER").ok());
  ASSERT_EQ(f.published.size(), 2u);
  // Nothing was paired here, yet unpairing still succeeds and publishes the agent's own state once
  // more.
  EXPECT_EQ(f.published[1], f.agent->Snapshot());
  EXPECT_EQ(f.published[1].HelperStatus, "");
}

TEST(Controller, ShutdownStopsTheAgentWithoutPublishing) {
  Fixture f("CLIENT", false);
  f.ctrl->Shutdown();
  EXPECT_TRUE(f.published.empty());
}

}  // namespace
