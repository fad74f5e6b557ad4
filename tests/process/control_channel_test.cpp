// The control channel of the real agent binary, driven over pipes: start-up
// and its failures, the option forms, the line protocol and its limits, the
// events and their encoding, the commands this build answers, and behaviour on
// hostile input and on a closed standard output.
//
// Every agent here is given a relay on 127.0.0.1 port 9: none of these tests
// starts a session, and if one ever did, nothing would leave the machine.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ChildSpec;
using testsupport::ExitStatus;
using testsupport::member;
using testsupport::parseEvent;

// Only reached when something is wrong; generous for sanitizer builds.
constexpr auto Wait = 20s;
const std::string Relay = "https://127.0.0.1:9";

std::vector<std::string> agentArgs(const std::string& role) { return {"-role", role, "-relay", Relay}; }

std::unique_ptr<Child> startAgent(std::vector<std::string> args) {
  ChildSpec spec;
  spec.program = NA_AGENT_BINARY;
  spec.args = std::move(args);
  return std::make_unique<Child>(std::move(spec));
}

// Everything one run of the agent produced.
struct AgentRun {
  std::optional<ExitStatus> exit;
  std::vector<std::string> out;  // complete stdout lines
  std::string unterminated;      // stdout bytes after the last "\n"
  std::string err;
};

// Starts the agent, writes `input`, closes stdin and collects everything until it exits.
AgentRun runAgent(std::vector<std::string> args, std::string_view input) {
  auto agent = startAgent(std::move(args));
  // The agent may stop reading early (an over-long line): a refused write is
  // then expected, and what the agent did is judged by its output.
  (void)agent->write(input, Wait);
  agent->closeStdin();
  AgentRun run;
  run.out = agent->readAllLines(Wait).value_or(std::vector<std::string>{});
  run.unterminated = agent->unterminatedStdout();
  run.err = agent->readStderr(Wait);
  run.exit = agent->waitExit(Wait);
  return run;
}

std::string describe(const AgentRun& run) {
  std::string text = "exit: " + (run.exit ? run.exit->describe() : std::string("none")) + "\nstdout:\n";
  for (const auto& l : run.out) text += "  " + l + "\n";
  if (!run.unterminated.empty()) text += "  (unterminated) " + run.unterminated + "\n";
  text += "stderr:\n" + run.err;
  return text;
}

bool exitedWith(const AgentRun& run, int code) { return run.exit && run.exit->exitedWith(code); }

// The RESULT events of a run as (id, error), in order.
std::vector<std::pair<std::string, std::string>> results(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& l : lines) {
    auto ev = parseEvent(l);
    if (ev && member(*ev, {"type"}) == "RESULT") {
      out.emplace_back(member(*ev, {"id"}).value_or("<none>"), member(*ev, {"error"}).value_or("<none>"));
    }
  }
  return out;
}

std::string resultLine(std::string_view idJSON, std::string_view error) {
  return std::string(R"({"error":")") + std::string(error) + R"(","id":")" + std::string(idJSON) +
         R"(","type":"RESULT"})";
}

// The first STATE event of a fresh agent in `role`, byte for byte.
std::string idleStateLine(std::string_view role) {
  return std::string(
             R"({"state":{"telemetryReceivedAt":null,"network":null,"relayId":"","relayName":"",)"
             R"("relaySelection":"","helperStatus":"","helperPairingCode":"","activeStreams":0,)"
             R"("diagnosticBytesTx":0,"diagnosticBytesRx":0,"diagnosticDurationMs":0,"streamDisconnectReason":"",)"
             R"("telemetry":{"batteryVoltage":null,"ignition":"UNKNOWN","engineState":"UNKNOWN","rpm":null,)"
             R"("status":"IDLE","measuredAt":null,"source":null},"bridgeStatus":"INACTIVE","vehicle":null,)"
             R"("discoveryStatus":"IDLE","role":")") +
         std::string(role) +
         R"(","status":"IDLE","code":"","peerConnected":false,"rttMs":null,"quality":null,)"
         R"("measuredAt":null,"startedAt":null,"expiresAt":null,"lastDisconnect":"","error":""},"type":"STATE"})";
}

// ---------------------------------------------------------------------------
// Start-up

TEST(ControlChannelStart, EmptyInputWritesExactlyOneIdleStateAndExitsZero) {
  for (std::string role : {"HOST", "CLIENT"}) {
    SCOPED_TRACE(role);
    AgentRun run = runAgent(agentArgs(role), "");
    EXPECT_TRUE(exitedWith(run, 0)) << describe(run);
    ASSERT_EQ(run.out.size(), 1u) << describe(run);
    EXPECT_EQ(run.out[0], idleStateLine(role));
    EXPECT_EQ(run.unterminated, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST(ControlChannelStart, StartupFailuresExitOneWithTheirMessageAndNoEvent) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stderrText;
  };
  const std::string needsHTTPS =
      "Invalid agent configuration: HTTPS is required; development HTTP is loopback-only\n";
  const std::vector<Case> cases = {
      {"role in lower case", {"-role", "host", "-relay", Relay}, "Invalid agent configuration: invalid role\n"},
      {"no role", {"-relay", Relay}, "Invalid agent configuration: invalid role\n"},
      {"no relay", {"-role", "HOST"}, "Invalid agent configuration: relay must be an HTTPS origin\n"},
      {"relay with a path", {"-role", "HOST", "-relay", "https://127.0.0.1:9/api"},
       "Invalid agent configuration: relay must be an HTTPS origin\n"},
      {"http relay off loopback with the switch",
       {"-role", "CLIENT", "-relay", "http://192.168.1.10:8080", "-allow-local-http"}, needsHTTPS},
      {"http relay on loopback without the switch", {"-role", "HOST", "-relay", "http://127.0.0.1:9"}, needsHTTPS},
      {"bridge helper", {"-role", "HOST", "-relay", Relay, "-bridge-helper"},
       "Bridge Helper requires Windows and HOST role\n"},
      // The helper switch is refused before the role and the relay are looked at.
      {"bridge helper before configuration", {"-bridge-helper", "-role", "host"},
       "Bridge Helper requires Windows and HOST role\n"},
      {"experimental telemetry", {"-role", "CLIENT", "-relay", Relay, "-allow-experimental-telemetry"},
       "experimental telemetry requires a developer build (-tags telemetryprobe)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRun run = runAgent(c.args, "");
    EXPECT_TRUE(exitedWith(run, 1)) << describe(run);
    EXPECT_EQ(run.err, c.stderrText);
    EXPECT_TRUE(run.out.empty() && run.unterminated.empty()) << describe(run);
  }
}

TEST(ControlChannelStart, RefusedRelayCatalogExitsOne) {
  AgentRun run = runAgent({"-role", "HOST", "-relay", Relay, "-relay-catalog", "{"}, "");
  EXPECT_TRUE(exitedWith(run, 1)) << describe(run);
  EXPECT_TRUE(run.err.starts_with("Invalid relay catalog: ")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n") && std::count(run.err.begin(), run.err.end(), '\n') == 1) << run.err;
  EXPECT_TRUE(run.out.empty()) << describe(run);
}

// ---------------------------------------------------------------------------
// Options

// Every option with its help text, as the usage text must show them.
const std::vector<std::pair<std::string, std::string>> OptionHelp = {
    {"-role", "HOST or CLIENT"},
    {"-relay", "HTTPS relay origin"},
    {"-relay-catalog", "Trusted regional relays as JSON (optional)"},
    {"-allow-local-http", "Allow HTTP on loopback for development"},
    {"-bridge-helper", "Windows VM Bridge Helper (outbound control connection)"},
    {"-allow-experimental-telemetry", "Allow identity-matched experimental telemetry (developer builds only)"},
};

void expectUsage(const std::string& text) {
  for (const auto& [option, help] : OptionHelp) {
    // "-relay " or "-relay\n", so that "-relay-catalog" does not count for "-relay".
    EXPECT_TRUE(text.find(option + " ") != std::string::npos || text.find(option + "\n") != std::string::npos)
        << option << " missing from:\n" << text;
    EXPECT_NE(text.find(help), std::string::npos) << "help of " << option << " missing from:\n" << text;
  }
}

TEST(ControlChannelOptions, HelpPrintsTheUsageAndExitsZero) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"-help"}, {"-role", "HOST", "-help"}}) {
    SCOPED_TRACE(args.back());
    AgentRun run = runAgent(args, "");
    EXPECT_TRUE(exitedWith(run, 0)) << describe(run);
    EXPECT_TRUE(run.out.empty()) << describe(run);
    expectUsage(run.err);
  }
}

TEST(ControlChannelOptions, UnreadableOptionExitsTwoWithTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"-nope"},
      {"-role", "HOST", "-relay", Relay, "-verbose"},
      {"-role"},                        // a text option without its value
      {"-allow-local-http=maybe"},      // a switch with a value it cannot read
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    AgentRun run = runAgent(args, "");
    EXPECT_TRUE(exitedWith(run, 2)) << describe(run);
    EXPECT_TRUE(run.out.empty()) << describe(run);
    expectUsage(run.err);
  }
}

TEST(ControlChannelOptions, ValueFormsAndTheEndOfParsing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* role;  // the role of the first STATE event, or null when start-up must fail
    const char* stderrText;
  };
  const char* needsHTTPS = "Invalid agent configuration: HTTPS is required; development HTTP is loopback-only\n";
  const std::vector<Case> cases = {
      {"values after =", {"-role=HOST", "-relay=" + Relay}, "HOST", ""},
      {"values as next argument", {"-role", "CLIENT", "-relay", Relay}, "CLIENT", ""},
      {"switch alone", {"-role", "HOST", "-relay", "http://127.0.0.1:9", "-allow-local-http"}, "HOST", ""},
      {"switch =true", {"-role", "HOST", "-relay", "http://localhost:9", "-allow-local-http=true"}, "HOST", ""},
      {"switch =false", {"-role", "HOST", "-relay", "http://127.0.0.1:9", "-allow-local-http=false"}, nullptr,
       needsHTTPS},
      {"later value wins", {"-role", "CLIENT", "-relay", Relay, "-role", "HOST"}, "HOST", ""},
      {"first non-option ends parsing", {"-role", "HOST", "-relay", Relay, "extra", "-bridge-helper"}, "HOST", ""},
      {"non-option before the role", {"-relay", Relay, "extra", "-role", "HOST"}, nullptr,
       "Invalid agent configuration: invalid role\n"},
      // A switch never takes the next argument: "true" is the first non-option.
      {"switch does not take the next argument", {"-allow-local-http", "true", "-role", "HOST", "-relay", Relay},
       nullptr, "Invalid agent configuration: invalid role\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRun run = runAgent(c.args, "");
    EXPECT_EQ(run.err, c.stderrText);
    if (c.role == nullptr) {
      EXPECT_TRUE(exitedWith(run, 1)) << describe(run);
      EXPECT_TRUE(run.out.empty()) << describe(run);
      continue;
    }
    EXPECT_TRUE(exitedWith(run, 0)) << describe(run);
    ASSERT_EQ(run.out.size(), 1u) << describe(run);
    EXPECT_EQ(run.out[0], idleStateLine(c.role));
  }
}

// ---------------------------------------------------------------------------
// Lines

TEST(ControlChannelLines, EachLineGetsOneResultAndTheLoopGoesOn) {
  const std::string id64(64, 'i');
  const std::string id65(65, 'i');
  struct Line {
    std::string text;
    std::string id;     // expected echoed id
    std::string error;  // expected error
  };
  const std::vector<Line> lines = {
      {"", "", "Invalid command"},
      {"   ", "", "Invalid command"},
      {"null", "", "Invalid command"},
      {R"({"id":"1","type":"END_SESSION","extra":true})", "*", "Invalid command"},  // id left open
      {R"({"id":"2","type":"UNPAIR_HELPER"})", "2", ""},
      {R"({"id":"3","type":"CREATE_SESSION","code":"VANT-ABCDEF"})", "3", "Invalid command"},
      {R"({"id":"4","type":"END_SESSION","code":"x"})", "4", "Invalid command"},
      {R"({"id":"","type":"END_SESSION"})", "", "Invalid command"},
      {R"({"id":")" + id64 + R"(","type":"PING"})", id64, "unsupported command"},
      {R"({"id":")" + id65 + R"(","type":"PING"})", id65, "Invalid command"},
      {R"({"id":5,"type":"PING"})", "*", "Invalid command"},
      {R"({"id":"6","id":"6","type":"PING"})", "", "Invalid command"},
      {R"({"id":"7","type":"PING"} {"id":"8","type":"PING"})", "", "Invalid command"},
      {R"([{"id":"9","type":"PING"}])", "", "Invalid command"},
      // The exact name is preferred, case is ignored, the later of two spellings wins.
      {R"({"id":"x","ID":"10","TYPE":"PING"})", "10", "unsupported command"},
      {R"({"\u0069d":"11","type":"PING"})", "11", "unsupported command"},
      // null leaves a member unset: no code here.
      {R"({"id":"12","type":"UNPAIR_HELPER","code":null})", "12", ""},
      {R"(  {"id":"13","type":"FOO"}  )", "13", "unsupported command"},
  };
  std::string input;
  for (const Line& l : lines) input += l.text + "\n";
  AgentRun run = runAgent(agentArgs("HOST"), input);
  EXPECT_TRUE(exitedWith(run, 0)) << describe(run);
  EXPECT_EQ(run.err, "");
  auto got = results(run.out);
  ASSERT_EQ(got.size(), lines.size()) << describe(run);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].text);
    if (lines[i].id != "*") {
      EXPECT_EQ(got[i].first, lines[i].id);
    }
    EXPECT_EQ(got[i].second, lines[i].error);
  }
  // The refused first lines are answered with exactly this line.
  EXPECT_EQ(run.out[1], resultLine("", "Invalid command"));
}

TEST(ControlChannelLines, LineLengthLimitAndLineEnds) {
  struct Case {
    const char* name;
    std::size_t length;      // bytes of the line before its end
    std::string terminator;  // "" for a last line without a line end
    bool processed;
  };
  const std::vector<Case> cases = {
      {"8,191 bytes and \\n", 8191, "\n", true},
      {"8,192 bytes and \\n", 8192, "\n", false},
      {"9,000 bytes and \\n", 9000, "\n", false},
      {"8,190 bytes and \\r\\n", 8190, "\r\n", true},
      {"8,191 bytes and \\r\\n", 8191, "\r\n", false},
      {"short line and \\r\\n", 40, "\r\n", true},
      {"last line of 8,192 bytes without \\n", 8192, "", true},
      {"last line of 8,193 bytes without \\n", 8193, "", false},
      {"short last line without \\n", 40, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = R"({"id":"edge","type":"UNPAIR_HELPER"})";
    ASSERT_LE(line.size(), c.length);
    line.resize(c.length, ' ');
    std::string input = R"({"id":"before","type":"UNPAIR_HELPER"})" "\n" + line + c.terminator;
    if (!c.terminator.empty()) input += R"({"id":"after","type":"UNPAIR_HELPER"})" "\n";

    AgentRun run = runAgent(agentArgs("HOST"), input);
    EXPECT_TRUE(exitedWith(run, 0)) << describe(run);
    EXPECT_EQ(run.err, "");
    std::vector<std::pair<std::string, std::string>> want = {{"before", ""}};
    if (c.processed) want.emplace_back("edge", "");
    // A line over the limit ends input: nothing after it is read.
    if (c.processed && !c.terminator.empty()) want.emplace_back("after", "");
    EXPECT_EQ(results(run.out), want) << describe(run);
  }
}

TEST(ControlChannelLines, OverlongLineEndsInputWithoutWaitingForItsEnd) {
  auto agent = startAgent(agentArgs("CLIENT"));
  ASSERT_EQ(agent->readLine(Wait), idleStateLine("CLIENT"));
  // Stdin stays open: once 8,193 bytes of one line are in, no line end can make it fit.
  ASSERT_TRUE(agent->write(R"({"id":"x","type":"END_SESSION"})" + std::string(9000, ' ')));
  auto exit = agent->waitExit(Wait);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
  auto rest = agent->readAllLines(Wait);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(results(*rest).empty()) << agent->transcriptText();
}

TEST(ControlChannelLines, TextInEventsIsEscaped) {
  struct Case {
    std::string idJSON;  // the id as written in the command line
    std::string echoed;  // the id as the RESULT event must write it
  };
  const std::vector<Case> cases = {
      {"a<b>&c", R"(a\u003cb\u003e\u0026c)"},
      {R"(\u003c)", R"(\u003c)"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"(line\u2028para\u2029)"},
      {R"(q\"b\\s\/)", R"(q\"b\\s/)"},
      {R"(\u0000\u001f\t\n)", R"(\u0000\u001f\t\n)"},
      {"\xC3\xA9\xF0\x9F\x9A\x97", "\xC3\xA9\xF0\x9F\x9A\x97"},  // other UTF-8 as it is
  };
  std::string input;
  for (const Case& c : cases) input += R"({"id":")" + c.idJSON + R"(","type":"PING"})" "\n";
  AgentRun run = runAgent(agentArgs("HOST"), input);
  EXPECT_TRUE(exitedWith(run, 0)) << describe(run);
  ASSERT_EQ(run.out.size(), cases.size() + 1) << describe(run);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(run.out[i + 1], resultLine(cases[i].echoed, "unsupported command"));
  }
}

// ---------------------------------------------------------------------------
// Commands

TEST(ControlChannelCommands, EndSessionPublishesEndedBeforeItsResult) {
  for (std::string role : {"HOST", "CLIENT"}) {
    SCOPED_TRACE(role);
    auto agent = startAgent(agentArgs(role));
    ASSERT_EQ(agent->readLine(Wait), idleStateLine(role));

    for (std::string id : {"end-1", "end-2"}) {  // accepted in any state, also when already ended
      ASSERT_TRUE(agent->writeLine(R"({"id":")" + id + R"(","type":"END_SESSION"})"));
      auto state = agent->readLine(Wait);
      ASSERT_TRUE(state) << agent->transcriptText();
      auto ev = parseEvent(*state);
      ASSERT_TRUE(ev) << *state;
      EXPECT_EQ(member(*ev, {"type"}), "STATE");
      EXPECT_EQ(member(*ev, {"state", "status"}), "ENDED");
      EXPECT_EQ(member(*ev, {"state", "lastDisconnect"}), "Session ended locally");
      EXPECT_EQ(member(*ev, {"state", "role"}), role);
      EXPECT_EQ(member(*ev, {"state", "discoveryStatus"}), "DISCONNECTED");
      EXPECT_EQ(member(*ev, {"state", "error"}), "");
      EXPECT_EQ(agent->readLine(Wait), resultLine(id, ""));
    }

    agent->closeStdin();
    auto rest = agent->readAllLines(Wait);
    ASSERT_TRUE(rest);
    for (const auto& l : *rest) EXPECT_TRUE(parseEvent(l) && member(*parseEvent(l), {"type"}) == "STATE") << l;
    auto exit = agent->waitExit(Wait);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
    EXPECT_EQ(agent->readStderr(Wait), "");
  }
}

TEST(ControlChannelCommands, RefusedAndLocalCommandsThroughTheBinary) {
  struct Case {
    const char* role;
    std::string line;
    std::string id;
    std::string error;
    bool publishesState;  // a refused command changes nothing and publishes nothing
  };
  const std::vector<Case> cases = {
      {"CLIENT", R"({"id":"c1","type":"CREATE_SESSION"})", "c1", "only host can create a session", false},
      {"HOST", R"({"id":"c2","type":"CREATE_SESSION","code":"VANT-ABCDEF"})", "c2", "Invalid command", false},
      {"HOST", R"({"id":"j1","type":"JOIN_SESSION","code":"VANT-ABCDEF"})", "j1", "enter a valid VANT session code",
       false},
      {"CLIENT", R"({"id":"j2","type":"JOIN_SESSION","code":"VANT-ABCDEI"})", "j2",
       "enter a valid VANT session code", false},
      {"CLIENT", R"({"id":"j3","type":"JOIN_SESSION","code":"vant-abcdef"})", "j3",
       "enter a valid VANT session code", false},
      {"CLIENT", R"({"id":"j4","type":"JOIN_SESSION"})", "j4", "enter a valid VANT session code", false},
      {"CLIENT", R"({"id":"j5","type":"JOIN_SESSION","code":"VANT-ABCDEF "})", "j5",
       "enter a valid VANT session code", false},
      {"HOST", R"({"id":"r1","type":"RETRY_DISCOVERY"})", "r1", "discovery requires a connected client session",
       false},
      {"CLIENT", R"({"id":"r2","type":"RETRY_DISCOVERY"})", "r2", "discovery requires a connected client session",
       false},
      {"CLIENT", R"({"id":"h1","type":"START_HELPER_PAIRING"})", "h1", "helper commands require Host", false},
      {"CLIENT", R"({"id":"h2","type":"PAIR_HELPER","code":"anything"})", "h2", "helper commands require Host",
       false},
      {"CLIENT", R"({"id":"h3","type":"UNPAIR_HELPER"})", "h3", "helper commands require Host", false},
      {"HOST", R"({"id":"h4","type":"PAIR_HELPER","code":"anything"})", "h4",
       "enter the pairing code in Windows Bridge Helper", false},
      {"HOST", R"({"id":"h5","type":"UNPAIR_HELPER"})", "h5", "", true},
      {"HOST", R"({"id":"u1","type":"SESSION_END"})", "u1", "unsupported command", false},
      {"CLIENT", R"({"id":"u2","type":"end_session"})", "u2", "unsupported command", false},
      {"HOST", R"({"id":"e1","type":"END_SESSION","code":"VANT-ABCDEF"})", "e1", "Invalid command", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " as " + c.role);
    auto agent = startAgent(agentArgs(c.role));
    ASSERT_EQ(agent->readLine(Wait), idleStateLine(c.role));
    ASSERT_TRUE(agent->writeLine(c.line));
    if (c.publishesState) {
      // Published whole, and before the command's RESULT.
      auto state = agent->readLine(Wait);
      ASSERT_TRUE(state) << agent->transcriptText();
      EXPECT_EQ(*state, idleStateLine(c.role));
    }
    EXPECT_EQ(agent->readLine(Wait), resultLine(c.id, c.error)) << agent->transcriptText();

    agent->closeStdin();
    auto rest = agent->readAllLines(Wait);
    ASSERT_TRUE(rest);
    for (const auto& l : *rest) EXPECT_TRUE(parseEvent(l) && member(*parseEvent(l), {"type"}) == "STATE") << l;
    auto exit = agent->waitExit(Wait);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
  }
}

// ---------------------------------------------------------------------------
// Hostile input and a broken output

// One line of hostile input and the answer it must get: an exact error, or
// (nullopt) any outcome a real command may have.
struct HostileLine {
  std::string text;
  std::optional<std::string> error;
};

// A few hundred lines of awkward input, none containing "\n" and each short
// enough to be read as a line, with intact commands among them.
std::vector<HostileLine> hostileLines() {
  std::mt19937 rng(20240611);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto randomBytes = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      char c = static_cast<char>(rng() & 0xFF);
      s.push_back(c == '\n' ? '\0' : c);
    }
    return s;
  };
  // Commands with their answers on an idle HOST.
  const std::vector<std::pair<std::string, std::string>> valid = {
      {R"({"id":"v1","type":"END_SESSION"})", ""},
      {R"({"id":"v2","type":"UNPAIR_HELPER"})", ""},
      {R"({"id":"v3","type":"RETRY_DISCOVERY"})", "discovery requires a connected client session"},
      {R"({"id":"v4","type":"PING"})", "unsupported command"},
      {R"({"id":"v5","type":"JOIN_SESSION","code":"VANT-ABCDEF"})", "enter a valid VANT session code"},
      {R"({"id":"v6","type":"PAIR_HELPER","code":"x"})", "enter the pairing code in Windows Bridge Helper"},
  };
  const std::string invalid = "Invalid command";
  const std::vector<std::string> badUTF8 = {"\x80", "\xC0\xAF", "\xFF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                            "\xE2\x82", "\xF0\x9F\x9A"};

  std::vector<HostileLine> lines;
  for (int i = 0; i < 400; ++i) {
    switch (i % 10) {
      case 0:
        lines.push_back({randomBytes(pick(300)), invalid});
        break;
      case 1: {  // a valid command with one byte changed, inserted or removed
        std::string s = valid[pick(valid.size())].first;
        std::size_t at = pick(s.size());
        char c = static_cast<char>(rng() & 0xFF);
        if (c == '\n') c = '\r';
        switch (pick(3)) {
          case 0: s[at] = c; break;
          case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          default: s.erase(at, 1); break;
        }
        lines.push_back({s, std::nullopt});
        break;
      }
      case 2:  // invalid UTF-8 in a member name or value
        if (pick(2) == 0) {
          lines.push_back({R"({"id":"u)" + badUTF8[pick(badUTF8.size())] + R"(","type":"PING"})", invalid});
        } else {
          lines.push_back({R"({"i)" + badUTF8[pick(badUTF8.size())] + R"(d":"u","type":"PING"})", invalid});
        }
        break;
      case 3: {  // raw NUL bytes, inside a string and between tokens
        std::string s = R"({"id":"n)";
        s += '\0';
        s += R"(","type":"PING"})";
        lines.push_back({pick(2) == 0 ? s : std::string("\0", 1) + valid[pick(valid.size())].first, invalid});
        break;
      }
      case 4: {  // numbers where text belongs, some far beyond any range
        const char* numbers[] = {"1e999999", "-1e999999", "123456789012345678901234567890", "-0", "1E-99999",
                                 "18446744073709551616", "0.1", "1.7976931348623157e308"};
        std::string n = numbers[pick(std::size(numbers))];
        lines.push_back({pick(2) == 0 ? R"({"id":)" + n + R"(,"type":"PING"})"
                                      : R"({"id":"big","type":"PING","n":)" + n + "}",
                         invalid});
        break;
      }
      case 5: {  // deep nesting, balanced or not
        std::size_t depth = 1 + pick(3000);
        std::string s(depth, pick(2) == 0 ? '[' : '{');
        if (s[0] == '[' && pick(2) == 0) s += std::string(depth, ']');
        lines.push_back({s, invalid});
        break;
      }
      case 6: {  // nesting inside a command, around the depth limit
        std::size_t depth = 14 + pick(5);
        lines.push_back(
            {R"({"id":"d","type":"PING","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}", invalid});
        break;
      }
      case 7:  // long garbage near the line limit
        lines.push_back({randomBytes(7000 + pick(1100)), invalid});
        break;
      case 8: {  // JSON of the wrong shape
        const char* shapes[] = {"true", "\"id\"", "{}", "[]", R"({"id":null,"type":null})",
                                R"({"id":"s","type":["PING"]})", R"({"id":"s","type":"PING","code":7})",
                                R"({"id":"s","type":"PING",})", R"({"id":"s" "type":"PING"})", "{\"id\":\"s\""};
        lines.push_back({shapes[pick(std::size(shapes))], invalid});
        break;
      }
      default: {  // an intact command: the loop still works amid the garbage
        const auto& [line, error] = valid[pick(valid.size())];
        lines.push_back({line, error});
        break;
      }
    }
  }
  return lines;
}

TEST(ControlChannelRobustness, HostileLinesGetOneResultEachAndCompleteJSON) {
  const auto lines = hostileLines();
  const std::set<std::string> commandOutcomes = {
      "", "Invalid command", "unsupported command", "enter a valid VANT session code",
      "discovery requires a connected client session", "enter the pairing code in Windows Bridge Helper",
      "only host can create a session", "helper commands require Host",
  };
  std::string input;
  for (const auto& l : lines) {
    ASSERT_EQ(l.text.find('\n'), std::string::npos);
    ASSERT_LT(l.text.size() + 1, 8192u);
    input += l.text + "\n";
  }
  input += R"({"id":"sentinel","type":"PING"})" "\n";

  auto agent = startAgent(agentArgs("HOST"));
  ASSERT_TRUE(agent->write(input, 60s));
  agent->closeStdin();
  auto out = agent->readAllLines(60s);
  ASSERT_TRUE(out);
  EXPECT_EQ(agent->unterminatedStdout(), "");
  auto exit = agent->waitExit(Wait);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
  EXPECT_EQ(agent->readStderr(Wait), "");

  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& l : *out) {
    auto ev = parseEvent(l);
    ASSERT_TRUE(ev) << "not a JSON object: " << l;
    auto type = member(*ev, {"type"});
    if (type == "STATE") {
      EXPECT_TRUE(ev->at("state").is_object()) << l;
      continue;
    }
    ASSERT_EQ(type, "RESULT") << l;
    got.emplace_back(member(*ev, {"id"}).value_or("<none>"), member(*ev, {"error"}).value_or("<none>"));
  }
  ASSERT_EQ(got.size(), lines.size() + 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].error) {
      EXPECT_EQ(got[i].second, *lines[i].error) << "line " << i;
    } else {
      EXPECT_TRUE(commandOutcomes.contains(got[i].second)) << "line " << i << ": " << got[i].second;
    }
  }
  EXPECT_EQ(got.back(), (std::pair<std::string, std::string>{"sentinel", "unsupported command"}));
}

TEST(ControlChannelOutput, ClosedStdoutEndsTheProcessWithStatusOne) {
  auto agent = startAgent(agentArgs("HOST"));
  ASSERT_EQ(agent->readLine(Wait), idleStateLine("HOST"));
  agent->closeStdout();
  ASSERT_TRUE(agent->writeLine(R"({"id":"1","type":"PING"})"));
  // Its RESULT cannot be written; stdin stays open, so only the failed write ends it.
  auto exit = agent->waitExit(Wait);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exitedWith(1)) << exit->describe();
}

}  // namespace
