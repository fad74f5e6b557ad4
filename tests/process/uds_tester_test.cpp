// build/uds-tester against the gateway simulator on 127.0.0.1: the answer it
// accepts, and each way a gateway can misbehave (negative and pending answers,
// alive checks, wrong addresses, garbage, resets, stalls, silence), with the
// exit status and the line it ends on.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "config.h"
#include "enetsim/harness.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using enetsimtest::Sim;
using testsupport::Child;
using testsupport::ChildSpec;

constexpr auto Wait = 20s;  // only reached when something is wrong
const std::string Tester = NA_BINARY_DIR "/uds-tester";
const std::string Vin = "WBA00000000000001";  // the simulator's default VIN
// The default gateway ECU, with the faults of a case added.
std::string gatewayEcu(const std::string& faults) {
  // Writes the VIN as hex, high half of each byte first: 'W' is 0x57 and gives "57", so the text
  // starts with 574241 for "WBA". The 17 characters become 34 digits.
  std::string vinHex;
  for (unsigned char ch : Vin) vinHex += "0123456789ABCDEF"[ch >> 4], vinHex += "0123456789ABCDEF"[ch & 15];
  // `faults` is inserted without quotes, so it must be a complete JSON value such as {"pending":
  // 3}.
  return R"({"ecus": [{"address": "0x10", "dids": {"F190": ")" + vinHex + R"("}, "faults": )" + faults + "}]}";
}

// `exit` stays -1 when no status arrives in time or the status carries no code. No case expects
// -1, so such a run fails its check instead of passing for a success.
struct TesterRun {
  int exit = -1;
  std::string out;
  std::string err;
};

TesterRun runTester(std::vector<std::string> args) {
  ChildSpec spec;
  spec.program = Tester;
  spec.args = std::move(args);
  Child child(std::move(spec));
  child.closeStdin();
  TesterRun r;
  auto lines = child.readAllLines(Wait);
  // The reader hands back lines without their ends. Each gets its "\n" again, which is why the
  // expected last lines below are written with one.
  for (const auto& l : lines.value_or(std::vector<std::string>{})) r.out += l + "\n";
  r.err = child.readStderr(Wait);
  auto status = child.waitExit(Wait);
  if (status && status->code) r.exit = *status->code;
  return r;
}

// A simulator with `config` (a JSON configuration; empty: the default car).
std::unique_ptr<Sim> simulator(const std::string& config) {
  enetsim::Options options = enetsimtest::loopbackOptions();
  // Turns off the simulator's other services. The tests connect to ports().hsfzDiag, which stays
  // as loopbackOptions() set it.
  options.doip = options.hsfz = options.doipDiag = options.terminal15 = false;
  if (!config.empty()) {
    auto gateway = enetsim::parseConfig(config, options.vehicle);
    EXPECT_TRUE(gateway.ok()) << gateway.error().message();
    // A configuration that does not parse is recorded as a failure above, and the simulator still
    // starts with the default car, so the caller has an object to work with.
    if (gateway.ok()) options.gateway = *gateway;
  }
  return std::make_unique<Sim>(options);
}

TEST(UdsTester, ReadsTheVinAndOnlyAcceptsTheRightAnswer) {
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> args;
    int exit;
    std::string lastLine;  // the line the run ends on
  };
  const std::string vinLine = "VIN " + Vin + "\n";
  // The garbage case shows how a header is read: FF FF FF FF is the length, 4294967295, far over
  // the 4096 allowed, so the tester stops before waiting for a body. In the stalled case five of
  // the header's six bytes arrive, and the message lists exactly those.
  const std::vector<Case> cases = {
      {"plain", "", {"-expect-vin", Vin}, 0, "closed\n"},
      {"blanks in the request", "", {"22", "F1", "90"}, 0, "closed\n"},
      {"another VIN", "", {"-expect-vin", "WBA00000000000009"}, 1,
       "FAILED: the VIN is " + Vin + ", not WBA00000000000009\n"},
      {"pending answers first", gatewayEcu(R"({"pending": 3, "intervalMs": 20})"), {"-expect-vin", Vin}, 0,
       "closed\n"},
      {"alive check before the answer", R"({"aliveCheck": true})", {"-expect-vin", Vin}, 0, "closed\n"},
      {"short acknowledgement", R"({"ackEchoBytes": 1})", {"-expect-vin", Vin}, 0, "closed\n"},
      {"unknown DID", "", {"22F199"}, 1, "FAILED: negative response 7F 22 31 (request out of range)\n"},
      {"negative answer", gatewayEcu(R"({"negative": "0x22"})"), {}, 1,
       "FAILED: negative response 7F 22 22 (conditions not correct)\n"},
      {"no ECU at the target", "", {"-target", "33"}, 1, "FAILED: the gateway refused the request with 0x0043\n"},
      {"answer from another ECU", gatewayEcu(R"({"wrongSource": "0x13"})"), {}, 1,
       "FAILED: the answer is addressed 0x13 -> 0xF4, not 0x10 -> 0xF4\n"},
      {"ECU silent", gatewayEcu(R"({"silent": true})"), {"-timeout", "300ms"}, 1,
       "FAILED: no frame arrived in time\n"},
      {"garbage", R"({"connectionFaults": {"hsfz": {"kind": "garbage"}}})", {}, 1,
       "FAILED: a frame header announces 4294967295 bytes, more than 4096 (FF FF FF FF FF FF)\n"},
      {"stalled frame", R"({"connectionFaults": {"hsfz": {"kind": "stall", "after": 0}}})",
       {"-timeout", "300ms"}, 1, "FAILED: a frame stopped arriving in the middle (00 00 00 05 00)\n"},
      {"reset", R"({"connectionFaults": {"hsfz": {"kind": "close"}}})", {}, 1,
       "FAILED: read: Connection reset by peer\n"},
      {"gateway silent", R"({"connectionFaults": {"hsfz": {"kind": "silent"}}})", {"-timeout", "300ms"}, 1,
       "FAILED: no frame arrived in time\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = simulator(c.config);
    ASSERT_TRUE(sim->started()) << sim->failure();
    // Port 0 is not usable here, so the simulator must have started before its real port is asked
    // for. The case's own arguments follow the port.
    std::vector<std::string> args = {"-port", std::to_string(sim->ports().hsfzDiag)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TesterRun r = runTester(args);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Compares the end of the output and not all of it, since the frames printed before the last
    // line differ from case to case.
    EXPECT_TRUE(r.out.ends_with(c.lastLine)) << r.out;
    // A VIN line is expected just from the successful runs that asked for the VIN. The case with
    // blanks in its request also ends in 0 but is left out by the option check.
    if (c.exit == 0 && c.args.size() >= 2 && c.args[0] == "-expect-vin") {
      EXPECT_NE(r.out.find(vinLine), std::string::npos) << r.out;
    }
  }
}

TEST(UdsTester, FramesOnTheWireAreTheProtocolsOwn) {
  // The request, the acknowledgement and the answer in hex, and the alive
  // check answered with 0x00 and the tester address, as the gateway saw it.
  auto sim = simulator(R"({"aliveCheck": true})");
  ASSERT_TRUE(sim->started()) << sim->failure();
  // F5 replaces the tester address F4 seen in the other runs, so a frame built from the default
  // instead of the option would not match.
  const TesterRun r = runTester({"-port", std::to_string(sim->ports().hsfzDiag), "-source", "F5"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  // The first four bytes count what follows the six-byte header. The request has 5: F5 10 22 F1
  // 90. The answer has 0x16, or 22: two addresses, 62 F1 90 and the 17 characters of the VIN. The
  // alive check has no body, and its response has 2 bytes, 00 F5.
  for (std::string_view want : {
           "-> 00 00 00 05 00 01 F5 10 22 F1 90\n",
           "<- 00 00 00 05 00 02 F5 10 22 F1 90\n",
           "<- 00 00 00 00 00 12\n",
           "-> 00 00 00 02 00 13 00 F5\n",
           "<- 00 00 00 16 00 01 10 F5 62 F1 90 57 42 41 30 30 30 30 30 30 30 30 30 30 30 30 30 31\n",
       }) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "in\n" << r.out;
  }
  // The tester's own printout is not proof that the bytes arrived, so the response is looked up
  // among the simulator's events too.
  auto answered = sim->events().waitFor([](const boost::json::object& ev) {
    return enetsimtest::text(ev, "event") == "received" && enetsimtest::text(ev, "kind") == "aliveCheckResponse";
  });
  ASSERT_TRUE(answered);
  EXPECT_EQ(enetsimtest::number(*answered, "source"), 0xF5);
}

TEST(UdsTester, HoldKeepsTheConnectionOpenAfterTheAnswer) {
  auto sim = simulator("");
  ASSERT_TRUE(sim->started()) << sim->failure();
  // Taken before the process starts, so the span checked at the end covers the whole run, which
  // cannot be shorter than the hold.
  const auto start = std::chrono::steady_clock::now();
  const TesterRun r = runTester({"-port", std::to_string(sim->ports().hsfzDiag), "-hold", "500ms"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  auto ended = sim->events().waitFor(
      [](const boost::json::object& ev) { return enetsimtest::text(ev, "event") == "disconnected"; });
  ASSERT_TRUE(ended);
  // The tester closes the connection when the hold is over; the simulator did not end it.
  EXPECT_EQ(enetsimtest::text(*ended, "reason"), "peer closed");
  // The answer went out before the disconnect just waited for, so this relies on waitFor() also
  // looking through events already recorded.
  auto answered = sim->events().waitFor([](const boost::json::object& ev) {
    return enetsimtest::text(ev, "event") == "sent" && enetsimtest::text(ev, "kind") == "positive";
  });
  ASSERT_TRUE(answered);
  // The connection ended at least the hold after the answer went out.
  EXPECT_GE(enetsimtest::number(*ended, "ms") - enetsimtest::number(*answered, "ms"), 500);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(UdsTester, ConnectFailuresAndBadOptions) {
  // Nothing listens on this port in the test's own network namespace.
  const TesterRun refused = runTester({"-port", "9", "-timeout", "2s"});
  EXPECT_EQ(refused.exit, 1) << refused.out << refused.err;
  EXPECT_EQ(refused.out, "FAILED: connect 127.0.0.1:9: Connection refused\n");

  // All of these must be refused before anything is connected: numbers out of range, equal source
  // and target, "5" without a unit, a host name in place of an address, a VIN that is too short,
  // -expect-vin together with a different request, half a byte, a digit that is not hex, a missing
  // value and an unknown option.
  const std::vector<std::vector<std::string>> bad = {
      {"-port", "0"},          {"-port", "65536"},     {"-target", "00"},          {"-source", "F4", "-target", "F4"},
      {"-timeout", "0s"},      {"-timeout", "5"},      {"-hold", "601s"},          {"-host", "localhost"},
      {"-expect-vin", "WBA"},  {"-expect-vin", Vin, "22F191"}, {"2"},          {"22 F1 9G"},
      {"-port"},               {"-nope", "1"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args.front());
    const TesterRun r = runTester(args);
    EXPECT_EQ(r.exit, 2) << r.out << r.err;
    // Usage and message belong on stderr. An empty stdout also shows that no frame and no FAILED
    // line was printed.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage of uds-tester:"), std::string::npos) << r.err;
  }
}

}  // namespace
