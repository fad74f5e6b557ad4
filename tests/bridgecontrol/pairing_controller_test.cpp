// Two bridge controllers pairing on loopback: which state the HOST shows,
// how session commands travel to the helper and back, and what the HOST
// does when the helper goes quiet, misbehaves or leaves.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

#include "pairing_side.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PairingSide;
using State = session::State;

// Plays whole pairings between bridge controllers, each held by a PairingSide with its own agent.
// Commands go in through execute, and the emitted states are kept in a list that waitFor searches
// from a position taken with mark. The mark has to be taken before the step that causes the state,
// or a quick state would lie in front of it and be missed. The first tests join two real
// controllers; later ones put ScriptedHelper at the far end, which sends just what the test tells
// it to.
bool helperStatus(const State& s, std::string_view status) { return s.HelperStatus == status; }

// HOST offers, the helper pairs with the code; both are connected.
struct Paired {
  explicit Paired(PairingSide::Options hostOptions = {}, PairingSide::Options helperOptions = {.helperMode = true})
      : host(hostOptions), helper(helperOptions) {}

  // Opens an offer on the HOST; its code.
  std::string offer() {
    const auto from = host.mark();
    EXPECT_TRUE(host.execute("START_HELPER_PAIRING").ok());
    auto pairing = host.waitFor(from, [](const State& s) { return helperStatus(s, "PAIRING"); });
    EXPECT_TRUE(pairing);
    // An offer that did not show up gives an empty code, which the prefix check in pair() then
    // stops on.
    return pairing ? pairing->HelperPairingCode : "";
  }

  void pair() {
    const std::string code = offer();
    ASSERT_TRUE(code.starts_with("VTH1."));
    const auto from = host.mark();
    auto st = helper.execute("PAIR_HELPER", code);
    ASSERT_TRUE(st.ok()) << st.message();
    // The HOST shows the helper's own state (a HOST agent), marked connected.
    ASSERT_TRUE(host.waitFor(from, [](const State& s) { return helperStatus(s, "CONNECTED") && s.Role == "HOST"; }));
    // The helper side needs no waiting: PAIR_HELPER returns once the pairing is done, and its
    // state is in place by then.
    EXPECT_EQ(helper.controller().Snapshot().HelperStatus, "CONNECTED");
  }

  PairingSide host;
  PairingSide helper;
};

TEST(PairingController, PairsAndShowsTheHelpersState) {
  Paired p;
  p.pair();
  EXPECT_TRUE(p.host.controller().Snapshot().HelperPairingCode.empty());

  // The HOST's own state changes are not shown while a helper is paired.
  const auto from = p.host.mark();
  // Goes to the HOST's agent directly. Sent through the controller, the command would be forwarded
  // to the helper and leave this agent alone.
  ASSERT_TRUE(p.host.agent().Execute(p.host.root(), session::Command{"x", "END_SESSION", ""}).ok());
  EXPECT_EQ(p.host.agent().Snapshot().Status, "ENDED");
  // ...but the helper's are: its session ends too when told so.
  auto st = p.host.execute("END_SESSION");
  ASSERT_TRUE(st.ok()) << st.message();
  // The search starts before the HOST's own session ended, so a state that slipped through from
  // there would be found first. The checks below tell the two apart by the connected mark.
  auto ended = p.host.waitFor(from, [](const State& s) { return s.Status == "ENDED"; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->HelperStatus, "CONNECTED");
  EXPECT_EQ(ended->LastDisconnect, "Session ended locally");  // the helper's
}

TEST(PairingController, SessionCommandsAreForwardedOthersRefused) {
  Paired p;
  p.pair();
  // The HOST's controller refuses these two by name. A command that did travel and failed on the
  // helper has a different text, as the next check shows.
  EXPECT_EQ(p.host.execute("JOIN_SESSION", "ABC-123").message(), "unsupported helper command");
  EXPECT_EQ(p.host.execute("RETRY_DISCOVERY").message(), "unsupported helper command");
  // The helper's relay refuses at once: its CREATE_SESSION fails there.
  EXPECT_EQ(p.host.execute("CREATE_SESSION", "", "41").message(), "helper could not complete the request");
  // The CREATE_SESSION that failed did not cost the link: the next command still gets through and
  // succeeds.
  EXPECT_TRUE(p.host.execute("END_SESSION", "", "42").ok());
  // A command the helper receives directly is refused.
  EXPECT_EQ(p.helper.execute("CREATE_SESSION").message(), "control the session from the paired Mac Host");
  // While paired, the helper turns down a new code before looking at it; this one would not pair
  // in any case.
  EXPECT_EQ(p.helper.execute("PAIR_HELPER", "VTH1.x").message(), "disconnect the helper first");
  // An empty message means success, so this expects the new offer to be accepted while the old
  // pairing still stands.
  EXPECT_EQ(p.host.execute("START_HELPER_PAIRING").message().empty(), true);  // a new offer replaces the pairing
}

TEST(PairingController, ALostHelperShowsDisconnected) {
  Paired p;
  p.pair();
  const auto from = p.host.mark();
  ASSERT_TRUE(p.helper.execute("UNPAIR_HELPER").ok());
  auto lost = p.host.waitFor(from, [](const State& s) { return helperStatus(s, "DISCONNECTED"); });
  ASSERT_TRUE(lost);
  // The helper is gone and sends no last state, so the HOST makes up this one itself: session
  // ended, bridge and discovery down, telemetry back to idle.
  EXPECT_EQ(lost->Status, "ENDED");
  EXPECT_EQ(lost->LastDisconnect, "Windows helper disconnected");
  EXPECT_EQ(lost->Stats.LastReason, "LINK_LOST");
  EXPECT_EQ(lost->DiscoveryStatus, "DISCONNECTED");
  EXPECT_EQ(lost->BridgeStatus, "INACTIVE");
  EXPECT_FALSE(lost->PeerConnected);
  EXPECT_TRUE(lost->HelperPairingCode.empty());
  EXPECT_EQ(lost->Telemetry, telemetry::Empty("IDLE"));
  // After losing its helper the HOST does not fall back to its own agent. Session commands are
  // refused until it unpairs or makes a new pairing.
  EXPECT_EQ(p.host.execute("CREATE_SESSION").message(), "private helper connection unavailable; pair again");
  EXPECT_TRUE(p.helper.controller().Snapshot().HelperStatus.empty());

  // Unpairing on the HOST shows its own state again, and its changes.
  ASSERT_TRUE(p.host.execute("UNPAIR_HELPER").ok());
  EXPECT_TRUE(p.host.controller().Snapshot().HelperStatus.empty());
  const auto later = p.host.mark();
  ASSERT_TRUE(p.host.execute("END_SESSION").ok());
  EXPECT_TRUE(p.host.waitFor(later, [](const State& s) { return s.LastDisconnect == "Session ended locally"; }));
}

TEST(PairingController, AThrowOnTheWayOutOfALinkDoesNotHoldUpTheNextStop) {
  // Emitting the HOST's "DISCONNECTED" state throws, once, as the link ends.
  auto threw = std::make_shared<std::promise<void>>();
  // Shared pointers, because the options are copied into the fixture and a promise cannot be
  // copied.
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  PairingSide::Options hostOptions;
  hostOptions.beforeEmit = [threw, thrown](const State& s) {
    // exchange lets just one matching state throw, and it also protects the promise, since
    // set_value would throw by itself the second time.
    if (!helperStatus(s, "DISCONNECTED") || thrown->exchange(true)) return;
    threw->set_value();
    throw std::runtime_error("emit failed");
  };
  Paired p(hostOptions);
  p.pair();
  ASSERT_TRUE(p.helper.execute("UNPAIR_HELPER").ok());
  // Waits until the exception has really been thrown; unpairing earlier might stop the link before
  // it came to that point.
  ASSERT_EQ(threw->get_future().wait_for(10s), std::future_status::ready);

  // Unpairing stops the ended link: it waits for the link's exit steps.
  auto unpaired = p.host.executeWithin(10s, "UNPAIR_HELPER");
  ASSERT_TRUE(unpaired) << "UNPAIR_HELPER still waits for the ended link";
  EXPECT_TRUE(unpaired->ok()) << unpaired->message();
  EXPECT_TRUE(p.host.controller().Snapshot().HelperStatus.empty());
}

TEST(PairingController, AnOfferNobodyTakesTurnsDisconnected) {
  PairingSide::Options quick;
  quick.timings.pairing.lifetime = 300ms;
  PairingSide host(quick);
  const auto from = host.mark();
  ASSERT_TRUE(host.execute("START_HELPER_PAIRING").ok());
  auto gone = host.waitFor(from, [](const State& s) { return helperStatus(s, "DISCONNECTED"); });
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->HelperPairingCode.empty());
  // An offer that ran out leaves the HOST in the same position as a lost helper: it is still set
  // on one and refuses session commands.
  EXPECT_EQ(host.execute("CREATE_SESSION").message(), "private helper connection unavailable; pair again");
}

TEST(PairingController, ASecondOfferReplacesTheFirstWhoseEndPublishesNothing) {
  PairingSide::Options quick;
  quick.timings.pairing.lifetime = 400ms;
  PairingSide host(quick);
  ASSERT_TRUE(host.execute("START_HELPER_PAIRING").ok());
  const std::string first = host.controller().Snapshot().HelperPairingCode;
  const auto from = host.mark();
  ASSERT_TRUE(host.execute("START_HELPER_PAIRING").ok());
  // The second offer is made at once, well within the 400 ms of the first, so the first is
  // replaced and does not run out.
  const std::string second = host.controller().Snapshot().HelperPairingCode;
  EXPECT_NE(first, second);
  // Only the second offer's end is published, once.
  ASSERT_TRUE(host.waitFor(from, [](const State& s) { return helperStatus(s, "DISCONNECTED"); }));
  // Leaves time for a second "DISCONNECTED" to come in. The first offer began earlier, so its own
  // end would be due before the second's and would be counted here.
  std::this_thread::sleep_for(300ms);
  auto states = host.states();
  int disconnected = 0;
  // The comparison adds 1 for each match, and states before the mark are left out.
  for (std::size_t i = from; i < states.size(); ++i) disconnected += helperStatus(states[i], "DISCONNECTED");
  EXPECT_EQ(disconnected, 1);
  // The first code no longer pairs.
  PairingSide helper({.helperMode = true});
  EXPECT_EQ(helper.execute("PAIR_HELPER", first).message(), "private helper connection unavailable; pair again");
}

TEST(PairingController, BadCodesNeverPair) {
  PairingSide helper({.helperMode = true});
  // From the empty text to codes with the right prefix, each one has to fail with the same
  // message, so the caller does not learn which step refused it.
  for (const char* code : {"", "VTH1.", "VTH1.e30", "hello", "VTH1.eyJ2ZXJzaW9uIjoxfQ"}) {
    EXPECT_EQ(helper.execute("PAIR_HELPER", code).message(), "private helper connection unavailable; pair again")
        << code;
  }
  // Each attempt ends the local session first; no pairing is ever shown.
  for (const auto& s : helper.states()) EXPECT_TRUE(s.HelperStatus.empty());
}

// A helper played by the test over a real link: it pairs with the code and
// then does what the test says.
struct ScriptedHelper {
  explicit ScriptedHelper(const std::string& code) {
    // When the dial fails `link` stays null, so a test has to check it before using it.
    auto got = await(bridgecontrol::dialHelper(loop.root(), code, testsupport::loopbackOrPrivate));
    if (got.ok()) link = *got;
  }

  template <class T>
  T await(boost::asio::awaitable<T> op) {
    return testsupport::awaitOn(loop.io(), std::move(op));
  }

  // The next frame from the HOST that is not a heartbeat.
  core::Result<bridgecontrol::Frame> next() {
    // The link is a parameter and not a capture, so it lives in the coroutine's frame for as long
    // as the reading goes on.
    auto read =
        [](std::shared_ptr<bridgecontrol::Link> l) -> boost::asio::awaitable<core::Result<bridgecontrol::Frame>> {
      for (;;) {
        auto f = co_await l->read();
        // A failed read is returned as well; otherwise the loop would go on reading a link that
        // has ended.
        if (!f || f->Type != "HEARTBEAT") co_return f;
      }
    };
    return await(read(link));
  }

  PairingSide loop{{.helperMode = true}};  // only its io thread is used
  std::shared_ptr<bridgecontrol::Link> link;
};

// A HOST paired with a scripted helper.
struct ScriptedPair {
  explicit ScriptedPair(PairingSide::Options hostOptions = {}) : host(hostOptions) {
    EXPECT_TRUE(host.execute("START_HELPER_PAIRING").ok());
    // The code exists only once the offer is open, which is why the helper is an optional filled
    // in here.
    helper.emplace(host.controller().Snapshot().HelperPairingCode);
    // The search starts at 0 because the HOST may have shown "CONNECTED" before the dial returned.
    // If the dial failed, there is no wait at all.
    connected = helper->link && host.waitFor(0, [](const State& s) { return helperStatus(s, "CONNECTED"); });
  }

  PairingSide host;
  std::optional<ScriptedHelper> helper;
  bool connected = false;
};

TEST(PairingController, AHelperThatDoesNotAnswerIsDropped) {
  PairingSide::Options quick;
  // Shortens the time the HOST waits for a result, which is 10 s otherwise.
  quick.timings.commandWait = 300ms;
  PairingSide host(quick);
  ASSERT_TRUE(host.execute("START_HELPER_PAIRING").ok());
  ScriptedHelper helper(host.controller().Snapshot().HelperPairingCode);
  ASSERT_TRUE(helper.link);
  ASSERT_TRUE(host.waitFor(0, [](const State& s) { return helperStatus(s, "CONNECTED"); }));
  const auto from = host.mark();
  // The scripted helper is connected but does not read or answer, so the wait runs out. The text
  // is the one for a lost connection, unlike a link that ends while a command waits, which gives
  // "helper could not complete the request".
  EXPECT_EQ(host.execute("CREATE_SESSION", "", "9").message(), "private helper connection unavailable; pair again");
  auto lost = host.waitFor(from, [](const State& s) { return helperStatus(s, "DISCONNECTED"); });
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->LastDisconnect, "Windows helper disconnected");
}

TEST(PairingController, FramesThatBreakTheRulesEndTheLink) {
  // All four are well-formed and can be sent. The last three break the rules for any frame the
  // HOST receives, while the first is wrong only because no command is waiting for it.
  const std::vector<std::pair<const char*, bridgecontrol::Frame>> cases = {
      {"result while nothing waits", {.Type = "RESULT", .ID = "1"}},
      {"a CLIENT's state", {.Type = "STATE", .State = {R"({"role":"CLIENT"})"}}},
      {"a heartbeat with an id", {.Type = "HEARTBEAT", .ID = "1"}},
      {"a command", {.Type = "COMMAND", .ID = "1", .Command = "END_SESSION"}},
  };
  for (const auto& [name, frame] : cases) {
    PairingSide host({});
    ASSERT_TRUE(host.execute("START_HELPER_PAIRING").ok());
    ScriptedHelper helper(host.controller().Snapshot().HelperPairingCode);
    ASSERT_TRUE(helper.link) << name;
    ASSERT_TRUE(host.waitFor(0, [](const State& s) { return helperStatus(s, "CONNECTED"); })) << name;
    const auto from = host.mark();
    // A successful send only means that the frame was written; the HOST's verdict shows in the
    // state awaited next.
    ASSERT_TRUE(helper.await(helper.link->send(frame)).ok()) << name;
    EXPECT_TRUE(host.waitFor(from, [](const State& s) { return helperStatus(s, "DISCONNECTED"); }, 5s)) << name;
  }
}

TEST(PairingController, AWaitingCommandGetsItsOwnResultOrLearnsAtOnceThatTheLinkEnded) {
  struct Case {
    const char* name;
    std::vector<bridgecontrol::Frame> replies;  // none: the helper drops the link instead
    const char* error;                          // "" for success
  };
  const char* const couldNot = "helper could not complete the request";
  // A result with a foreign id ends the wait at once and the link with it. In the third row the
  // right answer follows directly, but comes too late to save the command.
  const std::vector<Case> cases = {
      {"its own result", {{.Type = "RESULT", .ID = "9"}}, ""},
      {"a result for another id", {{.Type = "RESULT", .ID = "8"}}, couldNot},
      {"another id, then its own", {{.Type = "RESULT", .ID = "8"}, {.Type = "RESULT", .ID = "9"}}, couldNot},
      {"the link ends", {}, couldNot},
  };
  for (const auto& c : cases) {
    ScriptedPair p;
    ASSERT_TRUE(p.connected) << c.name;
    const auto from = p.host.mark();
    // execute blocks until the command is settled, so it runs on a thread of its own while this
    // one plays the helper.
    auto outcome = std::async(std::launch::async, [&] { return p.host.execute("CREATE_SESSION", "", "9"); });
    // Waits for the command itself, so a reply cannot overtake it and arrive while nothing is
    // waiting.
    auto command = p.helper->next();
    ASSERT_TRUE(command.ok()) << c.name;
    EXPECT_EQ(command->ID, "9") << c.name;
    if (c.replies.empty()) p.helper->link->close();
    // The outcome is ignored on purpose: after a foreign id the HOST may have closed the link
    // already, and the second send may then fail.
    for (const auto& reply : c.replies) (void)p.helper->await(p.helper->link->send(reply));
    // Well before the 10 s that a silent helper is given.
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready) << c.name << ": still waiting";
    EXPECT_EQ(outcome.get().message(), c.error) << c.name;
    if (*c.error == '\0') {
      EXPECT_EQ(p.host.controller().Snapshot().HelperStatus, "CONNECTED") << c.name;
    } else {
      EXPECT_TRUE(p.host.waitFor(
          from, [](const State& s) { return helperStatus(s, "DISCONNECTED"); }, 5s))
          << c.name;
    }
  }
}

TEST(PairingController, PairingAgainWaitsForTheShownSessionToEnd) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"CONNECTING", true}, {"WAITING", true}, {"CONNECTED", true}, {"RECONNECTING", true},
      {"IDLE", false},      {"ENDED", false},  {"ERROR", false},
  };
  for (const auto& c : cases) {
    const std::string& status = c.first;  // a plain reference: lambdas below capture it
    const bool active = c.second;
    ScriptedPair p;
    ASSERT_TRUE(p.connected) << status;
    // The helper reports a session in `status`; the HOST shows it.
    State shown = p.helper->loop.agent().Snapshot();
    shown.Status = status;
    const auto from = p.host.mark();
    const bridgecontrol::Frame report{.Type = "STATE", .State = {*core::json::encode(shown)}};
    ASSERT_TRUE(p.helper->await(p.helper->link->send(report)).ok()) << status;
    // The new offer is judged by the session the HOST shows, so the reported status has to have
    // arrived before the command is given.
    ASSERT_TRUE(p.host.waitFor(
        from, [&](const State& s) { return s.Status == status && helperStatus(s, "CONNECTED"); }, 5s))
        << status;

    const auto st = p.host.execute("START_HELPER_PAIRING");
    if (active) {
      EXPECT_EQ(st.message(), "end the current session before pairing") << status;
      EXPECT_EQ(p.host.controller().Snapshot().HelperStatus, "CONNECTED") << status;  // the pairing stands
    } else {
      EXPECT_TRUE(st.ok()) << status << ": " << st.message();
      // With no session under way, the new offer takes the place of a connection that still
      // worked.
      EXPECT_EQ(p.host.controller().Snapshot().HelperStatus, "PAIRING") << status;
    }
  }
}

TEST(PairingController, AFloodOfFramesEndsTheLink) {
  PairingSide host({});
  ASSERT_TRUE(host.execute("START_HELPER_PAIRING").ok());
  ScriptedHelper helper(host.controller().Snapshot().HelperPairingCode);
  ASSERT_TRUE(helper.link);
  ASSERT_TRUE(host.waitFor(0, [](const State& s) { return helperStatus(s, "CONNECTED"); }));
  const auto from = host.mark();
  auto flood = [](std::shared_ptr<bridgecontrol::Link> l) -> boost::asio::awaitable<int> {
    int sent = 0;
    const bridgecontrol::Frame beat{.Type = "HEARTBEAT"};
    // 150 is well over the 100 frames that a window allows. Each heartbeat is valid by itself, so
    // only their number can end the link.
    for (; sent < 150; ++sent) {
      // The HOST may drop the link in the middle of the flood, so a failed send ends the loop
      // early.
      if (!co_await l->send(beat)) break;
    }
    co_return sent;
  };
  // Makes sure that the limit was really passed: with 100 or fewer sent, a lost link would have
  // had some other cause.
  EXPECT_GT(helper.await(flood(helper.link)), 100);
  EXPECT_TRUE(host.waitFor(from, [](const State& s) { return helperStatus(s, "DISCONNECTED"); }, 5s));
}

TEST(PairingController, TheHelpersLinkEndsWithItsLifetime) {
  PairingSide::Options quick;
  // Only the HOST gets the short lifetime. Nothing else goes wrong on this link, so its end has to
  // come from the HOST's side.
  quick.timings.linkLifetime = 500ms;
  Paired p(quick, {.helperMode = true});
  p.pair();
  // The position is taken after pairing, so the "DISCONNECTED" that is found belongs to this link.
  const auto from = p.host.mark();
  EXPECT_TRUE(p.host.waitFor(from, [](const State& s) { return helperStatus(s, "DISCONNECTED"); }, 5s));
}

}  // namespace
