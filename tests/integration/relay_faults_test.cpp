// The agent process against a relay that misbehaves the way real servers do
// under stress: policy closes followed by a reset or a TLS end without
// close_notify, answers whose body stalls or breaks, odd but legal JSON, and
// long stretches without traffic, during which the parent must still hear
// from the agent every second.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "session/state.h"
#include "support/dev_relay.h"
#include "support/process.h"
#include "support/relay_agent.h"
#include "support/ws_client.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using testsupport::Child;
using testsupport::DevRelay;
using testsupport::isState;
using testsupport::member;

std::string status(const bj::object& event) { return member(event, {"state", "status"}).value_or(""); }
std::string error(const bj::object& event) { return member(event, {"state", "error"}).value_or(""); }

// The statuses the agent published so far, in order.
std::vector<std::string> statuses(const Child& agent) {
  std::vector<std::string> out;
  for (const auto& line : agent.transcript()) {
    auto event = testsupport::parseEvent(line);
    if (event && member(*event, {"type"}) == "STATE") out.push_back(status(*event));
  }
  return out;
}

std::int64_t connections(DevRelay& relay, const std::string& code) { return relay.wsLog(code, "HOST").connections; }

void control(DevRelay& relay, const std::string& path, const bj::object& body) {
  const std::string json = bj::serialize(body);
  auto reply = relay.control(path, json);
  ASSERT_EQ(reply.status, 200u) << json << ": " << testsupport::describe(reply);
}

// A policy close is the relay's last word however it tears the connection
// down after its close frame: mapped to its message, never retried, except
// "Role already connected", which is retried after the usual delay.
TEST(RelayFaults, PolicyCloseCountsHoweverTheConnectionEnds) {
  DevRelay relay({"-test-controls"});
  struct Case {
    bool tls;
    const char* teardown;
    const char* reason;
    bool atAuth;          // closed in answer to AUTH, else while waiting for the peer
    const char* message;  // the final error; "" when the session goes on
  };
  const Case cases[] = {
      {false, "drop", "Authentication failed", true, "Session authentication rejected. Create a new session."},
      {true, "drop", "Authentication failed", true, "Session authentication rejected. Create a new session."},
      {true, "noCloseNotify", "Incompatible protocol version", true,
       "Incompatible relay version. Update relay, Host, Client and Windows helper together."},
      {false, "noCloseNotify", "", true,
       "Relay rejected session traffic. Update the relay and apps, then create a new session."},
      {true, "drop", "Control frame limit", false, "Session exceeded a relay traffic limit. Create a new session."},
      {true, "noCloseNotify", "Invalid stream traffic", false,
       "Relay rejected diagnostic traffic. Create a new session."},
      {true, "drop", "Role already connected", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tls ? "TLS, " : "plain, ") + c.teardown + ", " + c.reason);
    bj::object close{{"closeCode", 1008}, {"reason", c.reason}, {"teardown", c.teardown}};
    if (c.atAuth) {
      bj::object armed = close;
      armed["role"] = "HOST";
      armed["action"] = "close";
      control(relay, "/test/ws/next", armed);
    }
    auto host = testsupport::startRelayAgent("HOST", c.tls ? relay.httpsOrigin() : relay.httpOrigin(), relay);
    const std::string code = testsupport::startSession(*host);
    ASSERT_FALSE(code.empty());
    if (!c.atAuth) {
      ASSERT_TRUE(host->waitForEvent(isState("WAITING"), 15s)) << host->transcriptText();
      close["code"] = code;
      close["role"] = "HOST";
      control(relay, "/test/ws/close", close);
    }
    if (*c.message == '\0') {
      ASSERT_TRUE(host->waitForEvent(isState("RECONNECTING"), 15s)) << host->transcriptText();
      ASSERT_TRUE(host->waitForEvent(isState("WAITING"), 15s)) << host->transcriptText();
      EXPECT_EQ(connections(relay, code), 2);
      continue;
    }
    auto failed = host->waitForEvent(isState("ERROR"), 15s);
    ASSERT_TRUE(failed) << host->transcriptText();
    EXPECT_EQ(error(*failed), c.message);
    // Never taken for a lost connection, never tried again.
    const auto seen = statuses(*host);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "RECONNECTING"), 0) << host->transcriptText();
    EXPECT_FALSE(host->waitForEvent(isState(), 1600ms)) << host->transcriptText();
    EXPECT_EQ(connections(relay, code), 1);
  }
}

// The arrival times and statuses of the STATE events over `window`.
struct Heard {
  std::vector<Clock::time_point> at;
  std::vector<std::string> statuses;
};

Heard listen(Child& agent, std::chrono::milliseconds window) {
  Heard heard;
  const auto end = Clock::now() + window;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= 0ms) break;
    auto line = agent.readLine(left);
    if (!line) break;
    auto event = testsupport::parseEvent(*line);
    if (!event || member(*event, {"type"}) != "STATE") continue;
    heard.at.push_back(Clock::now());
    heard.statuses.push_back(status(*event));
  }
  return heard;
}

// At least once a second with nothing else happening: over five seconds,
// four events or more, no gap near two seconds, and all with `want`.
void expectHeartbeat(Child& agent, const std::string& want) {
  SCOPED_TRACE(want);
  const auto start = Clock::now();
  const Heard heard = listen(agent, 5s);
  EXPECT_GE(heard.at.size(), 4u) << agent.transcriptText();
  Clock::duration longest{};
  auto previous = start;
  for (auto t : heard.at) {
    longest = std::max(longest, t - previous);
    previous = t;
  }
  EXPECT_LT(longest, 1900ms);
  for (const auto& s : heard.statuses) EXPECT_EQ(s, want);
}

TEST(RelayFaults, StateEverySecondWhileTheLinkIsUp) {
  DevRelay relay({"-test-controls"});

  // A CLIENT whose HOST never comes: alone on the link.
  const auto grant = testsupport::post(relay.https(), "/api/sessions");
  ASSERT_EQ(grant.status, 201u) << testsupport::describe(grant);
  session::Credentials first;
  ASSERT_TRUE(core::json::strictJSON(grant.body, first));
  auto client = testsupport::startRelayAgent("CLIENT", relay.httpsOrigin(), relay);
  ASSERT_EQ(testsupport::startSession(*client, first.Code), first.Code);
  ASSERT_TRUE(client->waitForEvent(isState("WAITING"), 15s)) << client->transcriptText();
  expectHeartbeat(*client, "WAITING");

  // A HOST alone, then with a peer that answers nothing: its probes go
  // unanswered, and the relay's word on that is held back, so nothing but
  // the heartbeat changes its state.
  auto host = testsupport::startRelayAgent("HOST", relay.httpsOrigin(), relay);
  const std::string code = testsupport::startSession(*host);
  ASSERT_TRUE(host->waitForEvent(isState("WAITING"), 15s)) << host->transcriptText();
  expectHeartbeat(*host, "WAITING");

  relay.wsFilter(code, "HOST", "to", "LATENCY_UNAVAILABLE");
  const auto joined = testsupport::post(relay.https(), "/api/sessions/" + code + "/join");
  ASSERT_EQ(joined.status, 201u) << testsupport::describe(joined);
  session::Credentials peer;
  ASSERT_TRUE(core::json::strictJSON(joined.body, peer));
  testsupport::WsClient quiet(relay.httpsOrigin(), relay.caFile().string());
  ASSERT_TRUE(quiet.connected()) << quiet.error();
  ASSERT_TRUE(quiet.sendText(testsupport::authText(peer.Code, "CLIENT", peer.Token)));
  ASSERT_TRUE(host->waitForEvent(isState("CONNECTED"), 15s)) << host->transcriptText();
  expectHeartbeat(*host, "CONNECTED");
}

// A canned relay answer as the body of a "/test/next" request.
std::string canned(int status, const std::string& body, const char* fault) {
  return bj::serialize(bj::object{{"status", status}, {"body", body}, {"bodyFault", fault}});
}

// The status line decides: a refusal is mapped at once whatever its body does;
// a grant whose body stalls or breaks is an invalid answer, within the
// request's time limit.
TEST(RelayFaults, RelayAnswersWhoseBodyStallsOrBreaks) {
  DevRelay relay({"-test-controls"});
  session::Credentials good;
  good.Code = "VANT-ABC234";
  good.Role = "HOST";
  good.Token = std::string(64, 'a');
  good.ExpiresAt = core::NowMs() + 3'600'000;
  const std::string grant = core::json::encode(good).value();
  struct Case {
    std::string answer;
    const char* error;
    std::chrono::seconds within;  // the time limit that applies, with room for a loaded machine
  };
  const Case cases[] = {
      {canned(404, R"({"error":"session not found or expired"})", "stall"), "Session not found or expired.", 7s},
      {canned(409, R"({"error":"session already joined"})", "break"), "Session already paired. Ask for a new code.",
       7s},
      {canned(429, R"({"error":"too many requests"})", "stall"), "Too many attempts. Please wait a minute.", 7s},
      {canned(500, R"({"error":"internal error"})", "stall"), "Relay could not start the session.", 7s},
      {canned(201, grant, "break"), "Invalid relay response", 7s},
      {canned(201, grant, "stall"), "Invalid relay response", 12s},  // the 8 s request limit
  };
  auto host = testsupport::startRelayAgent("HOST", relay.httpsOrigin(), relay);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    relay.next(c.answer);
    const std::string id = std::to_string(++n);
    const auto sent = Clock::now();
    ASSERT_TRUE(host->writeLine(R"({"id":")" + id + R"(","type":"CREATE_SESSION"})"));
    auto result = host->waitForEvent(testsupport::isResult(id), 20s);
    ASSERT_TRUE(result) << host->transcriptText();
    EXPECT_LT(Clock::now() - sent, c.within);
    EXPECT_EQ(member(*result, {"error"}), c.error);
  }
}

// Lone surrogate escapes in the relay's messages are read, not refused: the
// message means what it says.
TEST(RelayFaults, LoneSurrogatesInRelayMessagesAreRead) {
  DevRelay relay({"-test-controls"});
  struct Case {
    const char* text;
    const char* status;
    const char* member;  // of the state, and its value
    const char* value;
  };
  const Case cases[] = {
      {R"({"message":"\ud800","type":"ERROR"})", "ERROR", "error", "Relay rejected the request"},
      {R"({"reason":"bye \udfff\ud800","type":"SESSION_END"})", "ENDED", "lastDisconnect", "Session ended or expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto host = testsupport::startRelayAgent("HOST", relay.httpsOrigin(), relay);
    const std::string code = testsupport::startSession(*host);
    ASSERT_TRUE(host->waitForEvent(isState("WAITING"), 15s)) << host->transcriptText();
    relay.wsSend(bj::serialize(bj::object{{"code", code}, {"role", "HOST"}, {"text", c.text}}));
    auto last = host->waitForEvent(isState(c.status), 10s);
    ASSERT_TRUE(last) << host->transcriptText();
    EXPECT_EQ(member(*last, {"state", c.member}), c.value);
    EXPECT_EQ(connections(relay, code), 1);  // never dropped as undecodable
  }
}

}  // namespace
