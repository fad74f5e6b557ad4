// The relay link between two agent processes through the development relay
// over TLS: presence, latency, reconnects and every way a session ends. The
// relay's test controls make it misbehave on purpose.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/dev_relay.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using testsupport::Child;
using testsupport::ChildSpec;
using testsupport::DevRelay;

// Runs the real agent binary as a child process. SSL_CERT_FILE points it at the relay's own CA so
// that the TLS handshake succeeds, and the proxy variables are removed so that a developer's proxy
// settings cannot divert the connection.
std::unique_ptr<Child> startAgent(const std::string& role, const DevRelay& relay) {
  ChildSpec spec;
  spec.program = NA_AGENT_BINARY;
  spec.args = {"-role", role, "-relay", relay.httpsOrigin()};
  spec.env = {{"SSL_CERT_FILE", relay.caFile().string()}};
  spec.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  return std::make_unique<Child>(std::move(spec));
}

const bj::object& stateOf(const bj::object& event) { return event.at("state").as_object(); }

// A missing member, a null and a non-string all come back as "", the same as an empty string. A
// check such as `text(o, "error") == ""` therefore means "no error text", not "the member is
// present and empty".
std::string text(const bj::object& o, const char* name) {
  const bj::value* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// True only if the member is present and null; an absent member gives false, so callers also check
// that the agent keeps publishing it.
bool isNull(const bj::object& o, const char* name) {
  const bj::value* v = o.if_contains(name);
  return v && v->is_null();
}

using StatePredicate = std::function<bool(const bj::object& state)>;

// Captures the status by value, because the predicate is used after this function has returned.
StatePredicate statusIs(std::string status) {
  return [status](const bj::object& s) { return text(s, "status") == status; };
}

// The next STATE event whose state satisfies `want`, with the time it was read.
struct Seen {
  bj::object state;
  // Taken once the event has been read here, not when the agent published it, so intervals between
  // two of these include a little delivery delay.
  Clock::time_point at;
};

std::optional<Seen> waitState(Child& agent, const StatePredicate& want, std::chrono::milliseconds timeout) {
  // The type is tested first: stateOf() uses at(), which throws for an event that has no "state"
  // member.
  auto event = agent.waitForEvent(
      [&](const bj::object& e) { return text(e, "type") == "STATE" && want(stateOf(e)); }, timeout);
  if (!event) return std::nullopt;
  return Seen{stateOf(*event), Clock::now()};
}

// Posts to the relay's plain port. A status other than 200 is recorded without stopping the
// caller. An empty body is replaced by "{}" because bj::parse rejects empty input, and a reply
// that is not an object becomes an empty one.
bj::object post(const DevRelay& relay, const std::string& target, const std::string& body) {
  auto reply = testsupport::post(relay.plain(), target, body);
  EXPECT_EQ(reply.status, 200u) << target << " " << body << ": " << testsupport::describe(reply);
  auto parsed = bj::parse(reply.body.empty() ? "{}" : reply.body);
  return parsed.is_object() ? parsed.as_object() : bj::object();
}

// The text messages the relay received from one role of a session, and how
// many connections that role opened.
struct RelayLog {
  std::vector<bj::object> received;
  std::int64_t connections = 0;

  std::vector<bj::object> ofType(const std::string& type) const {
    std::vector<bj::object> out;
    for (const auto& m : received) {
      if (text(m, "type") == type) out.push_back(m);
    }
    return out;
  }
};

RelayLog relayLog(const DevRelay& relay, const std::string& code, const std::string& role) {
  auto reply = testsupport::get(relay.plain(), "/test/ws/log?code=" + code + "&role=" + role);
  EXPECT_EQ(reply.status, 200u) << testsupport::describe(reply);
  RelayLog log;
  // Held by value, since the parsed document is a temporary that is gone after this statement.
  auto doc = bj::parse(reply.body).as_object();
  // Each entry is a string that itself holds JSON text, hence the second parse. Messages that are
  // JSON but not objects are skipped, so `received` can be shorter than the relay's own list.
  for (const auto& raw : doc.at("received").as_array()) {
    auto parsed = bj::parse(raw.as_string());
    if (parsed.is_object()) log.received.push_back(parsed.as_object());
  }
  log.connections = doc.at("connections").to_number<std::int64_t>();
  return log;
}

// Turns a text into a JSON string literal with its quotes escaped, so that a whole message can be
// the value of a member: {"type":"PONG"} becomes "{\"type\":\"PONG\"}".
std::string quoted(const std::string& s) { return bj::serialize(bj::value(s)); }

// A HOST and (optionally) a CLIENT agent in one session on a relay with test controls.
class LinkTest : public ::testing::Test {
 protected:
  explicit LinkTest(std::vector<std::string> relayArgs = {"-test-controls"}) : relay_(std::move(relayArgs)) {}

  // Starts the HOST and creates the session; `beforeCreate` may arm relay controls first.
  void createSession() {
    host_ = startAgent("HOST", relay_);
    ASSERT_TRUE(host_->waitForEvent(testsupport::isState("IDLE"), 10s));
    ASSERT_TRUE(host_->writeLine(R"({"id":"c","type":"CREATE_SESSION"})"));
    auto result = host_->waitForEvent(testsupport::isResult("c"), 15s);
    ASSERT_TRUE(result) << host_->transcriptText();
    ASSERT_EQ(text(*result, "error"), "");
    // Goes through what the agent has printed so far instead of waiting for one more event. The
    // last STATE with a non-empty code wins.
    for (const auto& line : host_->transcript()) {
      auto e = testsupport::parseEvent(line);
      if (e && text(*e, "type") == "STATE" && !text(stateOf(*e), "code").empty()) code_ = text(stateOf(*e), "code");
    }
    // joinSession(), send(), filter() and the log queries all need code_, so createSession() has
    // to come before them.
    ASSERT_FALSE(code_.empty());
  }

  void joinSession() {
    client_ = startAgent("CLIENT", relay_);
    ASSERT_TRUE(client_->waitForEvent(testsupport::isState("IDLE"), 10s));
    ASSERT_TRUE(client_->writeLine(R"({"id":"j","type":"JOIN_SESSION","code":")" + code_ + "\"}"));
    auto result = client_->waitForEvent(testsupport::isResult("j"), 15s);
    ASSERT_TRUE(result) << client_->transcriptText();
    ASSERT_EQ(text(*result, "error"), "");
  }

  void bothConnected() {
    createSession();
    joinSession();
    ASSERT_TRUE(waitState(*host_, statusIs("CONNECTED"), 15s)) << host_->transcriptText();
    ASSERT_TRUE(waitState(*client_, statusIs("CONNECTED"), 15s)) << client_->transcriptText();
  }

  // Makes the relay send something to the agent of `role`. `member` selects the kind ("text",
  // "textBytes" or "binaryBytes"), and `value` is pasted in as raw JSON: numbers go in as they
  // are, while message texts must pass through quoted() first.
  void send(const std::string& role, const std::string& member, const std::string& value) {
    post(relay_, "/test/ws/send",
         R"({"code":")" + code_ + R"(","role":")" + role + R"(",")" + member + R"(":)" + value + "}");
  }

  // Arms what the relay does with the role's next connection. It carries no session code, so it
  // can be called before createSession(). `rest` holds the remaining members without the
  // surrounding braces.
  void next(const std::string& role, const std::string& rest) {
    post(relay_, "/test/ws/next", R"({"role":")" + role + R"(",)" + rest + "}");
  }

  // Drops one message type for one role. `direction` is seen from the agent: "from" drops what it
  // sends, "to" drops what it should receive.
  void filter(const std::string& role, const std::string& direction, const std::string& type) {
    post(relay_, "/test/ws/filter",
         R"({"code":")" + code_ + R"(","role":")" + role + R"(","direction":")" + direction +
             R"(","type":")" + type + R"(","drop":true})");
  }

  // Declared before the agents, so it is destroyed after them: members are destroyed in reverse
  // order, and the relay outlives both Child objects.
  DevRelay relay_;
  std::unique_ptr<Child> host_;
  std::unique_ptr<Child> client_;
  std::string code_;
};

TEST_F(LinkTest, BothSidesConnectAndTheHostShowsLatency) {
  bothConnected();
  // bothConnected() is satisfied by a plain "CONNECTED", which may be published before there is a
  // measurement. This waits for one where all four latency fields are filled in.
  auto host = waitState(*host_, [](const bj::object& s) {
    return text(s, "status") == "CONNECTED" && s.at("rttMs").is_number() && !text(s, "quality").empty() &&
           s.at("measuredAt").is_int64() && s.at("network").is_object();
  }, 15s);
  ASSERT_TRUE(host) << host_->transcriptText();
  EXPECT_TRUE(host->state.at("peerConnected").as_bool());
  // A probe counts as lost after 3 s, so a reported round trip has to be shorter.
  EXPECT_LT(host->state.at("rttMs").to_number<double>(), 3000);

  // The HOST's probes reached the CLIENT and came back as reports, never lost.
  auto log = relayLog(relay_, code_, "HOST");
  EXPECT_FALSE(log.ofType("PING").empty());
  EXPECT_FALSE(log.ofType("LATENCY_REPORT").empty());
  EXPECT_TRUE(log.ofType("LATENCY_LOST").empty());
  for (const auto& ping : log.ofType("PING")) {
    EXPECT_EQ(text(ping, "id").size(), 32u);
    EXPECT_EQ(text(ping, "id").find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  auto clientLog = relayLog(relay_, code_, "CLIENT");
  EXPECT_FALSE(clientLog.ofType("PONG").empty());
  // Must be fatal, because front() on an empty vector is undefined.
  ASSERT_FALSE(clientLog.received.empty());
  EXPECT_EQ(text(clientLog.received.front(), "type"), "AUTH");
  EXPECT_EQ(clientLog.received.front().at("version").as_int64(), 3);

  // The peer goes away without ending the session: WAITING, latency cleared.
  client_->signal(SIGKILL);
  // SIGKILL cannot be caught, so the CLIENT gets no chance to send SESSION_END, and the HOST has
  // to go back to waiting rather than end.
  auto waiting = waitState(*host_, statusIs("WAITING"), 15s);
  ASSERT_TRUE(waiting) << host_->transcriptText();
  EXPECT_FALSE(waiting->state.at("peerConnected").as_bool());
  for (const char* name : {"rttMs", "quality", "measuredAt", "network"}) {
    EXPECT_TRUE(isNull(waiting->state, name)) << name;
  }
}

TEST_F(LinkTest, SilentRelayIsRetriedAfterHalfASecond) {
  // Armed before the session exists, so that it meets the HOST's very first connection.
  next("HOST", R"("action":"silent")");
  createSession();
  auto reconnecting = waitState(*host_, statusIs("RECONNECTING"), 15s);
  ASSERT_TRUE(reconnecting) << host_->transcriptText();
  EXPECT_EQ(text(reconnecting->state, "lastDisconnect"), "Relay connection lost");
  auto waiting = waitState(*host_, statusIs("WAITING"), 10s);
  ASSERT_TRUE(waiting) << host_->transcriptText();
  const auto gap = waiting->at - reconnecting->at;
  EXPECT_GE(gap, 500ms);
  EXPECT_LT(gap, 1000ms);  // the first retry waits 0.5 s plus at most 255 ms
  // The silent connection and the retry that succeeded.
  EXPECT_EQ(relayLog(relay_, code_, "HOST").connections, 2);
}

TEST_F(LinkTest, RoleAlreadyConnectedIsRetriedWithGrowingDelay) {
  next("HOST", R"("action":"close","closeCode":1008,"reason":"Role already connected","count":3)");
  createSession();
  // Each lost connection shows "RECONNECTING" (its exit clears the vehicle
  // first, which may publish the same status again a moment earlier).
  std::vector<Clock::time_point> failures;
  // Collects one time per lost connection until "WAITING" shows that an attempt got through.
  for (;;) {
    auto s = waitState(*host_, [](const bj::object& st) {
      return text(st, "status") == "RECONNECTING" || text(st, "status") == "WAITING";
    }, 20s);
    ASSERT_TRUE(s) << host_->transcriptText();
    if (text(s->state, "status") == "WAITING") break;
    // Tells a repeated status from a new loss. Two publications for one loss come close together,
    // while retries are at least 500 ms apart, so a "RECONNECTING" 5 ms after the last recorded
    // one is skipped and one 600 ms after it is counted.
    if (failures.empty() || s->at - failures.back() > 200ms) failures.push_back(s->at);
  }
  ASSERT_EQ(failures.size(), 3u) << host_->transcriptText();
  // About 0.5 s, then about 1 s, between the closes.
  EXPECT_GE(failures[1] - failures[0], 500ms);
  // The delay has doubled. The random part, at most 255 ms, cannot hide that: the first wait is at
  // most about 755 ms, the second at least 1000 ms.
  EXPECT_GE(failures[2] - failures[1], 1000ms);
  EXPECT_GT(failures[2] - failures[1], failures[1] - failures[0]);
  // Three forced closes and the fourth connection, which was accepted.
  EXPECT_EQ(relayLog(relay_, code_, "HOST").connections, 4);
}

// Final outcomes forced at the first AUTH: the session ends in "ERROR" and
// is never tried again.
TEST_F(LinkTest, FinalAnswersToAuthEndTheSession) {
  // `action` is the tail of the request body that next() builds, and `error` is the exact text the
  // HOST must publish.
  struct Case {
    const char* action;
    const char* error;
  };
  const Case cases[] = {
      {R"("action":"close","closeCode":1008,"reason":"Authentication failed")",
       "Session authentication rejected. Create a new session."},
      {R"("action":"close","closeCode":1008,"reason":"")",
       "Relay rejected session traffic. Update the relay and apps, then create a new session."},
      {R"("action":"authenticated","expiresAtOffsetMs":1)", "Invalid relay authentication response"},
      {R"("action":"authenticated","expiresAtOffsetMs":-1)", "Invalid relay authentication response"},
      {R"("action":"raw","text":"{\"type\":\"PEER_STATUS\",\"connected\":true}")",
       "Invalid relay authentication response"},
      {R"("action":"raw","text":"{\"type\":\"ERROR\",\"message\":\"no\"}")", "Invalid relay authentication response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // The previous row's HOST is dropped before the next action is armed, so that the new HOST's
    // first connection is the one to meet it.
    host_.reset();
    next("HOST", c.action);
    // Creating the session still succeeds in these cases: the command's result carries no error,
    // and the refusal shows up afterwards as a STATE event.
    createSession();
    auto failed = waitState(*host_, statusIs("ERROR"), 15s);
    ASSERT_TRUE(failed) << host_->transcriptText();
    EXPECT_EQ(text(failed->state, "error"), c.error);
    // No further attempt: nothing more is published within twice the first retry delay.
    EXPECT_FALSE(host_->waitForEvent(testsupport::isState(), 1600ms));
    EXPECT_EQ(relayLog(relay_, code_, "HOST").connections, 1);
  }
}

TEST_F(LinkTest, OversizedTextDropsTheConnectionButNotTheSession) {
  bothConnected();
  send("HOST", "textBytes", "8193");
  auto reconnecting = waitState(*host_, statusIs("RECONNECTING"), 10s);
  ASSERT_TRUE(reconnecting) << host_->transcriptText();
  ASSERT_TRUE(waitState(*host_, statusIs("CONNECTED"), 15s)) << host_->transcriptText();
  EXPECT_EQ(relayLog(relay_, code_, "HOST").connections, 2);

  // The largest binary message is within the limit: no reconnect.
  send("CLIENT", "binaryBytes", "16394");
  // The wait is expected to run out. 16394 bytes is about twice the text that cost the HOST its
  // connection, so binary messages must be held to a limit of their own.
  EXPECT_FALSE(waitState(*client_, statusIs("RECONNECTING"), 1500ms));
  EXPECT_EQ(relayLog(relay_, code_, "CLIENT").connections, 1);
}

TEST_F(LinkTest, RelayEndsTheSession) {
  bothConnected();
  send("HOST", "text", quoted(R"({"reason":"expired","type":"SESSION_END"})"));
  auto ended = waitState(*host_, statusIs("ENDED"), 10s);
  ASSERT_TRUE(ended) << host_->transcriptText();
  EXPECT_EQ(text(ended->state, "lastDisconnect"), "Session ended or expired");
  // Still the first connection: an end announced by the relay is final and must not start a retry.
  EXPECT_EQ(relayLog(relay_, code_, "HOST").connections, 1);
}

TEST_F(LinkTest, EndSessionWhileWaitingForTheRelay) {
  createSession();
  // The link has to be up before END_SESSION is written, as the log below must show a SESSION_END
  // that reached the relay.
  ASSERT_TRUE(waitState(*host_, statusIs("WAITING"), 15s)) << host_->transcriptText();
  ASSERT_TRUE(host_->writeLine(R"({"id":"e","type":"END_SESSION"})"));
  auto ended = waitState(*host_, statusIs("ENDED"), 10s);
  ASSERT_TRUE(ended) << host_->transcriptText();
  EXPECT_EQ(text(ended->state, "lastDisconnect"), "Session ended locally");
  auto result = host_->waitForEvent(testsupport::isResult("e"), 10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(text(*result, "error"), "");
  auto log = relayLog(relay_, code_, "HOST");
  // Fatal, because the next line indexes the first element.
  ASSERT_EQ(log.ofType("SESSION_END").size(), 1u);
  EXPECT_EQ(log.ofType("SESSION_END")[0].size(), 1u);  // {"type":"SESSION_END"} and nothing else
}

TEST_F(LinkTest, ProbesWithoutAnswerAreLostOnceAndStrangePongsIgnored) {
  bothConnected();
  filter("CLIENT", "from", "PONG");
  send("HOST", "text", quoted(R"({"id":"00000000000000000000000000000000","type":"PONG"})"));
  // Unlike the PONG before it, whose id has the proper 32 hex digits, this one has a malformed id.
  // The HOST must ignore both.
  send("HOST", "text", quoted(R"({"id":"x","type":"PONG"})"));
  // Wait until some probes are well past their 3 s.
  EXPECT_FALSE(waitState(*host_, statusIs("RECONNECTING"), 6500ms)) << host_->transcriptText();

  // The 6.5 s wait above served two purposes: it showed that the strange PONGs did not break the
  // link, and it gave probes time to pass their 3 s more than once, which is why at least two
  // losses are required below.
  auto log = relayLog(relay_, code_, "HOST");
  std::map<std::string, int> lost;
  // Counts messages per id, starting from zero for a new one. An id reported lost twice ends up at
  // 2 and fails the check below.
  for (const auto& m : log.ofType("LATENCY_LOST")) ++lost[text(m, "id")];
  // Every probe sent after the filter and answered by nobody is lost exactly once.
  int pastTimeout = 0;
  for (const auto& [id, count] : lost) {
    EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(id.size(), 32u);
    ++pastTimeout;
  }
  EXPECT_GE(pastTimeout, 2);
  // A probe is either reported or lost, never both. Reports can still be in the log from probes
  // answered before the filter was set.
  for (const auto& report : log.ofType("LATENCY_REPORT")) {
    EXPECT_EQ(lost.count(text(report, "id")), 0u);
    EXPECT_NE(text(report, "id"), "00000000000000000000000000000000");
  }
  EXPECT_EQ(lost.count("00000000000000000000000000000000"), 0u);
}

TEST_F(LinkTest, ProtocolBreachesEndTheSession) {
  // `role` names the agent that receives `message`, which is also the one that must end in
  // "ERROR".
  struct Case {
    const char* role;
    const char* message;
    const char* error;
  };
  // The first two rows share an error for different reasons: the HOST gets a well-formed PING
  // although it is the side that sends the probes, and the CLIENT gets one whose id has 16 hex
  // digits instead of 32. The last row repeats AUTHENTICATED on a link that is already
  // authenticated.
  const Case cases[] = {
      {"HOST", R"({"id":"0123456789abcdef0123456789abcdef","type":"PING"})", "Invalid latency probe"},
      {"CLIENT", R"({"id":"0123456789abcdef","type":"PING"})", "Invalid latency probe"},
      {"CLIENT", R"({"id":"0123456789abcdef0123456789abcdef","type":"PONG"})", "Unexpected latency response"},
      {"HOST", R"({"message":"nope","type":"ERROR"})", "Relay rejected the request"},
      {"HOST", R"({"measuredAt":1,"quality":"Good","rttMs":100,"type":"LATENCY"})", "Invalid latency measurement"},
      {"CLIENT", R"({"expiresAt":1,"type":"AUTHENTICATED"})", "Invalid relay authentication response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each breach ends its session, so every row starts with two new agents and a new session.
    // Only the relay is kept.
    host_.reset();
    client_.reset();
    bothConnected();
    // Converted to std::string because == on two C strings would compare pointers, not text.
    Child& target = std::string(c.role) == "HOST" ? *host_ : *client_;
    send(c.role, "text", quoted(c.message));
    auto failed = waitState(target, statusIs("ERROR"), 10s);
    ASSERT_TRUE(failed) << target.transcriptText();
    EXPECT_EQ(text(failed->state, "error"), c.error);
  }
}

class ShortSessionLinkTest : public LinkTest {
 protected:
  // This list replaces the default one, so "-test-controls" is repeated; filter() depends on it.
  // Sessions last 4 s here.
  ShortSessionLinkTest() : LinkTest({"-test-controls", "-expiry", "4s"}) {}
};

TEST_F(ShortSessionLinkTest, ExpiryEndsTheSession) {
  createSession();
  filter("HOST", "to", "SESSION_END");  // the agent's own clock must end it
  ASSERT_TRUE(waitState(*host_, statusIs("WAITING"), 10s)) << host_->transcriptText();
  auto ended = waitState(*host_, statusIs("ENDED"), 10s);
  ASSERT_TRUE(ended) << host_->transcriptText();
  // This wording differs from the "Session ended or expired" that follows a SESSION_END from the
  // relay, so it shows that the agent noticed the expiry itself.
  EXPECT_EQ(text(ended->state, "lastDisconnect"), "Session expired");
  // Expiry is a normal end: the reason goes into lastDisconnect, and the error stays empty.
  EXPECT_EQ(text(ended->state, "error"), "");
}

}  // namespace
