// The public state: its exact JSON form and the state operations.
#include "session/state.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace {

using session::State;

// Returns an empty string on failure, so the caller's comparison fails too instead of reading a
// missing value. EXPECT is used because ASSERT cannot appear in a function that returns a value.
std::string json(const State& s) {
  auto text = core::json::encode(s);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

TEST(StateJSON, FreshStateHasEveryMemberInFixedOrder) {
  // Unset values appear as null or as empty strings, so readers can count on the members being
  // there. The discovery hint is different: it is left out while empty. The stream statistics are
  // written as members of the state itself, not as a nested object.
  EXPECT_EQ(json(session::initialState("CLIENT")),
            R"({"telemetryReceivedAt":null,"network":null,"relayId":"","relayName":"","relaySelection":"",)"
            R"("helperStatus":"","helperPairingCode":"","activeStreams":0,"diagnosticBytesTx":0,)"
            R"("diagnosticBytesRx":0,"diagnosticDurationMs":0,"streamDisconnectReason":"",)"
            R"("telemetry":{"batteryVoltage":null,"ignition":"UNKNOWN","engineState":"UNKNOWN","rpm":null,)"
            R"("status":"IDLE","measuredAt":null,"source":null},"bridgeStatus":"INACTIVE","vehicle":null,)"
            R"("discoveryStatus":"IDLE","role":"CLIENT","status":"IDLE","code":"","peerConnected":false,)"
            R"("rttMs":null,"quality":null,"measuredAt":null,"startedAt":null,"expiresAt":null,)"
            R"("lastDisconnect":"","error":""})");
}

TEST(StateJSON, EmptySnapshot) {
  // Safety, timestamp, update times and support are left out when unset, while the readings, their
  // time and the source are written as null.
  auto text = core::json::encode(telemetry::Empty("IDLE"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"batteryVoltage":null,"ignition":"UNKNOWN","engineState":"UNKNOWN","rpm":null,)"
            R"("status":"IDLE","measuredAt":null,"source":null})");
}

TEST(StateJSON, FullSnapshotAndOptionalMembers) {
  telemetry::Snapshot s = telemetry::Empty("OK");
  s.Safety = "NORMAL";
  s.Timestamp = 1700000000123;
  // Once the update times are present, a missing one inside them is written as null: the middle
  // value gives "ignition":null.
  s.UpdatedAt = telemetry::FieldTimes{1, std::nullopt, 3};
  s.Sample.BatteryVoltage = 12.6;
  s.Sample.RPM = 800;
  // The sample and the snapshot each have a source, and only the snapshot's is written. This text
  // must not turn up in the output.
  s.Sample.Source = "never written";
  s.MeasuredAt = 3;
  s.Source = "OBD";
  s.Support = telemetry::Support{"p1", true, "OK", "OK", "UNAVAILABLE"};
  auto text = core::json::encode(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"safety":"NORMAL","timestamp":1700000000123,"updatedAt":{"battery":1,"ignition":null,"engine":3},)"
            R"("batteryVoltage":12.6,"ignition":"UNKNOWN","engineState":"UNKNOWN","rpm":800,"status":"OK",)"
            R"("measuredAt":3,"source":"OBD","support":{"profileId":"p1","concurrent":true,"battery":"OK",)"
            R"("ignition":"OK","engine":"UNAVAILABLE"}})");

  // Reading the text back with the strict decoder shows that it accepts every optional member that
  // the encoder can write for a snapshot.
  telemetry::Snapshot back;
  ASSERT_TRUE(core::json::strictJSON(*text, back).ok());
  s.Sample.Source.clear();  // not carried by JSON
  EXPECT_EQ(back, s);
}

TEST(StateJSON, IdentityLeavesOutAbsentMembers) {
  // The empty strings are the MAC and the platform, and nullopt is the DoIP part. All three must
  // be missing from the JSON instead of appearing empty.
  enet::Identity hsfz{"WBA00000000000001", "", "169.254.1.2", "en7", "169.254.1.1", "HSFZ", std::nullopt, ""};
  auto a = core::json::encode(hsfz);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, R"({"vin":"WBA00000000000001","gatewayIp":"169.254.1.2","interfaceName":"en7",)"
                R"("interfaceAddress":"169.254.1.1","protocol":"HSFZ"})");

  enet::Identity doip = hsfz;
  doip.Protocol = "DOIP";
  doip.MAC = "00:1A:37:00:00:01";
  // The address is written in decimal: 0x1010 is 4096 + 16 = 4112. The sync status is absent at
  // first, so "furtherAction" ends the object.
  doip.DoIP = enet::DoIPIdentity{2, 0x1010, "001A37000001", "001A37000001", 0, std::nullopt};
  doip.Platform = "G";
  auto b = core::json::encode(doip);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, R"({"vin":"WBA00000000000001","mac":"00:1A:37:00:00:01","gatewayIp":"169.254.1.2",)"
                R"("interfaceName":"en7","interfaceAddress":"169.254.1.1","protocol":"DOIP",)"
                R"("doip":{"version":2,"logicalAddress":4112,"eid":"001A37000001","gid":"001A37000001",)"
                R"("furtherAction":0},"platform":"G"})");
  doip.DoIP->SyncStatus = 16;
  auto c = core::json::encode(doip);
  ASSERT_TRUE(c.ok());
  // The closing brace in the searched text proves that the sync status comes last in the object,
  // and that it is written as the number 16.
  EXPECT_NE(c->find(R"("furtherAction":0,"syncStatus":16})"), std::string::npos);
}

TEST(StateJSON, WholeStateReadsBack) {
  State s = session::initialState("HOST");
  // The quality values are current, median, p95, jitter, loss and state. The one sample has no
  // jitter, so an empty optional inside a list has to survive the round trip too.
  s.Network = session::NetworkSnapshot{1000, {12.5, 13.0, 20.25, 1.5, 0, "STABLE"}, std::vector<session::LatencySample>{{990, 12.5, std::nullopt}}};
  s.Stats = transport::Stats{1, 10, 20, 30, "EOF"};
  s.DiscoveryHint = "NO_RESPONSE";
  s.RTT = 12.5;
  s.Quality = "Excellent";
  s.MeasuredAt = 1000;
  // Markup characters may be escaped in the output, but must read back as the same characters.
  s.Error = "a <b> & c";
  auto text = core::json::encode(s);
  ASSERT_TRUE(text.ok());
  // A non-empty hint appears, and its place is between the discovery status and the role.
  EXPECT_NE(text->find(R"("discoveryStatus":"IDLE","discoveryHint":"NO_RESPONSE","role")"), std::string::npos);
  State back;
  ASSERT_TRUE(core::json::strictJSON(*text, back).ok());
  EXPECT_EQ(back, s);
}

// Fields that the operations clear are given values other than their cleared ones, so a forgotten
// reset shows. The network and vehicle are default-constructed but present, which is enough to
// tell them from absent.
State busyState() {
  State s = session::initialState("CLIENT");
  s.Status = "CONNECTED";
  s.PeerConnected = true;
  s.Network = session::NetworkSnapshot{};
  s.RTT = 40;
  s.Quality = "Excellent";
  s.MeasuredAt = 5;
  s.Vehicle = enet::Identity{};
  s.DiscoveryStatus = "FOUND";
  s.DiscoveryHint = "NO_RESPONSE";
  s.BridgeStatus = "READY";
  s.Telemetry = telemetry::Empty("OK");
  s.TelemetryReceivedAt = 77;
  s.RelaySelection = "SELECTED";
  s.Code = "VANT-ABCDEF";
  s.Stats.TX = 9;
  return s;
}

// The common result of ending, reconnecting and losing the peer: what depended on the live
// connection is gone. The discovery status becomes "DISCONNECTED", not the "IDLE" of a fresh
// state.
void expectLatencyAndVehicleCleared(const State& s) {
  EXPECT_FALSE(s.Network);
  EXPECT_FALSE(s.RTT);
  EXPECT_FALSE(s.Quality);
  EXPECT_FALSE(s.MeasuredAt);
  EXPECT_FALSE(s.Vehicle);
  EXPECT_EQ(s.DiscoveryStatus, "DISCONNECTED");
  EXPECT_EQ(s.DiscoveryHint, "");
  EXPECT_EQ(s.BridgeStatus, "INACTIVE");
  EXPECT_EQ(s.Telemetry, telemetry::Empty("IDLE"));
  EXPECT_EQ(s.TelemetryReceivedAt, 77);  // kept
}

TEST(StateOperations, EndedFailedReconnecting) {
  State s = busyState();
  session::markEnded(s, "Session ended locally");
  EXPECT_EQ(s.Status, "ENDED");
  EXPECT_EQ(s.RelaySelection, "");
  EXPECT_FALSE(s.PeerConnected);
  EXPECT_EQ(s.LastDisconnect, "Session ended locally");
  expectLatencyAndVehicleCleared(s);

  // Applied to the state that has already ended, to show that a failure sets its own error and
  // keeps the earlier disconnect reason.
  session::markFailed(s, "Relay unavailable. Check your connection and retry.");
  EXPECT_EQ(s.Status, "ERROR");
  EXPECT_EQ(s.Error, "Relay unavailable. Check your connection and retry.");
  EXPECT_EQ(s.LastDisconnect, "Session ended locally");  // unchanged by a failure

  State r = busyState();
  session::markReconnecting(r);
  EXPECT_EQ(r.Status, "RECONNECTING");
  EXPECT_EQ(r.LastDisconnect, "Relay connection lost");
  EXPECT_FALSE(r.PeerConnected);
  // The session code survives a lost connection, unlike the latency and vehicle data.
  EXPECT_EQ(r.Code, "VANT-ABCDEF");
  expectLatencyAndVehicleCleared(r);
}

TEST(StateOperations, PeerAuthenticatedResetGranted) {
  State s = busyState();
  session::markPeer(s, false);
  EXPECT_EQ(s.Status, "WAITING");
  EXPECT_FALSE(s.PeerConnected);
  expectLatencyAndVehicleCleared(s);
  // Follows on from the cleared state: a returning peer sets the status and the flag again.
  session::markPeer(s, true);
  EXPECT_EQ(s.Status, "CONNECTED");
  EXPECT_TRUE(s.PeerConnected);

  s.Error = "old";
  session::markAuthenticated(s);
  // Authentication goes back to "WAITING" even from "CONNECTED", so a peer has to be reported
  // again before the state counts as connected.
  EXPECT_EQ(s.Status, "WAITING");
  EXPECT_EQ(s.Error, "");

  State b = busyState();
  b.HelperStatus = "PAIRING";
  session::resetForSession(b);
  // Comparing with a whole fresh state catches any field left over from the old session, including
  // the helper status set above. Only the role carries over, and the status is "CONNECTING".
  State expected = session::initialState("CLIENT");
  expected.Status = "CONNECTING";
  EXPECT_EQ(b, expected);

  // The expiry comes from the credentials, while the start time is the separate last argument,
  // here 1234.
  session::markGranted(b, session::Credentials{"VANT-ABCDEF", "CLIENT", "t", 5000}, 1234);
  EXPECT_EQ(b.Code, "VANT-ABCDEF");
  EXPECT_EQ(b.ExpiresAt, 5000);
  EXPECT_EQ(b.StartedAt, 1234);
}

TEST(SessionCode, Form) {
  struct Case {
    const char* code;
    bool ok;
  };
  // The code needs the exact upper-case prefix and then six characters, no more and no fewer. I,
  // O, 0 and 1, which are easily confused, are refused, while 2 and 9 are accepted.
  for (const Case& c : std::vector<Case>{{"VANT-ABC234", true},
                                         {"VANT-ZZZZZ9", true},
                                         {"VANT-ABCDE1", false},  // the digit one
                                         {"VANT-ABCDEI", false},
                                         {"VANT-ABCDEO", false},
                                         {"VANT-ABCDE0", false},
                                         {"VANT-ABCDE2", true},
                                         {"VANT-abcdef", false},
                                         {"VANT-ABCDE", false},
                                         {"VANT-ABCDEFG", false},
                                         {"vant-ABCDEF", false},
                                         {"", false}}) {
    EXPECT_EQ(session::ValidSessionCode(c.code), c.ok) << c.code;
  }
  // A token is 64 lower-case hexadecimal digits: 63 are too few, and both "A" and "g" are refused.
  EXPECT_TRUE(session::validToken(std::string(64, 'a')));
  EXPECT_FALSE(session::validToken(std::string(63, 'a')));
  EXPECT_FALSE(session::validToken(std::string(64, 'A')));
  EXPECT_FALSE(session::validToken(std::string(63, 'a') + "g"));
}

}  // namespace
