// Sessions against the development relay: the agent process creates and joins
// sessions over HTTPS (trusting the relay's throwaway CA) and over plain HTTP
// on loopback, and reports every refusal of the relay as status "ERROR".
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "support/dev_relay.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using testsupport::Child;
using testsupport::ChildSpec;
using testsupport::DevRelay;

// Every canned grant carries this one token, so the refusals test can search all of the agent's
// output for it at the end.
const std::string Token(64, 'a');

// An agent process with the relay's CA trusted and no proxy in the way.
Child startAgent(const std::string& role, const std::string& relay, const DevRelay& dev,
                 std::vector<std::string> extra = {}) {
  ChildSpec spec;
  spec.program = NA_AGENT_BINARY;
  spec.args = {"-role", role, "-relay", relay};
  // The extra flags go after the fixed ones. Each agent in these tests that is given a plain HTTP
  // origin also gets -allow-local-http here.
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  spec.env = {{"SSL_CERT_FILE", dev.caFile().string()}};
  spec.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  return Child(std::move(spec));
}

// Builds the command by joining text, with no escaping, so id, type and code must not contain
// quotes or backslashes. An empty code leaves the field out: ("j", "JOIN_SESSION", "VANT-ABC234")
// gives {"id":"j","type":"JOIN_SESSION","code":"VANT-ABC234"}, while ("1", "CREATE_SESSION") gives
// only id and type.
std::string command(const std::string& id, const std::string& type, const std::string& code = "") {
  std::string line = R"({"id":")" + id + R"(","type":")" + type + "\"";
  if (!code.empty()) line += R"(,"code":")" + code + "\"";
  return line + "}";
}

// Throws when the event has no state object, as a RESULT may not, so callers pick the events
// before the RESULT.
const bj::object& stateOf(const bj::object& event) { return event.at("state").as_object(); }

// A missing field and one that is not a string both give "<not text>", which differs from "". A
// check that an error equals "" therefore also proves that the field is there and is a string.
std::string text(const bj::object& o, const char* name) {
  const bj::value* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string("<not text>");
}

// Runs one command and returns the events it caused, up to and including its RESULT.
std::vector<bj::object> runCommand(Child& agent, const std::string& line, const std::string& id,
                                   std::chrono::milliseconds timeout = 15s) {
  // EXPECT and not ASSERT, because gtest's fatal assertions can only return from void functions.
  // The same holds for the ADD_FAILURE calls below, after which the events read so far are
  // returned.
  EXPECT_TRUE(agent.writeLine(line));
  std::vector<bj::object> events;
  // One deadline covers the whole command: each read gets only the time that is left, so a steady
  // flow of other events cannot stretch the wait beyond the timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto l = agent.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!l) break;
    auto e = testsupport::parseEvent(*l);
    if (!e) {
      ADD_FAILURE() << "not an event: " << *l;
      break;
    }
    events.push_back(*e);
    // Both type and id must match. The RESULT of another command is kept in the list like any
    // other event and reading goes on.
    if (text(*e, "type") == "RESULT" && text(*e, "id") == id) return events;
  }
  ADD_FAILURE() << "no RESULT for " << id << "; transcript:\n" << agent.transcriptText();
  return events;
}

// The extra text is pasted in before the closing brace as it is, so it must bring its own leading
// comma, as in ,"extra":1.
std::string credentialsJSON(const std::string& code, const std::string& role, std::int64_t expiresAt,
                            const std::string& extra = "") {
  return R"({"code":")" + code + R"(","role":")" + role + R"(","token":")" + Token + R"(","expiresAt":)" +
         std::to_string(expiresAt) + extra + "}";
}

// The canned answer as the JSON body of a /test/next request.
std::string canned(int status, const std::string& body, const std::string& more = "") {
  std::string out;
  // The body travels as a JSON string inside the request, so its own quotes have to be escaped.
  // The additional text, in contrast, is raw JSON and starts with a comma.
  core::json::appendQuoted(out, body);
  return R"({"status":)" + std::to_string(status) + R"(,"body":)" + out + more + "}";
}

TEST(Sessions, HostCreatesOverHTTPSAndClientJoins) {
  DevRelay relay;
  Child host = startAgent("HOST", relay.httpsOrigin(), relay);
  ASSERT_TRUE(host.waitForEvent(testsupport::isState("IDLE"), 10s));

  auto events = runCommand(host, command("1", "CREATE_SESSION"), "1");
  // The count can be exact because the IDLE state was waited for first. What remains is CONNECTING
  // without a code, CONNECTING with the granted code, and the RESULT.
  ASSERT_EQ(events.size(), 3u);
  const bj::object& start = stateOf(events[0]);
  EXPECT_EQ(text(start, "status"), "CONNECTING");
  EXPECT_EQ(text(start, "code"), "");
  const bj::object& granted = stateOf(events[1]);
  EXPECT_EQ(text(granted, "status"), "CONNECTING");
  const std::string code = text(granted, "code");
  EXPECT_EQ(code.substr(0, 5), "VANT-");
  // Read after the grant, so startedAt cannot lie beyond it. The expiry must be more than 59 * 60
  // * 1000 = 3,540,000 ms ahead.
  std::int64_t now = core::NowMs();
  ASSERT_TRUE(granted.at("expiresAt").is_int64());
  ASSERT_TRUE(granted.at("startedAt").is_int64());
  EXPECT_GT(granted.at("expiresAt").as_int64(), now + 59 * 60 * 1000);
  EXPECT_LE(granted.at("startedAt").as_int64(), now);
  EXPECT_EQ(text(events[2], "error"), "");

  // A second session cannot start while this one is active.
  auto again = runCommand(host, command("2", "CREATE_SESSION"), "2");
  // A single event: the refusal is the RESULT alone, and no state is published for it.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(text(again[0], "error"), "end the current session first");

  Child client = startAgent("CLIENT", relay.httpOrigin(), relay, {"-allow-local-http"});
  ASSERT_TRUE(client.waitForEvent(testsupport::isState("IDLE"), 10s));
  auto joined = runCommand(client, command("j", "JOIN_SESSION", code), "j");
  ASSERT_EQ(joined.size(), 3u);
  EXPECT_EQ(text(stateOf(joined[1]), "code"), code);
  EXPECT_EQ(text(joined[2], "error"), "");

  // The code is taken now.
  Child late = startAgent("CLIENT", relay.httpOrigin(), relay, {"-allow-local-http"});
  // This agent's IDLE was not waited for, so its start-up states may come first in the list. Only
  // the last event is looked at.
  auto refused = runCommand(late, command("k", "JOIN_SESSION", code), "k");
  EXPECT_EQ(text(refused.back(), "error"), "Session already paired. Ask for a new code.");

  // The link publishes states of its own meanwhile; the last one before the
  // RESULT is the end.
  auto ended = runCommand(host, command("3", "END_SESSION"), "3");
  // Keeps the index size() - 2 below from wrapping around when fewer than two events came.
  ASSERT_GE(ended.size(), 2u);
  const bj::object& last = ended[ended.size() - 2];
  ASSERT_TRUE(last.contains("state"));
  EXPECT_EQ(text(stateOf(last), "status"), "ENDED");
  EXPECT_EQ(text(stateOf(last), "lastDisconnect"), "Session ended locally");
  for (Child* c : {&host, &client, &late}) {
    // The end of its input is what makes an agent exit. All three must do so with code 0, the
    // refused one included.
    c->closeStdin();
    auto exit = c->waitExit(10s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
  }
}

TEST(Sessions, RelayRefusalsBecomeErrors) {
  DevRelay relay({"-test-controls"});
  const std::int64_t now = core::NowMs();
  // The expiry that is accepted, 3,600,000 ms ahead. The table also has one 62 minutes ahead and
  // one a second in the past, and both are refused.
  const std::int64_t hour = now + 60 * 60 * 1000;
  const std::string good = credentialsJSON("VANT-ABC234", "HOST", hour);
  struct Case {
    std::string answer;  // a /test/next body
    std::string error;   // "" when the session is granted
  };
  // The 500 and 202 answers carry a body that is granted under 200, so the status alone refuses
  // them. The 201 answers each spoil one thing about the body: expiry, fields, role, code,
  // trailing text, JSON type or length.
  const std::vector<Case> cases = {
      {canned(404, ""), "Session not found or expired."},
      {canned(409, ""), "Session already paired. Ask for a new code."},
      {canned(429, ""), "Too many attempts. Please wait a minute."},
      {canned(500, good), "Relay could not start the session."},
      {canned(202, good), "Relay could not start the session."},
      // A redirect to a path that would grant a session is not followed.
      {canned(302, "", R"(,"headers":{"Location":"/api/sessions"})"), "Relay could not start the session."},
      {canned(200, good), ""},
      {canned(201, credentialsJSON("VANT-ABC234", "HOST", now + 62 * 60 * 1000)), "Invalid relay response"},
      {canned(201, credentialsJSON("VANT-ABC234", "HOST", now - 1000)), "Invalid relay response"},
      {canned(201, credentialsJSON("VANT-ABC234", "HOST", hour, R"(,"extra":1)")), "Invalid relay response"},
      {canned(201, credentialsJSON("VANT-ABC234", "CLIENT", hour)), "Invalid relay response"},
      {canned(201, credentialsJSON("VANT-ABC1", "HOST", hour)), "Invalid relay response"},
      {canned(201, good + " " + good), "Invalid relay response"},
      {canned(201, good + " x"), "Invalid relay response"},
      {canned(201, good.substr(0, good.size() - 1)), "Invalid relay response"},
      {canned(201, "null"), "Invalid relay response"},
      {canned(201, "[]"), "Invalid relay response"},
      {canned(201, ""), "Invalid relay response"},
      {canned(201, good + std::string(8192 - good.size(), ' ')), ""},  // 8,192 bytes: read whole
      {canned(201, good + std::string(8193 - good.size(), ' ')), "Invalid relay response"},
      {canned(201, good + std::string(100000, ' ')), "Invalid relay response"},
  };
  // One agent runs the whole table, which also shows that a refused session does not stand in the
  // way of the next one.
  Child host = startAgent("HOST", relay.httpOrigin(), relay, {"-allow-local-http"});
  int n = 0;
  for (const auto& c : cases) {
    // The answer must be in place before the command is written, since the command makes the agent
    // ask the relay.
    relay.next(c.answer);
    const std::string id = std::to_string(++n);
    auto events = runCommand(host, command(id, "CREATE_SESSION"), id);
    ASSERT_GE(events.size(), 2u) << c.answer;
    const bj::object& last = stateOf(events[events.size() - 2]);
    EXPECT_EQ(text(events.back(), "error"), c.error) << c.answer;
    if (c.error.empty()) {
      EXPECT_EQ(text(last, "code"), "VANT-ABC234");
      // A granted session stays active, and the next case would get "end the current session
      // first" instead of its own answer.
      runCommand(host, command(id + "e", "END_SESSION"), id + "e");
    } else {
      EXPECT_EQ(text(last, "status"), "ERROR") << c.answer;
      EXPECT_EQ(text(last, "error"), c.error) << c.answer;
    }
  }
  host.closeStdin();
  // The output is searched only once the process has ended, so nothing it writes late is missed.
  ASSERT_TRUE(host.waitExit(10s));
  // The token of a grant is never shown.
  EXPECT_EQ(host.transcriptText().find(Token), std::string::npos);
  EXPECT_EQ(host.stderrSoFar().find(Token), std::string::npos);
}

TEST(Sessions, JoinGrantedForAnotherCodeIsAMismatch) {
  DevRelay relay({"-test-controls"});
  // Role and expiry are fine for a CLIENT here, so the refusal can only come from the code, which
  // is not the one asked for.
  relay.next(canned(201, credentialsJSON("VANT-ZZZ999", "CLIENT", core::NowMs() + 60000)));
  Child client = startAgent("CLIENT", relay.httpOrigin(), relay, {"-allow-local-http"});
  auto events = runCommand(client, command("1", "JOIN_SESSION", "VANT-ABC234"), "1");
  EXPECT_EQ(text(events.back(), "error"), "Relay session mismatch");
  EXPECT_EQ(text(stateOf(events[events.size() - 2]), "status"), "ERROR");
}

TEST(Sessions, UnreachableOrUntrustedRelayIsUnavailable) {
  DevRelay relay;
  const std::string unavailable = "Relay unavailable. Check your connection and retry.";
  {
    // Without the test CA the relay's certificate is refused.
    ChildSpec spec;
    // Set up by hand because startAgent always passes the test CA. SSL_CERT_FILE is unset as well,
    // in case the test's own environment has it.
    spec.program = NA_AGENT_BINARY;
    spec.args = {"-role", "HOST", "-relay", relay.httpsOrigin()};
    spec.unsetEnv = {"SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    Child host(std::move(spec));
    auto events = runCommand(host, command("1", "CREATE_SESSION"), "1");
    EXPECT_EQ(text(events.back(), "error"), unavailable);
    EXPECT_EQ(text(stateOf(events[events.size() - 2]), "error"), unavailable);
  }
  {
    // A port where nothing listens: the relay's own HTTPS port after it has stopped.
    std::string origin = relay.httpsOrigin();
    relay.child().closeStdin();
    // The relay must be gone before the agent starts, or its port could still answer. The origin
    // was copied above while the relay was running.
    ASSERT_TRUE(relay.child().waitExit(10s));
    relay.markStopped();
    Child host = startAgent("HOST", origin, relay);
    auto events = runCommand(host, command("1", "CREATE_SESSION"), "1");
    EXPECT_EQ(text(events.back(), "error"), unavailable);
  }
}

TEST(Sessions, SilentRelayCostsAtMostTheRequestLimitAndEndSessionFollowsCleanly) {
  DevRelay relay({"-test-controls"});
  relay.next(R"({"silent":true})");
  Child host = startAgent("HOST", relay.httpOrigin(), relay, {"-allow-local-http"});
  ASSERT_TRUE(host.waitForEvent(testsupport::isState("IDLE"), 10s));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(host.writeLine(command("1", "CREATE_SESSION")));
  // Sent while the first command is still waiting for the relay, with the input closed right
  // after. The checks below show that both commands are still carried out, in order.
  ASSERT_TRUE(host.writeLine(command("2", "END_SESSION")));
  host.closeStdin();
  // Waits longer than the 12 s allowed below, so a request that is merely too slow fails on its
  // measured time and not as a missing RESULT.
  auto result = host.waitForEvent(testsupport::isResult("1"), 20s);
  ASSERT_TRUE(result);
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(text(*result, "error"), "Relay unavailable. Check your connection and retry.");
  EXPECT_LT(elapsed, 12s);  // the 8 s request limit, with room for a loaded machine
  auto ended = host.waitForEvent(testsupport::isState("ENDED"), 10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(text(stateOf(*ended), "lastDisconnect"), "Session ended locally");
  ASSERT_TRUE(host.waitForEvent(testsupport::isResult("2"), 10s));
  auto exit = host.waitExit(10s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
}

TEST(Sessions, GrantedSessionEndsWhenItExpires) {
  DevRelay relay({"-test-controls"});
  relay.next(canned(201, credentialsJSON("VANT-ABC234", "HOST", core::NowMs() + 1500)));
  // The relay never answers the link's AUTH: the expiry is the agent's own.
  auto armed = testsupport::post(relay.plain(), "/test/ws/next", R"({"role":"HOST","action":"silent"})");
  // The silent link must be armed before the agent starts, because the link follows the grant, and
  // the session has only 1,500 ms to live.
  ASSERT_EQ(armed.status, 200u) << testsupport::describe(armed);
  Child host = startAgent("HOST", relay.httpOrigin(), relay, {"-allow-local-http"});
  auto events = runCommand(host, command("1", "CREATE_SESSION"), "1");
  EXPECT_EQ(text(events.back(), "error"), "");
  auto ended = host.waitForEvent(testsupport::isState("ENDED"), 10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(text(stateOf(*ended), "lastDisconnect"), "Session expired");
  // Expired: a new session may start.
  auto next = runCommand(host, command("2", "CREATE_SESSION"), "2");
  // If the expired session still counted as active, this would be "end the current session first".
  EXPECT_EQ(text(next.back(), "error"), "");
}

}  // namespace
