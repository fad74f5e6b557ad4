// Relay messages: the exact-members rule of every incoming type, the
// encoders' byte-exact output and the meaning of policy closes.
#include "session/message.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace session;

using Members = std::vector<std::pair<std::string, std::string>>;  // name, raw JSON value

// Members are written in list order with raw values and unescaped names, so a test can build wrong
// types, nulls and duplicate names that a map or a real encoder could not hold. Names must not
// contain quotes or backslashes. An empty list gives "{}".
std::string object(const Members& members) {
  std::string s = "{";
  for (const auto& [name, value] : members) {
    // The text holds just the opening brace, size 1, until the first member is written, so the
    // comma goes before every member except the first.
    if (s.size() > 1) s += ',';
    s += '"' + name + "\":" + value;
  }
  return s + '}';
}

// There is no "mac", "doip" or "platform" here, and the message carrying this record must still
// decode, as those members may be absent.
const std::string VehicleJSON =
    R"({"vin":"WBA00000000000001","gatewayIp":"169.254.10.20","interfaceName":"en7",)"
    R"("interfaceAddress":"169.254.10.1","protocol":"HSFZ"})";
// A null "rpm" is legal inside this record, while a null for a member of the message itself is
// refused.
const std::string TelemetryJSON =
    R"({"batteryVoltage":12.5,"ignition":"ON","engineState":"STOPPED","rpm":null,)"
    R"("status":"LIVE","measuredAt":1700000000000,"source":"HSFZ_KL15"})";
// The two nulls must decode to empty optionals; DecodedValues checks both. The zero packet loss is
// a real value and not an absent one.
const std::string NetworkJSON =
    R"({"timestamp":1700000060000,"quality":{"currentRttMs":12.5,"medianRttMs":null,)"
    R"("p95RttMs":20,"jitterMs":1.5,"packetLossPercent":0,"state":"STABLE"},)"
    R"("samples":[{"timestamp":1700000001000,"rttMs":12.5,"jitterMs":null}]})";

// One message of every type the relay sends, with exactly its members.
const std::vector<Members> ValidMessages = {
    {{"type", R"("AUTHENTICATED")"}, {"expiresAt", "1700003600000"}},
    {{"type", R"("PEER_STATUS")"}, {"connected", "true"}},
    {{"type", R"("ERROR")"}, {"message", R"("Session not found")"}},
    {{"type", R"("SESSION_END")"}, {"reason", R"("expired")"}},
    {{"type", R"("PING")"}, {"id", R"("0123456789abcdef0123456789abcdef")"}},
    {{"type", R"("PONG")"}, {"id", R"("0123456789abcdef0123456789abcdef")"}},
    {{"type", R"("LATENCY")"},
     {"rttMs", "12.5"},
     {"quality", R"("Excellent")"},
     {"measuredAt", "1700000000000"}},
    {{"type", R"("LATENCY_UNAVAILABLE")"}},
    {{"type", R"("NETWORK_QUALITY")"}, {"network", NetworkJSON}},
    {{"type", R"("VEHICLE_FOUND")"}, {"vehicle", VehicleJSON}},
    {{"type", R"("VEHICLE_LOST")"}, {"reason", R"("STALE")"}},
    {{"type", R"("TELEMETRY")"}, {"vehicleKey", R"("k")"}, {"telemetry", TelemetryJSON}},
    {{"type", R"("OPEN_STREAM")"}, {"streamId", "1"}, {"vehicleKey", R"("k")"}},
    {{"type", R"("STREAM_OPENED")"}, {"streamId", "4294967295"}},
    {{"type", R"("STREAM_FAILED")"}, {"streamId", "2"}, {"reason", R"("OPEN_FAILED")"}},
    {{"type", R"("CLOSE_STREAM")"}, {"streamId", "3"}, {"reason", R"("EOF")"}},
};

// A member of the record that the message does not list.
std::pair<std::string, std::string> extraMember(const Members& m) {
  // The added name must not be in the message already, or the case would test a duplicate instead
  // of an unlisted member. PING and PONG have "id" and get "reason"; messages that have "reason"
  // have no "id".
  for (const auto& [name, value] : m) {
    if (name == "id") return {"reason", R"("x")"};
  }
  return {"id", R"("x")"};
}

std::string capitalised(std::string name) {
  // The names passed in start with a lower-case letter, so the result differs from the input, as
  // in "type" to "Type". The cast to unsigned char is needed because toupper is undefined for
  // negative char values.
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

// Every wrong form is derived from a record that has just been accepted, so a refusal can only
// come from the single change made to it.
TEST(DecodeMessage, EveryTypeWithExactlyItsMembers) {
  for (const Members& m : ValidMessages) {
    const std::string text = object(m);
    auto r = decodeMessage(text);
    // This has to be an ASSERT: the next line reads the decoded message, which exists only on
    // success.
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    // Relies on "type" being the first member of every entry in ValidMessages. Its value is raw
    // JSON with the quotes included, so quotes are put around the decoded type before comparing.
    EXPECT_EQ("\"" + r->Type + "\"", m[0].second);

    // Member order does not matter.
    Members reversed(m.rbegin(), m.rend());
    EXPECT_TRUE(decodeMessage(object(reversed)).ok()) << object(reversed);

    // One member too many.
    Members more = m;
    more.push_back(extraMember(m));
    EXPECT_FALSE(decodeMessage(object(more)).ok()) << object(more);

    // A duplicated name fails the shape check.
    Members twice = m;
    // The repeated member has the same value as the first, so even a harmless duplicate is
    // refused. For LATENCY_UNAVAILABLE the repeated member is "type" itself.
    twice.push_back(m.back());
    EXPECT_FALSE(decodeMessage(object(twice)).ok()) << object(twice);

    // Starting at 0 puts "type" through the null and letter-case changes as well, which also gives
    // LATENCY_UNAVAILABLE, with no other member, its share of these checks.
    for (std::size_t i = 0; i < m.size(); ++i) {
      // A listed member null.
      Members nulled = m;
      nulled[i].second = "null";
      EXPECT_FALSE(decodeMessage(object(nulled)).ok()) << object(nulled);
      // A listed member under a name in another letter case.
      Members recased = m;
      recased[i].first = capitalised(recased[i].first);
      EXPECT_FALSE(decodeMessage(object(recased)).ok()) << object(recased);
      // A listed member missing (for types with more than "type").
      if (i > 0) {
        // Index 0 is "type"; an object without it is covered by the {"id":"a"} case in
        // RefusesWhatTheRelayNeverSends.
        Members fewer = m;
        fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
        EXPECT_FALSE(decodeMessage(object(fewer)).ok()) << object(fewer);
      }
    }
  }
}

TEST(DecodeMessage, DecodedValues) {
  auto latency = decodeMessage(
      R"({"type":"LATENCY","rttMs":12.5,"quality":"Excellent","measuredAt":1700000000000})");
  ASSERT_TRUE(latency.ok());
  // 12.5 has an exact binary form, so comparing doubles for equality is sound here.
  EXPECT_EQ(latency->RTT, 12.5);
  EXPECT_EQ(latency->Quality, "Excellent");
  EXPECT_EQ(latency->MeasuredAt, 1700000000000);

  // The indexes 8, 9 and 13 in this test select NETWORK_QUALITY, VEHICLE_FOUND and STREAM_OPENED
  // by position. Inserting or moving an entry in ValidMessages shifts them, so these numbers must
  // be changed with it.
  auto nq = decodeMessage(object(ValidMessages[8]));
  ASSERT_TRUE(nq.ok());
  ASSERT_TRUE(nq->Network.has_value());
  EXPECT_EQ(nq->Network->Timestamp, 1700000060000);
  EXPECT_EQ(nq->Network->Quality.Current, 12.5);
  EXPECT_FALSE(nq->Network->Quality.Median.has_value());
  // ASSERT rather than EXPECT, since the next line indexes element 0 and must not run on an empty
  // list.
  ASSERT_EQ(nq->Network->Samples->size(), 1u);
  EXPECT_FALSE((*nq->Network->Samples)[0].Jitter.has_value());

  auto vehicle = decodeMessage(object(ValidMessages[9]));
  ASSERT_TRUE(vehicle.ok());
  ASSERT_TRUE(vehicle->Vehicle.has_value());
  EXPECT_EQ(vehicle->Vehicle->VIN, "WBA00000000000001");
  EXPECT_EQ(vehicle->Vehicle->Protocol, "HSFZ");

  auto stream = decodeMessage(object(ValidMessages[13]));
  ASSERT_TRUE(stream.ok());
  // This is 2^32 - 1, the largest stream id that fits in 32 bits; the next number, 4294967296, is
  // among the refused inputs of the following test.
  EXPECT_EQ(stream->StreamID, 4294967295u);

  // Odd but legal text: a lone surrogate escape reads as U+FFFD.
  auto error = decodeMessage(R"({"message":"no \udc00 way","type":"ERROR"})");
  ASSERT_TRUE(error.ok()) << error.error().message();
  // EF BF BD is the UTF-8 form of U+FFFD. The input also has "message" before "type", so decoding
  // cannot depend on seeing the type first.
  EXPECT_EQ(error->Message, "no \xEF\xBF\xBD way");
}

TEST(DecodeMessage, RefusesWhatTheRelayNeverSends) {
  // AUTH, LATENCY_REPORT and LATENCY_LOST have encoders but are refused here, because they only
  // travel towards the relay. An integer member takes plain digits only: 1e3 is refused although
  // it equals 1000. "TYPE" next to "type" counts as an unlisted member, as top-level names match
  // exactly, and a second object after the first makes the whole text invalid.
  const std::vector<std::string> bad = {
      R"({"type":"AUTH","code":"VANT-ABCDEF","role":"HOST","token":"t","version":3})",
      R"({"type":"LATENCY_REPORT","id":"a","rttMs":1})",
      R"({"type":"LATENCY_LOST","id":"a"})",
      R"({"type":"ping","id":"a"})",
      R"({"type":""})",
      R"({"id":"a"})",
      R"({})",
      "null",
      "[]",
      R"("PING")",
      "",
      R"({"type":"PING","id":"a"} {"type":"PING","id":"a"})",
      R"({"type":"PEER_STATUS","connected":"true"})",  // wrong JSON type
      R"({"type":"PEER_STATUS","connected":1})",
      R"({"type":"STREAM_OPENED","streamId":4294967296})",  // beyond 32 bits
      R"({"type":"STREAM_OPENED","streamId":-1})",
      R"({"type":"STREAM_OPENED","streamId":1.5})",
      R"({"type":"AUTHENTICATED","expiresAt":1e3})",
      R"({"type":"LATENCY","rttMs":"1","quality":"Excellent","measuredAt":1})",
      R"({"type":"PEER_STATUS","TYPE":"PEER_STATUS","connected":true})",
      // Unknown members inside the nested records are refused too.
      R"({"type":"VEHICLE_FOUND","vehicle":{"vin":"WBA00000000000001","extra":1}})",
      R"({"type":"NETWORK_QUALITY","network":{"timestamp":1,"quality":{"state":"STABLE"},)"
      R"("samples":[{"timestamp":1,"x":1}]}})",
      R"({"type":"TELEMETRY","vehicleKey":"k","telemetry":{"status":"LIVE","bogus":true}})",
      R"({"type":"VEHICLE_FOUND","vehicle":"WBA00000000000001"})",
      R"({"type":"VEHICLE_FOUND","vehicle":[]})",
  };
  // EXPECT lets the loop go on after a failure, and the streamed text tells which input was
  // wrongly accepted.
  for (const auto& text : bad) EXPECT_FALSE(decodeMessage(text).ok()) << text;
}

TEST(DecodeMessage, NestedNamesFollowTheRecordRules) {
  // Exact names are required at the top level only; inside a record a name
  // matches its field ignoring letter case, as for every strict record.
  auto r = decodeMessage(
      R"({"type":"VEHICLE_FOUND","vehicle":{"VIN":"WBA00000000000001","Protocol":"HSFZ"}})");
  // The record has only two of its members and is still accepted, so the rule that every listed
  // member must be present also stops at the top level.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Vehicle->VIN, "WBA00000000000001");
  EXPECT_EQ(r->Vehicle->Protocol, "HSFZ");
}

TEST(DecodeMessage, SizeLimit) {
  const std::string body = R"({"type":"PING","id":"a"})";
  // Pads with trailing blanks, which are legal JSON, to exactly MaxControlBytes, so that length
  // alone decides the result. The subtraction is unsigned, so the limit must not be smaller than
  // the body.
  std::string exact = body + std::string(MaxControlBytes - body.size(), ' ');
  EXPECT_TRUE(decodeMessage(exact).ok());
  // One blank more leaves the JSON valid but is refused: the limit is inclusive and counts raw
  // bytes, whitespace included.
  EXPECT_FALSE(decodeMessage(exact + " ").ok());
  // The line end that the sender adds is whitespace.
  EXPECT_TRUE(decodeMessage(body + "\n").ok());
}

// The expected texts fix two orders. Members of the message itself come out alphabetically, as in
// code, role, token, type, version, while a nested vehicle or telemetry record keeps its own fixed
// order.
TEST(Encoders, ByteExactOutput) {
  // MAC, DoIP and Platform stay unset and must be missing from the VEHICLE_FOUND text, not written
  // as null or empty strings.
  enet::Identity v;
  v.VIN = "WBA00000000000001";
  v.GatewayIP = "169.254.10.20";
  v.InterfaceName = "en7";
  v.InterfaceAddress = "169.254.10.1";
  v.Protocol = "HSFZ";

  // Each message is one line.
  auto line = [](std::string json) { return json + "\n"; };
  // The version is not an argument: the encoder adds it, so a change of protocol version shows up
  // here.
  EXPECT_EQ(
      encodeAuth("VANT-ABCDEF", "HOST", "ab01"),
      line(R"({"code":"VANT-ABCDEF","role":"HOST","token":"ab01","type":"AUTH","version":3})"));
  EXPECT_EQ(encodePing("p1"), line(R"({"id":"p1","type":"PING"})"));
  EXPECT_EQ(encodePong("p1"), line(R"({"id":"p1","type":"PONG"})"));
  // Encoders that write floating-point numbers return a result that can fail, hence value(); the
  // others return the text directly.
  EXPECT_EQ(encodeLatencyReport("p1", 12.345).value(),
            line(R"({"id":"p1","rttMs":12.345,"type":"LATENCY_REPORT"})"));
  // A whole number is written without a decimal point, so 3 gives "3" and not "3.0".
  EXPECT_EQ(encodeLatencyReport("p1", 3).value(),
            line(R"({"id":"p1","rttMs":3,"type":"LATENCY_REPORT"})"));
  EXPECT_EQ(encodeLatencyLost("p1"), line(R"({"id":"p1","type":"LATENCY_LOST"})"));
  EXPECT_EQ(encodeVehicleFound(v),
            line(R"({"type":"VEHICLE_FOUND","vehicle":{"vin":"WBA00000000000001",)"
                 R"("gatewayIp":"169.254.10.20","interfaceName":"en7",)"
                 R"("interfaceAddress":"169.254.10.1","protocol":"HSFZ"}})"));
  EXPECT_EQ(encodeVehicleLost("NOT_FOUND"),
            line(R"({"reason":"NOT_FOUND","type":"VEHICLE_LOST"})"));
  // Unlike absent vehicle members, missing readings are written as null, so the telemetry record
  // always shows its reading members.
  EXPECT_EQ(encodeTelemetry(telemetry::Empty("IDLE"), "k1").value(),
            line(R"({"telemetry":{"batteryVoltage":null,"ignition":"UNKNOWN",)"
                 R"("engineState":"UNKNOWN","rpm":null,"status":"IDLE","measuredAt":null,)"
                 R"("source":null},"type":"TELEMETRY","vehicleKey":"k1"})"));
  // This outgoing form has no "reason", whereas decodeMessage demands one for SESSION_END, so the
  // text cannot be read back with it.
  EXPECT_EQ(encodeSessionEnd(), line(R"({"type":"SESSION_END"})"));
  // The output escapes.
  EXPECT_EQ(encodePing("<a&b>"), line(R"({"id":"\u003ca\u0026b\u003e","type":"PING"})"));

  // Numbers that cannot be written fail instead of producing invalid JSON.
  EXPECT_FALSE(encodeLatencyReport("p1", std::nan("")).ok());
  telemetry::Snapshot broken = telemetry::Empty("LIVE");
  // The bad number sits two levels down, in the sample of the snapshot, and must still make the
  // whole encoding fail.
  broken.Sample.BatteryVoltage = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(encodeTelemetry(broken, "k").ok());
}

// These types occur in both directions, so the output of one side must satisfy the strict decoder
// of the other, including the line end that each encoder adds.
TEST(Encoders, ForwardedMessagesDecodeOnTheOtherSide) {
  enet::Identity v;
  v.VIN = "WBA00000000000001";
  v.MAC = "00:1A:2B:3C:4D:5E";
  v.GatewayIP = "169.254.10.20";
  v.InterfaceName = "en7";
  v.InterfaceAddress = "169.254.10.1";
  v.Protocol = "DOIP";
  // In order: version, logical address, EID, GID, further action and the optional sync status. All
  // are set here, so the round trip covers the longest form of the record.
  v.DoIP = enet::DoIPIdentity{2, 0x1000, "001A2B3C4D5E", "001A2B3C4D5F", 0, std::uint8_t{0x10}};
  v.Platform = "G";

  auto found = decodeMessage(encodeVehicleFound(v));
  ASSERT_TRUE(found.ok()) << found.error().message();
  // The decoded vehicle is optional, and an empty optional is never equal to a value, so this also
  // fails if no vehicle was decoded.
  EXPECT_EQ(found->Vehicle, v);

  telemetry::Snapshot snap = telemetry::Empty("LIVE");
  snap.Sample.BatteryVoltage = 12.25;
  snap.MeasuredAt = 1700000000000;
  // Source is set on the snapshot itself and not on its Sample: the sample's own source is not
  // carried by the JSON and would make the comparison below fail.
  snap.Source = "HSFZ_KL15";
  auto tel = decodeMessage(encodeTelemetry(snap, "key").value());
  ASSERT_TRUE(tel.ok()) << tel.error().message();
  EXPECT_EQ(tel->Telemetry, snap);
  EXPECT_EQ(tel->VehicleKey, "key");

  auto ping = decodeMessage(encodePing("abc"));
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->ID, "abc");
  auto lost = decodeMessage(encodeVehicleLost("STALE"));
  ASSERT_TRUE(lost.ok());
  EXPECT_EQ(lost->Reason, "STALE");
}

TEST(RelayPolicyFailure, EveryCloseReason) {
  const std::string heartbeat =
      "Relay rejected a connection heartbeat. Update the relay and apps, then create a new "
      "session.";
  const std::string limit = "Session exceeded a relay traffic limit. Create a new session.";
  const std::string auth = "Session authentication rejected. Create a new session.";
  const std::string diagnostic = "Relay rejected diagnostic traffic. Create a new session.";
  const std::string version =
      "Incompatible relay version. Update relay, Host, Client and Windows helper together.";
  const std::string other =
      "Relay rejected session traffic. Update the relay and apps, then create a new session.";
  // The grouping cannot be derived from the wording: "Invalid control traffic" is reported as a
  // limit, but "Invalid stream control" as rejected diagnostic traffic. A reason must match as a
  // whole, so a changed case or a trailing blank falls through to the general message, as does an
  // empty reason.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Unexpected pong", heartbeat},
      {"Unexpected latency report", heartbeat},
      {"Control frame limit", limit},
      {"Binary traffic limit", limit},
      {"Telemetry rate limit", limit},
      {"Invalid control traffic", limit},
      {"Authentication failed", auth},
      {"Authentication timeout", auth},
      {"Authentication required", auth},
      {"Authenticated session required", auth},
      {"Invalid stream control", diagnostic},
      {"Invalid stream traffic", diagnostic},
      {"Incompatible protocol version", version},
      {"", other},
      {"authentication failed", other},  // byte for byte
      {"Authentication failed ", other},
      {"Something new", other},
  };
  for (const auto& [reason, message] : cases) {
    EXPECT_EQ(relayPolicyFailure(reason).message(), message) << reason;
  }
}

}  // namespace
