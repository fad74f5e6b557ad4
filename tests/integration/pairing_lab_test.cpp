// Pairing on a private VM network: a HOST controller and a helper controller
// in two network namespaces joined by a veth pair with 10.x addresses (which
// exist only in the lab), the helper's session on a development relay in its
// own namespace. The controllers offer, dial and admit with the product's own
// address rules: the interface list and the private-address filter.
#include <gtest/gtest.h>

#include "../bridgecontrol/pairing_side.h"
#include "support/dev_relay.h"
#include "support/lab.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::DevRelay;
using testsupport::Lab;
using testsupport::LabLink;
using testsupport::PairingSide;
using State = session::State;
using testsupport::Child;
using testsupport::ChildSpec;
using testsupport::member;

class PairingLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testsupport::labUnavailable()) GTEST_SKIP() << *reason;
    // The helper's VM sits in the lab's agent namespace, the Mac in its gateway namespace.
    lab = std::make_unique<Lab>(testsupport::LabPaths{NA_SOURCE_DIR "/tools/lab/lab.sh", NA_BINARY_DIR "/enet-sim"},
                                std::vector<LabLink>{{"en7", {"10.77.0.2/24"}, "gw7", {"10.77.0.1/24"}}});
    ASSERT_TRUE(lab->up()) << lab->error();
    lab->inAgent([&] {
      relay = std::make_unique<DevRelay>(std::vector<std::string>{});
      PairingSide::Options options{.helperMode = true, .relay = relay->httpOrigin(), .loopback = false};
      helper = std::make_unique<PairingSide>(options);
    });
    lab->inGateway([&] { host = std::make_unique<PairingSide>(PairingSide::Options{.loopback = false}); });
  }
  void TearDown() override {
    if (lab) {
      lab->inGateway([&] { host.reset(); });
      lab->inAgent([&] {
        helper.reset();
        relay.reset();
      });
    }
    lab.reset();
  }

  std::unique_ptr<Lab> lab;
  std::unique_ptr<DevRelay> relay;
  std::unique_ptr<PairingSide> host;
  std::unique_ptr<PairingSide> helper;
};

TEST_F(PairingLab, HostPairsForwardsTheSessionAndSeesTheHelperLeave) {
  auto from = host->mark();
  ASSERT_TRUE(host->execute("START_HELPER_PAIRING").ok());
  auto pairing = host->waitFor(from, [](const State& s) { return s.HelperStatus == "PAIRING"; });
  ASSERT_TRUE(pairing);
  // The code offers the Mac's one private address on the VM network.
  auto invitation = bridgecontrol::parseInvitation(pairing->HelperPairingCode, bridgecontrol::privateIP);
  ASSERT_TRUE(invitation.ok());
  ASSERT_EQ(invitation->invitation.Endpoints.size(), 1u);
  EXPECT_TRUE(invitation->invitation.Endpoints[0].starts_with("10.77.0.1:"));

  from = host->mark();
  ASSERT_TRUE(helper->execute("PAIR_HELPER", pairing->HelperPairingCode).ok());
  ASSERT_TRUE(host->waitFor(from, [](const State& s) { return s.HelperStatus == "CONNECTED"; }));

  // The session runs on the helper, against the relay; the HOST shows it.
  from = host->mark();
  ASSERT_TRUE(host->execute("CREATE_SESSION", "", "c1").ok());
  auto waiting = host->waitFor(from, [](const State& s) { return s.Status == "WAITING" && !s.Code.empty(); });
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->HelperStatus, "CONNECTED");
  EXPECT_EQ(waiting->Role, "HOST");
  EXPECT_EQ(helper->agent().Snapshot().Code, waiting->Code);
  EXPECT_EQ(host->agent().Snapshot().Status, "IDLE");  // the Mac's own agent did nothing

  from = host->mark();
  ASSERT_TRUE(host->execute("END_SESSION", "", "e1").ok());
  ASSERT_TRUE(host->waitFor(from, [](const State& s) { return s.Status == "ENDED"; }));
  EXPECT_EQ(helper->agent().Snapshot().Status, "ENDED");

  // The VM goes away: the HOST says so.
  from = host->mark();
  lab->inAgent([&] { helper.reset(); });
  auto lost = host->waitFor(from, [](const State& s) { return s.HelperStatus == "DISCONNECTED"; }, 10s);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->LastDisconnect, "Windows helper disconnected");
  EXPECT_EQ(host->execute("CREATE_SESSION").message(), "private helper connection unavailable; pair again");
}

TEST_F(PairingLab, ASessionStartedOnTheHelperEndsWithTheLink) {
  ASSERT_TRUE(host->execute("START_HELPER_PAIRING").ok());
  auto from = host->mark();
  ASSERT_TRUE(helper->execute("PAIR_HELPER", host->controller().Snapshot().HelperPairingCode).ok());
  // The helper holds the link before the HOST has taken it in; a command waits for the HOST's word.
  ASSERT_TRUE(host->waitFor(from, [](const State& s) { return s.HelperStatus == "CONNECTED"; }));
  from = host->mark();
  ASSERT_TRUE(host->execute("CREATE_SESSION", "", "c1").ok());
  ASSERT_TRUE(host->waitFor(from, [](const State& s) { return s.Status == "WAITING"; }));
  // The HOST drops the helper: the helper's session ends with the link.
  ASSERT_TRUE(host->execute("UNPAIR_HELPER").ok());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (helper->agent().Snapshot().Status != "ENDED" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(helper->agent().Snapshot().Status, "ENDED");
  EXPECT_TRUE(helper->waitFor(0, [](const State& s) { return s.HelperStatus == "DISCONNECTED"; }));
}

// The agent program itself, as the Mac's parent app runs it: it offers the
// pairing on its private address, a helper pairs with it, and closing its
// standard input ends it promptly and cleanly whether an offer or a link is
// still open. A helper that paired sees its link go.
TEST_F(PairingLab, TheAgentProgramEndsWithAnOfferOrALinkOpen) {
  for (const bool pairs : {false, true}) {
    SCOPED_TRACE(pairs ? "a link open" : "an offer open");
    std::unique_ptr<Child> agent;
    lab->inGateway([&] {
      ChildSpec spec;
      spec.program = NA_AGENT_BINARY;
      spec.args = {"-role", "HOST", "-relay", "https://127.0.0.1:9"};
      agent = std::make_unique<Child>(std::move(spec));
    });
    ASSERT_TRUE(agent->writeLine(R"({"id":"p","type":"START_HELPER_PAIRING"})"));
    auto pairing = agent->waitForEvent(
        [](const boost::json::object& ev) { return member(ev, {"state", "helperStatus"}) == "PAIRING"; }, 20s);
    ASSERT_TRUE(pairing) << agent->transcriptText();
    auto result = agent->waitForEvent(testsupport::isResult("p"), 20s);
    ASSERT_TRUE(result) << agent->transcriptText();
    EXPECT_EQ(member(*result, {"error"}), "");
    const std::string code = member(*pairing, {"state", "helperPairingCode"}).value_or("");
    auto invitation = bridgecontrol::parseInvitation(code, bridgecontrol::privateIP);
    ASSERT_TRUE(invitation.ok()) << code;
    ASSERT_EQ(invitation->invitation.Endpoints.size(), 1u);
    EXPECT_TRUE(invitation->invitation.Endpoints[0].starts_with("10.77.0.1:"));

    auto helperFrom = helper->mark();
    if (pairs) {
      ASSERT_TRUE(helper->execute("PAIR_HELPER", code).ok());
      auto connected = agent->waitForEvent(
          [](const boost::json::object& ev) { return member(ev, {"state", "helperStatus"}) == "CONNECTED"; }, 20s);
      ASSERT_TRUE(connected) << agent->transcriptText();
      EXPECT_EQ(member(*connected, {"state", "helperPairingCode"}), "");
      helperFrom = helper->mark();
    }

    const auto closed = std::chrono::steady_clock::now();
    agent->closeStdin();
    auto exit = agent->waitExit(20s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe() << agent->transcriptText();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s) << "the agent lingered after its input closed";
    if (pairs) {
      EXPECT_TRUE(helper->waitFor(helperFrom, [](const State& s) { return s.HelperStatus == "DISCONNECTED"; }, 10s));
    } else {
      // The offer went with the program: its listener is gone.
      EXPECT_FALSE(helper->execute("PAIR_HELPER", code).ok());
    }
  }
}

}  // namespace
