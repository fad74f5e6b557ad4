// The development relay's websocket side, driven by a plain websocket client
// playing both agents: AUTH and its refusals, peer presence, forwarding and
// its direction rules, size limits, the round-trip figures, pings, the end
// of a session, and the test controls.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/clock.h"
#include "core/json.h"
#include "session/message.h"
#include "session/network.h"
#include "session/state.h"
#include "support/dev_relay.h"
#include "support/process.h"
#include "support/ws_client.h"

namespace {

using testsupport::authText;
using testsupport::describe;
using testsupport::get;
using testsupport::messageType;
using testsupport::post;
using testsupport::Reply;
using testsupport::WsClient;
using testsupport::WsMessage;
using Relay = testsupport::DevRelay;
using namespace std::chrono_literals;
namespace bj = boost::json;

constexpr std::uint16_t Policy = 1008;
constexpr std::uint16_t Normal = 1000;

struct Session {
  session::Credentials host;
  session::Credentials client;

  const session::Credentials& of(const std::string& role) const {
    return role == session::RoleHost ? host : client;
  }
};

session::Credentials credentials(const Reply& r) {
  session::Credentials c;
  EXPECT_EQ(r.status, 201u) << describe(r);
  core::Status st = core::json::strictJSON(r.body, c);
  EXPECT_TRUE(st) << st.message() << ": " << r.body;
  return c;
}

Session newSession(Relay& relay) {
  Session s;
  s.host = credentials(post(relay.https(), "/api/sessions"));
  s.client = credentials(post(relay.https(), "/api/sessions/" + s.host.Code + "/join"));
  return s;
}

std::string authenticatedText(std::int64_t expiresAt) {
  return R"({"expiresAt":)" + std::to_string(expiresAt) + R"(,"type":"AUTHENTICATED"})";
}

std::string peerText(bool connected) {
  return std::string(R"({"connected":)") + (connected ? "true" : "false") +
         R"(,"type":"PEER_STATUS"})";
}

// A websocket to the relay, over TLS or plain HTTP.
std::unique_ptr<WsClient> dial(Relay& relay, bool tls = true) {
  auto ws = tls ? std::make_unique<WsClient>(relay.httpsOrigin(), relay.caFile().string())
                : std::make_unique<WsClient>(relay.httpOrigin());
  EXPECT_TRUE(ws->connected()) << ws->error();
  return ws;
}

// Expects the next message to be exactly `text`.
void expectText(WsClient& ws, const std::string& text, WsClient::Duration timeout = 5s) {
  WsMessage m = ws.next(timeout);
  EXPECT_TRUE(m.isText() && m.data == text) << "want " << text << ", got " << m.describe();
}

// Expects the connection to end with a close frame of `code` and `reason`.
void expectClose(WsClient& ws, std::uint16_t code, const std::string& reason,
                 WsClient::Duration timeout = 5s) {
  WsMessage m = ws.waitClosed(timeout);
  ASSERT_TRUE(m.isClosed()) << m.describe();
  EXPECT_EQ(m.closeCode, code) << m.describe();
  EXPECT_EQ(m.closeReason, reason) << m.describe();
}

// A connection of `role`, authenticated, its AUTHENTICATED and PEER_STATUS read.
std::unique_ptr<WsClient> join(Relay& relay, const Session& s, const std::string& role,
                               bool peerPresent, bool tls = true) {
  auto ws = dial(relay, tls);
  const session::Credentials& c = s.of(role);
  EXPECT_TRUE(ws->sendText(authText(c.Code, role, c.Token)));
  expectText(*ws, authenticatedText(c.ExpiresAt));
  expectText(*ws, peerText(peerPresent));
  return ws;
}

// Both roles connected; the HOST's PEER_STATUS for the CLIENT's arrival read.
struct Pair {
  std::unique_ptr<WsClient> host;
  std::unique_ptr<WsClient> client;
};

Pair joinBoth(Relay& relay, const Session& s) {
  Pair p;
  p.host = join(relay, s, "HOST", false);
  p.client = join(relay, s, "CLIENT", true, /*tls=*/false);
  expectText(*p.host, peerText(true));
  return p;
}

// Nothing at all arrives on `ws` for `d`.
void expectQuiet(WsClient& ws, WsClient::Duration d) {
  WsMessage m = ws.next(d);
  EXPECT_EQ(m.kind, WsMessage::Kind::Timeout) << m.describe();
}

std::string json(auto fill) {
  core::json::Writer w;
  w.beginObject();
  fill(w);
  w.endObject();
  return std::move(w.text());
}

const std::string VehicleKey(64, 'a');
const std::string ProbeID = "0123456789abcdef0123456789abcdef";

// ---------------------------------------------------------------------------

TEST(DevRelayLink, AuthenticatesEachRoleAndReportsPeerPresence) {
  Relay relay({"-test-controls"});
  const Session s = newSession(relay);

  auto host = join(relay, s, "HOST", /*peerPresent=*/false);
  auto client = join(relay, s, "CLIENT", /*peerPresent=*/true, /*tls=*/false);
  expectText(*host, peerText(true));

  // What the relay says decodes with the agent's own strict decoder.
  for (const std::string& text : {authenticatedText(s.host.ExpiresAt), peerText(true)}) {
    EXPECT_TRUE(session::decodeMessage(text)) << text;
  }

  // The CLIENT leaves and comes back: the HOST hears both.
  ASSERT_TRUE(client->close(Normal));
  expectText(*host, peerText(false));
  client = join(relay, s, "CLIENT", true);
  expectText(*host, peerText(true));

  // The HOST drops without a close frame: the CLIENT hears it too.
  host->drop();
  expectText(*client, peerText(false));

  Relay::WsLog log = relay.wsLog(s.host.Code, "CLIENT");
  EXPECT_EQ(log.connections, 2u);
  EXPECT_TRUE(log.connected);
  EXPECT_EQ(relay.wsLog(s.host.Code, "HOST").connected, false);
}

TEST(DevRelayLink, RefusesConnectionsThatDoNotAuthenticate) {
  Relay relay({"-test-controls"});
  const Session s = newSession(relay);
  const session::Credentials& h = s.host;
  const std::string other = newSession(relay).host.Token;

  struct Case {
    std::string name;
    std::string first;  // the first message; empty: a binary message
    std::string reason;
  } cases[] = {
      {"binary first", "", "Authentication required"},
      {"another type first", R"({"id":"x","type":"PING"})", "Authentication required"},
      {"not JSON", "AUTH", "Authentication required"},
      {"two JSON values", authText(h.Code, "HOST", h.Token) + "{}", "Authentication required"},
      {"protocol version 2", authText(h.Code, "HOST", h.Token, 2), "Incompatible protocol version"},
      {"another session's token", authText(h.Code, "HOST", other), "Authentication failed"},
      {"the CLIENT's token as HOST", authText(h.Code, "HOST", s.client.Token),
       "Authentication failed"},
      {"unknown code", authText("VANT-ABCDEF", "HOST", h.Token), "Authentication failed"},
      {"unknown role", authText(h.Code, "ADMIN", h.Token), "Authentication failed"},
      {"member missing",
       R"({"code":")" + h.Code + R"(","role":"HOST","token":")" + h.Token + R"(","type":"AUTH"})",
       "Authentication failed"},
      {"member too many",
       R"({"code":")" + h.Code + R"(","extra":1,"role":"HOST","token":")" + h.Token +
           R"(","type":"AUTH","version":3})",
       "Authentication failed"},
      {"member in other case",
       R"({"Code":")" + h.Code + R"(","role":"HOST","token":")" + h.Token +
           R"(","type":"AUTH","version":3})",
       "Authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = dial(relay);
    ASSERT_TRUE(c.first.empty() ? ws->sendBinary("\x01\x01") : ws->sendText(c.first));
    expectClose(*ws, Policy, c.reason);
  }

  // None of them took the HOST's place.
  auto host = join(relay, s, "HOST", false);

  // A second connection of a role is refused; the first stays and works.
  {
    auto second = dial(relay, /*tls=*/false);
    ASSERT_TRUE(second->sendText(authText(h.Code, "HOST", h.Token)));
    expectClose(*second, Policy, "Role already connected");
  }
  auto client = join(relay, s, "CLIENT", true);
  expectText(*host, peerText(true));
  const std::string ping = R"({"id":")" + ProbeID + R"(","type":"PING"})";
  ASSERT_TRUE(host->sendText(ping));
  expectText(*client, ping);

  // An expired session refuses AUTH like an unknown one.
  EXPECT_EQ(post(relay.plain(), "/test/expire?code=" + h.Code).status, 200u);
  auto late = dial(relay);
  ASSERT_TRUE(late->sendText(authText(s.client.Code, "CLIENT", s.client.Token)));
  expectClose(*late, Policy, "Authentication failed");
}

TEST(DevRelayLink, ClosesAConnectionThatSendsNothing) {
  Relay relay;
  auto ws = dial(relay);
  const auto start = std::chrono::steady_clock::now();
  expectClose(*ws, Policy, "Authentication timeout", 15s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
}

TEST(DevRelayLink, ForwardsEachTypeOnlyInItsDirection) {
  Relay relay({"-test-controls"});
  const Session s = newSession(relay);
  Pair p = joinBoth(relay, s);

  const std::string vehicle =
      R"({"type":"VEHICLE_FOUND","vehicle":{"vin":"WBA00000000000001","gatewayIp":"169.254.1.1",)"
      R"("interfaceName":"en7","interfaceAddress":"169.254.1.2"}})"
      "\n";
  struct Case {
    bool fromHost;
    std::string text;
  } forwarded[] = {
      {true, R"({"id":")" + ProbeID + R"(","type":"PING"})"
             "\n"},
      {false, R"({"id":")" + ProbeID + R"(","type":"PONG"})"
              "\n"},
      {false, vehicle},
      {false, R"({"reason":"STALE","type":"VEHICLE_LOST"})"},
      {false, R"({"telemetry":{},"type":"TELEMETRY","vehicleKey":")" + VehicleKey + R"("})"},
      {true, R"({"type":"OPEN_STREAM","streamId":1,"vehicleKey":")" + VehicleKey + R"("})"},
      {false, R"({"type":"STREAM_OPENED","streamId":1})"},
      {false, R"({"type":"STREAM_FAILED","streamId":2,"reason":"OPEN_FAILED"})"},
      {false, R"({"type":"CLOSE_STREAM","streamId":1,"reason":"EOF"})"},
      {true, R"({"type":"CLOSE_STREAM","streamId":1,"reason":"EOF"})"},
  };
  for (const Case& c : forwarded) {
    SCOPED_TRACE(c.text);
    WsClient& from = c.fromHost ? *p.host : *p.client;
    WsClient& to = c.fromHost ? *p.client : *p.host;
    ASSERT_TRUE(from.sendText(c.text));
    expectText(to, c.text);
  }

  // Binary frames go both ways unchanged, up to the largest message.
  const std::string frame = std::string("\x01\x01\x00\x00\x00\x01\x00\x00\x40\x00", 10) +
                            std::string(16384, '\xa5');
  ASSERT_EQ(frame.size(), 16394u);
  for (bool fromHost : {true, false}) {
    ASSERT_TRUE((fromHost ? p.host : p.client)->sendBinary(frame));
    WsMessage m = (fromHost ? p.client : p.host)->next();
    EXPECT_TRUE(m.isBinary() && m.data == frame) << m.describe();
  }

  // Without the peer, forwarded traffic is dropped and the sender stays.
  ASSERT_TRUE(p.client->close(Normal));
  expectText(*p.host, peerText(false));
  ASSERT_TRUE(p.host->sendText(R"({"type":"OPEN_STREAM","streamId":3,"vehicleKey":")" +
                               VehicleKey + R"("})"));
  ASSERT_TRUE(p.host->sendBinary(frame));
  p.client = join(relay, s, "CLIENT", true);
  expectText(*p.host, peerText(true));
  expectQuiet(*p.client, 300ms);
  Relay::WsLog hostLog = relay.wsLog(s.host.Code, "HOST");
  ASSERT_FALSE(hostLog.received.empty());
  EXPECT_EQ(messageType(hostLog.received.back()), "OPEN_STREAM");

  // A breach closes only the connection that made it; its role may return.
  struct Breach {
    std::string role;
    std::string text;  // empty: binaryBytes of the next member
    std::size_t binaryBytes;
    std::string reason;
  } breaches[] = {
      {"HOST", R"({"id":"x","type":"PONG"})", 0, "Invalid control traffic"},
      {"HOST", R"({"telemetry":{},"type":"TELEMETRY","vehicleKey":"k"})", 0,
       "Invalid control traffic"},
      {"CLIENT", R"({"id":"x","type":"PING"})", 0, "Invalid control traffic"},
      {"CLIENT", R"({"id":"x","rttMs":1,"type":"LATENCY_REPORT"})", 0, "Invalid control traffic"},
      {"CLIENT", R"({"type":"OPEN_STREAM","streamId":1,"vehicleKey":"k"})", 0,
       "Invalid stream control"},
      {"HOST", R"({"type":"STREAM_OPENED","streamId":1})", 0, "Invalid stream control"},
      {"HOST", R"({"type":"HELLO"})", 0, "Invalid control traffic"},
      {"HOST", R"({"type":"AUTHENTICATED","expiresAt":1})", 0, "Invalid control traffic"},
      {"CLIENT", R"({"kind":"PONG"})", 0, "Invalid control traffic"},
      {"CLIENT", "[1,2]", 0, "Invalid control traffic"},
      {"HOST", R"({"type":"PING","type":"PING"})", 0, "Invalid control traffic"},
      {"HOST", R"({"type":"SESSION_END","reason":"bye"})", 0, "Invalid control traffic"},
      {"HOST", std::string(8193, ' '), 0, "Invalid control traffic"},
      {"CLIENT", "", 16395, "Invalid control traffic"},
  };
  for (const Breach& b : breaches) {
    SCOPED_TRACE(b.role + " " + b.text.substr(0, 80) + " " + std::to_string(b.binaryBytes));
    auto& ws = b.role == "HOST" ? p.host : p.client;
    auto& peer = b.role == "HOST" ? p.client : p.host;
    ASSERT_TRUE(b.text.empty() ? ws->sendBinary(std::string(b.binaryBytes, '\x01'))
                               : ws->sendText(b.text));
    expectClose(*ws, Policy, b.reason);
    expectText(*peer, peerText(false));
    ws = join(relay, s, b.role, true);
    expectText(*peer, peerText(true));
  }
  // The largest text message is still fine.
  const std::string largest = R"({"reason":")" + std::string(8192 - 35, 'x') +
                              R"(","type":"VEHICLE_LOST"})";
  ASSERT_EQ(largest.size(), 8192u);
  ASSERT_TRUE(p.client->sendText(largest));
  expectText(*p.host, largest);
}

// The rate limits count per connection: a role that reconnects starts over.
// With a forwarding delay every forwarded message, text or binary, is held
// that long and the order of a direction holds; the delays of messages sent
// in a row overlap, as on a long line, rather than add up.
TEST(DevRelayLink, HoldsForwardedMessagesForTheDelayInOrder) {
  constexpr auto Delay = 300ms;
  Relay relay({"-forward-delay-ms", std::to_string(Delay.count())});
  const Session s = newSession(relay);
  Pair p = joinBoth(relay, s);

  const std::string open = R"({"type":"OPEN_STREAM","streamId":1,"vehicleKey":")" + VehicleKey + R"("})";
  const std::string close = R"({"type":"CLOSE_STREAM","streamId":1,"reason":"EOF"})";
  auto frame = [](char fill) {
    return std::string("\x01\x01\x00\x00\x00\x01\x00\x00\x00\x08", 10) + std::string(8, fill);
  };
  struct Sent {
    bool binary;
    std::string data;
  } sent[] = {{false, open}, {true, frame('a')}, {true, frame('b')}, {false, close}, {true, frame('c')}};

  const auto start = std::chrono::steady_clock::now();
  for (const Sent& m : sent) {
    ASSERT_TRUE(m.binary ? p.host->sendBinary(m.data) : p.host->sendText(m.data));
  }
  std::vector<std::chrono::steady_clock::duration> arrived;
  for (const Sent& m : sent) {
    WsMessage got = p.client->next();
    arrived.push_back(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(got.isBinary(), m.binary) << got.describe();
    EXPECT_EQ(got.data, m.data) << got.describe();
  }
  EXPECT_GE(arrived.front(), Delay) << "the first message was not held";
  EXPECT_LT(arrived.back() - arrived.front(), Delay) << "the delays added up instead of overlapping";

  // The other direction is held the same way.
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.client->sendText(close));
  expectText(*p.host, close);
  EXPECT_GE(std::chrono::steady_clock::now() - back, Delay);
}

TEST(DevRelayLink, LimitsTextTrafficPerConnection) {
  Relay relay({"-test-controls"});
  const Session s = newSession(relay);
  struct Case {
    std::string role;
    std::string text;
    int allowed;
    std::string reason;
  } cases[] = {
      {"HOST", R"({"type":"CLOSE_STREAM","streamId":1,"reason":"EOF"})", 2000, "Control frame limit"},
      {"CLIENT", R"({"telemetry":{},"type":"TELEMETRY","vehicleKey":")" + VehicleKey + R"("})", 100,
       "Telemetry rate limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Alone in the session, so that nothing is forwarded.
    auto ws = join(relay, s, c.role, false);
    for (int i = 0; i < c.allowed; ++i) ASSERT_TRUE(ws->sendText(c.text)) << i;
    EXPECT_EQ(ws->next(100ms).kind, WsMessage::Kind::Timeout);
    ASSERT_TRUE(ws->sendText(c.text));
    expectClose(*ws, Policy, c.reason);
  }
}

TEST(DevRelayLink, EndsTheSessionForBothRoles) {
  Relay relay({"-test-controls"});

  // An agent ends it: the other role hears why, both connections close, and
  // the session is gone for a new AUTH and for joining.
  {
    const Session s = newSession(relay);
    Pair p = joinBoth(relay, s);
    ASSERT_TRUE(p.host->sendText(session::encodeSessionEnd()));
    expectText(*p.client, R"({"reason":"Session ended by HOST","type":"SESSION_END"})");
    expectClose(*p.client, Normal, "Session ended");
    expectClose(*p.host, Normal, "Session ended");
    EXPECT_EQ(relay.wsLog(s.host.Code, "HOST").received.back(), session::encodeSessionEnd());
    auto again = dial(relay);
    ASSERT_TRUE(again->sendText(authText(s.host.Code, "HOST", s.host.Token)));
    expectClose(*again, Policy, "Authentication failed");
    EXPECT_EQ(post(relay.https(), "/api/sessions/" + s.host.Code + "/join").status, 404u);
  }

  // Expired by request: SESSION_END to both.
  {
    const Session s = newSession(relay);
    Pair p = joinBoth(relay, s);
    EXPECT_EQ(post(relay.plain(), "/test/expire?code=" + s.host.Code).status, 200u);
    for (WsClient* ws : {p.host.get(), p.client.get()}) {
      expectText(*ws, R"({"reason":"Session expired","type":"SESSION_END"})");
      expectClose(*ws, Normal, "Session ended");
    }
  }

  // Expired by time, with the HOST's SESSION_END held back: the HOST hears
  // nothing and its connection stays open a while, so that an agent's own
  // expiry check comes first.
  {
    const Session s = newSession(relay);
    Pair p = joinBoth(relay, s);
    relay.wsFilter(s.host.Code, "HOST", "to", "SESSION_END");
    const std::int64_t expiry = core::NowMs() + 500;
    relay.wsExpiry(s.host.Code, expiry);
    expectText(*p.client, R"({"reason":"Session expired","type":"SESSION_END"})");
    EXPECT_GE(core::NowMs(), expiry);
    expectClose(*p.client, Normal, "Session ended");
    expectQuiet(*p.host, 2s);
    expectClose(*p.host, Normal, "Session ended", 10s);
  }
}

TEST(DevRelayLink, PingsAuthenticatedConnections) {
  Relay relay({"-test-controls", "-ws-ping", "100ms"});
  const Session s = newSession(relay);
  relay.wsNext(R"({"role":"CLIENT","action":"silent"})");
  auto host = join(relay, s, "HOST", false);
  auto held = dial(relay);
  ASSERT_TRUE(held->sendText(authText(s.client.Code, "CLIENT", s.client.Token)));
  host->pump(1s);
  held->pump(100ms);
  EXPECT_GE(host->pings(), 3u);
  EXPECT_EQ(held->pings(), 0u);
  // The held connection got no answer and stays open.
  expectQuiet(*held, 100ms);
}

TEST(DevRelayLink, DerivesLatencyFromTheHostsReports) {
  Relay relay({"-test-controls"});
  const Session s = newSession(relay);
  Pair p = joinBoth(relay, s);

  // A probe goes to the CLIENT; the HOST reports its round trip; both get
  // the figures, which the agent's checks accept.
  const std::string ping = session::encodePing(ProbeID);
  ASSERT_TRUE(p.host->sendText(ping));
  expectText(*p.client, ping);
  ASSERT_TRUE(p.host->sendText(*session::encodeLatencyReport(ProbeID, 120.5)));
  for (WsClient* ws : {p.host.get(), p.client.get()}) {
    std::optional<std::string> latency = ws->nextOfType("LATENCY");
    ASSERT_TRUE(latency);
    core::Result<session::message> m = session::decodeMessage(*latency);
    ASSERT_TRUE(m) << *latency;
    EXPECT_TRUE(session::validLatency(*m, true)) << *latency;
    EXPECT_EQ(m->RTT, 120.5);
    EXPECT_EQ(m->Quality, "Fair");
    EXPECT_NEAR(static_cast<double>(m->MeasuredAt), static_cast<double>(core::NowMs()), 5000);
    EXPECT_TRUE(latency->starts_with(R"({"measuredAt":)")) << "members in ascending order";

    std::optional<std::string> quality = ws->nextOfType("NETWORK_QUALITY");
    ASSERT_TRUE(quality);
    core::Result<session::message> q = session::decodeMessage(*quality);
    ASSERT_TRUE(q) << *quality;
    ASSERT_TRUE(q->Network);
    EXPECT_TRUE(session::validNetwork(*q->Network)) << *quality;
    ASSERT_EQ(q->Network->Samples->size(), 1u);
    EXPECT_EQ(q->Network->Quality.Current, 120.5);
    EXPECT_EQ(q->Network->Samples->front().Timestamp, m->MeasuredAt);
  }

  // Three losses in a row make the round trip unavailable for both.
  for (int i = 0; i < 3; ++i) {
    const std::string id = ProbeID.substr(0, 31) + std::to_string(i);
    ASSERT_TRUE(p.host->sendText(session::encodePing(id)));
    ASSERT_TRUE(p.host->sendText(session::encodeLatencyLost(id)));
  }
  for (WsClient* ws : {p.host.get(), p.client.get()}) {
    std::optional<std::string> gone = ws->nextOfType("LATENCY_UNAVAILABLE");
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, R"({"type":"LATENCY_UNAVAILABLE"})");
  }

  // A report or loss for a probe the HOST never sent (or already settled)
  // is refused; so is a round trip out of range.
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {*session::encodeLatencyReport(ProbeID, 10), "Unexpected latency report"},
      {session::encodeLatencyLost("f" + ProbeID.substr(1)), "Unexpected latency report"},
      {R"({"id":")" + ProbeID + R"(","rttMs":10001,"type":"LATENCY_REPORT"})",
       "Invalid control traffic"},
      {R"({"id":")" + ProbeID + R"(","rttMs":"10","type":"LATENCY_REPORT"})",
       "Invalid control traffic"},
      {R"({"id":")" + ProbeID + R"(","type":"LATENCY_REPORT"})", "Invalid control traffic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The id is a probe the relay saw, so only the named fault remains.
    ASSERT_TRUE(p.host->sendText(session::encodePing(ProbeID)));
    if (c.reason == "Unexpected latency report" && c.text.find("LATENCY_REPORT") != std::string::npos) {
      ASSERT_TRUE(p.host->sendText(*session::encodeLatencyReport(ProbeID, 5)));
    }
    ASSERT_TRUE(p.host->sendText(c.text));
    expectClose(*p.host, Policy, c.reason);
    // The CLIENT may see the settling report's figures first.
    EXPECT_EQ(p.client->nextOfType("PEER_STATUS"), peerText(false));
    p.host = join(relay, s, "HOST", true);
    EXPECT_EQ(p.client->nextOfType("PEER_STATUS"), peerText(true));
  }
}

TEST(DevRelayLink, ArmedAnswersReplaceTheAuthAnswer) {
  Relay relay({"-test-controls"});
  const Session s = newSession(relay);
  const std::string hostAuth = authText(s.host.Code, "HOST", s.host.Token);

  // Queued in order, consumed one per AUTH of that role.
  relay.wsNext(R"({"role":"HOST","action":"silent"})");
  relay.wsNext(R"({"role":"HOST","action":"close","closeCode":1008,"reason":"Role already connected","count":2})");
  relay.wsNext(R"({"role":"HOST","action":"authenticated","expiresAtOffsetMs":-1})");
  relay.wsNext(R"({"role":"HOST","action":"raw","text":"{\"type\":\"PEER_STATUS\"}"})");
  relay.wsNext(R"({"role":"CLIENT","action":"close","closeCode":4000,"reason":"x"})");

  auto silent = dial(relay);
  ASSERT_TRUE(silent->sendText(hostAuth));
  expectQuiet(*silent, 500ms);
  // Whatever it sends later is read and dropped.
  ASSERT_TRUE(silent->sendText("not even JSON"));
  expectQuiet(*silent, 200ms);

  for (int i = 0; i < 2; ++i) {
    auto closed = dial(relay);
    ASSERT_TRUE(closed->sendText(hostAuth));
    expectClose(*closed, Policy, "Role already connected");
  }

  auto offset = dial(relay);
  ASSERT_TRUE(offset->sendText(hostAuth));
  expectText(*offset, authenticatedText(s.host.ExpiresAt - 1));
  expectText(*offset, peerText(false));
  ASSERT_TRUE(offset->close(Normal));

  auto raw = dial(relay);
  ASSERT_TRUE(raw->sendText(hostAuth));
  expectText(*raw, R"({"type":"PEER_STATUS"})");
  expectQuiet(*raw, 200ms);

  // The raw connection is not the HOST: a new one authenticates.
  auto host = join(relay, s, "HOST", false);

  // The HOSTs left the CLIENT's armed answer alone.
  auto refused = dial(relay);
  ASSERT_TRUE(refused->sendText(authText(s.client.Code, "CLIENT", s.client.Token)));
  expectClose(*refused, 4000, "x");
  auto client = join(relay, s, "CLIENT", true);
  expectText(*host, peerText(true));

  Relay::WsLog log = relay.wsLog(s.host.Code, "HOST");
  EXPECT_EQ(log.connections, 6u);
  EXPECT_TRUE(log.connected);
  ASSERT_GE(log.received.size(), 6u);
  EXPECT_EQ(log.received[1], "not even JSON");
  for (const std::string& m : log.received) {
    EXPECT_EQ(m.find(s.host.Token), std::string::npos) << "token in the log: " << m;
  }
  bj::value first = bj::parse(log.received.front());
  EXPECT_EQ(first.at("token").as_string(), "***");
  EXPECT_EQ(first.at("code").as_string(), s.host.Code);
}

TEST(DevRelayLink, ControlsActOnTheCurrentConnection) {
  Relay relay({"-test-controls"});
  const Session s = newSession(relay);
  const std::string& code = s.host.Code;
  Pair p = joinBoth(relay, s);

  // Injected messages go out byte for byte, whatever they are.
  relay.wsSend(json([&](core::json::Writer& w) {
    w.key("code");
    w.string(code);
    w.key("role");
    w.string("HOST");
    w.key("text");
    w.string(R"({"id":"nope","type":"PONG"} )");
  }));
  expectText(*p.host, R"({"id":"nope","type":"PONG"} )");
  relay.wsSend(R"({"code":")" + code + R"(","role":"CLIENT","textBytes":8193})");
  WsMessage big = p.client->next();
  EXPECT_TRUE(big.isText() && big.data.size() == 8193u) << big.describe();
  relay.wsSend(R"({"code":")" + code + R"(","role":"HOST","binaryBytes":20000})");
  WsMessage bin = p.host->next();
  EXPECT_TRUE(bin.isBinary() && bin.data.size() == 20000u) << bin.describe();

  // Filters: the CLIENT's PONG never reaches the HOST (but is logged), and
  // nothing of a filtered type reaches a role while the filter is set.
  relay.wsFilter(code, "CLIENT", "from", "PONG");
  const std::string pong = session::encodePong(ProbeID);
  ASSERT_TRUE(p.client->sendText(pong));
  ASSERT_TRUE(p.client->sendText(R"({"reason":"STALE","type":"VEHICLE_LOST"})"));
  expectText(*p.host, R"({"reason":"STALE","type":"VEHICLE_LOST"})");
  EXPECT_EQ(relay.wsLog(code, "CLIENT").received.end()[-2], pong);
  relay.wsFilter(code, "CLIENT", "from", "PONG", false);
  ASSERT_TRUE(p.client->sendText(pong));
  expectText(*p.host, pong);
  relay.wsFilter(code, "HOST", "to", "VEHICLE_LOST");
  ASSERT_TRUE(p.client->sendText(R"({"reason":"ERROR","type":"VEHICLE_LOST"})"));
  expectQuiet(*p.host, 300ms);

  // A close with any code and reason; the role's next connection is the
  // current one, and the filter still applies across it.
  relay.wsClose(code, "HOST", 4001, "test close");
  expectClose(*p.host, 4001, "test close");
  expectText(*p.client, peerText(false));
  p.host = join(relay, s, "HOST", true);
  expectText(*p.client, peerText(true));
  ASSERT_TRUE(p.client->sendText(R"({"reason":"ERROR","type":"VEHICLE_LOST"})"));
  expectQuiet(*p.host, 300ms);

  // A drop ends the connection without a close frame.
  relay.wsDrop(code, "CLIENT");
  WsMessage dropped = p.client->waitClosed();
  ASSERT_TRUE(dropped.isClosed());
  EXPECT_EQ(dropped.closeCode, 0) << dropped.describe();
  expectText(*p.host, peerText(false));

  // Targets without a connection, unknown sessions and bad bodies.
  struct Case {
    std::string path;
    std::string body;
    unsigned status;
  } cases[] = {
      {"/test/ws/drop", R"({"code":")" + code + R"(","role":"CLIENT"})", 404},
      {"/test/ws/send", R"({"code":")" + code + R"(","role":"CLIENT","text":"x"})", 404},
      {"/test/ws/close", R"({"code":")" + code + R"(","role":"CLIENT","closeCode":1000})", 404},
      {"/test/ws/drop", R"({"code":"VANT-ABCDEF","role":"HOST"})", 404},
      {"/test/ws/filter",
       R"({"code":"VANT-ABCDEF","role":"HOST","direction":"to","type":"PING","drop":true})", 404},
      {"/test/ws/expiry", R"({"code":"VANT-ABCDEF","expiresAt":1})", 404},
      {"/test/ws/next", R"({"role":"HOST","action":"wait"})", 400},
      {"/test/ws/next", R"({"role":"host","action":"silent"})", 400},
      {"/test/ws/next", R"({"role":"HOST","action":"silent","count":0})", 400},
      {"/test/ws/next", R"({"role":"HOST","action":"silent","count":1001})", 400},
      {"/test/ws/next", R"({"role":"HOST","action":"close","closeCode":1005})", 400},
      {"/test/ws/next", R"({"role":"HOST","action":"close"})", 400},
      {"/test/ws/next", R"({"role":"HOST","action":"raw"})", 400},
      {"/test/ws/next", R"({"role":"HOST","action":"silent","text":"x"})", 400},
      {"/test/ws/next", R"({"role":"HOST","action":"silent","extra":1})", 400},
      {"/test/ws/next", R"({"role":"HOST","action":"close","closeCode":1008,"teardown":"rude"})", 400},
      {"/test/ws/next", R"({"role":"HOST","action":"silent","teardown":"drop"})", 400},
      {"/test/ws/send", R"({"code":")" + code + R"(","role":"HOST"})", 400},
      {"/test/ws/send", R"({"code":")" + code + R"(","role":"HOST","text":"x","textBytes":1})",
       400},
      {"/test/ws/send", R"({"code":")" + code + R"(","role":"HOST","binaryBytes":-1})", 400},
      {"/test/ws/close",
       R"({"code":")" + code + R"(","role":"HOST","closeCode":1000,"reason":")" +
           std::string(124, 'r') + R"("})",
       400},
      {"/test/ws/filter", R"({"code":")" + code + R"(","role":"HOST","direction":"in","type":"PING","drop":true})",
       400},
      {"/test/ws/expiry", R"({"code":")" + code + R"(","expiresAt":"soon"})", 400},
      {"/test/ws/nothing", "{}", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Reply r = relay.control(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_NE(r.body.find("\"error\""), std::string::npos) << r.body;
  }
  EXPECT_EQ(get(relay.plain(), "/test/ws/log?code=VANT-ABCDEF&role=HOST").status, 404u);
  EXPECT_EQ(get(relay.plain(), "/test/ws/log?code=" + code + "&role=ADMIN").status, 400u);
  EXPECT_EQ(get(relay.https(), "/test/ws/log?code=" + code + "&role=HOST").status, 404u)
      << "controls are for the plain-HTTP listener only";

  // A log of a session known to the store but never connected is empty.
  const Session fresh = newSession(relay);
  Relay::WsLog empty = relay.wsLog(fresh.host.Code, "CLIENT");
  EXPECT_EQ(empty.connections, 0u);
  EXPECT_FALSE(empty.connected);
  EXPECT_TRUE(empty.received.empty());
}

// A signal ends the relay promptly with status 0 while agents are connected.
TEST(DevRelayLink, StopsWithConnectionsOpen) {
  auto relay = std::make_unique<Relay>(std::vector<std::string>{"-test-controls"});
  const Session s = newSession(*relay);
  Pair p = joinBoth(*relay, s);
  relay->wsNext(R"({"role":"HOST","action":"silent"})");
  auto held = dial(*relay);
  ASSERT_TRUE(held->sendText(authText(s.host.Code, "HOST", s.host.Token)));
  expectQuiet(*held, 100ms);

  relay->child().signal(SIGTERM);
  std::optional<testsupport::ExitStatus> exit = relay->child().waitExit(10s);
  relay->markStopped();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
  for (WsClient* ws : {p.host.get(), p.client.get(), held.get()}) {
    EXPECT_TRUE(ws->waitClosed().isClosed());
  }
}

TEST(DevRelayLink, SurvivesManyDroppedConnections) {
  Relay relay({"-test-controls"});
  const Session s = newSession(relay);
  auto client = join(relay, s, "CLIENT", false);
  constexpr int Rounds = 50;
  for (int i = 0; i < Rounds; ++i) {
    auto host = join(relay, s, "HOST", true);
    expectText(*client, peerText(true));
    relay.wsDrop(s.host.Code, "HOST");
    ASSERT_TRUE(host->waitClosed().isClosed());
    expectText(*client, peerText(false));
  }
  Relay::WsLog log = relay.wsLog(s.host.Code, "HOST");
  EXPECT_EQ(log.connections, static_cast<std::uint64_t>(Rounds));
  EXPECT_FALSE(log.connected);
}

}  // namespace
