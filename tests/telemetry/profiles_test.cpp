// Telemetry profiles: the rules for automatic use, the value decoder, the
// compiled records and their validity, the embedded files and decoding.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "telemetry/profiles.h"
#include "telemetry/profiles/types.h"

namespace {

using telemetry::Bytes;
using telemetry::EcuProfile;
using telemetry::Measurement;
using telemetry::profiles::BMWTelemetryProfile;
using telemetry::profiles::EmbeddedFile;
using telemetry::profiles::Identification;
using telemetry::profiles::Range;
using telemetry::profiles::TelemetrySignalDefinition;
using Value = TelemetrySignalDefinition::Value;

// The battery and engine-speed definitions of the embedded N55 profile.
TelemetrySignalDefinition batteryDefinition() {
  // Fields in order: ECU, DID, size, scale, offset, unit, range, unavailable encodings, states.
  // Raw 0x7D is 125, so it decodes to 12.5 V; the single byte ff is the marker for no value.
  return {0x12, 0x5815, 1, 0.1, 0, "V", Range{0, 20}, {"ff"}, {}};
}

// Two bytes at a quarter rpm per count, so the upper bound of 8000 is raw 32000 (0x7D00). The
// marker must have as many bytes as the size, hence four hex digits.
TelemetrySignalDefinition engineDefinition() {
  return {0x12, 0x4807, 2, 0.25, 0, "RPM", Range{0, 8000}, {"ffff"}, {}};
}

// Decodes through its states instead of scale and range: raw 0 is false and raw 1 is true. No
// embedded profile has an ignition signal, so the tests add this one where they need it.
TelemetrySignalDefinition ignitionDefinition() {
  return {0x12, 0x1001, 1, 1, 0, "", Range{0, 1}, {}, {{0, false}, {1, true}}};
}

// A verified HSFZ profile that passes every rule for automatic use.
BMWTelemetryProfile validProfile() {
  // The starting point of the table below. Address 0x40 is listed for matching though no identity
  // entry uses it, so that a case can add an entry on a second ECU, or put a signal there and
  // break only the identity-ECU rule. The mixed-case hex shows that identities accept either
  // letter case.
  BMWTelemetryProfile p;
  p.ID = "f-test-v1";
  p.Platform = "F";
  p.Match.EngineFamily = {"N55"};
  p.Match.DiagnosticAddress = {0x12, 0x40};
  p.Match.Protocol = "HSFZ";
  p.Confidence = "VERIFIED";
  p.Experimental = false;
  p.VerifiedVehicles = {"F30 335i 2013"};
  p.Evidence = "bench log 2024-03";
  p.Identity = {{0x12, 0xF150, "0a0B"}};
  p.Tester = 0xF4;
  p.Battery = batteryDefinition();
  p.EngineRPM = engineDefinition();
  return p;
}

// Distinct DIDs keep the duplicate rule out of play, so a case with these entries is decided by
// their number alone. For n = 5 they run from 0xF150 to 0xF154.
std::vector<Identification> identities(int n) {
  std::vector<Identification> out;
  for (int i = 0; i < n; ++i) out.push_back({0x12, static_cast<std::uint16_t>(0xF150 + i), "01"});
  return out;
}

// One edit to a fresh validProfile() with the verdict for either position of the experimental
// switch. In the table the switch only ever turns a refusal into an acceptance.
struct RuleCase {
  const char* name;
  std::function<void(BMWTelemetryProfile&)> change;
  bool automatic;              // Automatic(false), and compileProfile gives a usable record
  bool automaticExperimental;  // Automatic(true)
};

// Limits come in pairs, the last accepted value beside the first refused one: 256 hex digits (128
// bytes) and 258, four identities and five, 30 V and 31, state 255 and 256 for a one-byte signal.
// Where an edit would break a second rule, the row adjusts that too: size 0 clears the markers and
// size 5 gets a five-byte marker, so the size itself is what gets refused. Keep this up when
// adding cases, or a row may pass for the wrong reason.
const RuleCase ruleCases[] = {
    {"valid base", [](BMWTelemetryProfile&) {}, true, true},
    // Enabled
    {"verified but marked experimental", [](auto& p) { p.Experimental = true; }, false, false},
    {"verified without vehicles", [](auto& p) { p.VerifiedVehicles.clear(); }, false, false},
    {"verified without evidence", [](auto& p) { p.Evidence.clear(); }, false, false},
    {"unknown confidence", [](auto& p) { p.Confidence = "PROBABLE"; }, false, false},
    {"experimental, allowed only with the switch",
     [](auto& p) { p.Confidence = "EXPERIMENTAL"; p.Experimental = true; }, false, true},
    {"experimental confidence without the flag", [](auto& p) { p.Confidence = "EXPERIMENTAL"; }, false, false},
    // Platform and match
    {"platform E", [](auto& p) { p.Platform = "E"; }, false, false},
    {"platform in lower case", [](auto& p) { p.Platform = "f"; }, false, false},
    {"unknown protocol", [](auto& p) { p.Match.Protocol = "UDS"; }, false, false},
    {"no engine family or variant", [](auto& p) { p.Match.EngineFamily.clear(); }, false, false},
    {"variant without engine family",
     [](auto& p) { p.Match.EngineFamily.clear(); p.Match.ECUVariant = {"DME8FF"}; }, true, true},
    // Identity, tester, concurrency
    {"no identity entry", [](auto& p) { p.Identity.clear(); }, false, false},
    {"four identity entries", [](auto& p) { p.Identity = identities(4); }, true, true},
    {"five identity entries", [](auto& p) { p.Identity = identities(5); }, false, false},
    {"identity hex of 128 bytes", [](auto& p) { p.Identity[0].Hex = std::string(256, 'a'); }, true, true},
    {"identity hex of 129 bytes", [](auto& p) { p.Identity[0].Hex = std::string(258, 'a'); }, false, false},
    {"identity hex empty", [](auto& p) { p.Identity[0].Hex = ""; }, false, false},
    {"identity hex of odd length", [](auto& p) { p.Identity[0].Hex = "0a0"; }, false, false},
    {"identity hex not hexadecimal", [](auto& p) { p.Identity[0].Hex = "0g"; }, false, false},
    {"identity DID 0", [](auto& p) { p.Identity[0].DID = 0; }, false, false},
    {"identity ECU 0", [](auto& p) { p.Identity[0].ECUAddress = 0; }, false, false},
    {"identity ECU equal to tester",
     [](auto& p) { p.Tester = 0x12; p.Match.DiagnosticAddress = {0x12}; }, false, false},
    {"identity ECU not a diagnostic address", [](auto& p) { p.Match.DiagnosticAddress = {0x40}; }, false, false},
    {"identity ECU and DID twice", [](auto& p) { p.Identity.push_back({0x12, 0xF150, "01"}); }, false, false},
    {"same DID on another ECU",
     [](auto& p) { p.Identity.push_back({0x40, 0xF150, "01"}); }, true, true},
    {"tester 0", [](auto& p) { p.Tester = 0; }, false, false},
    {"HSFZ with tester 0x0EF3", [](auto& p) { p.Tester = 0x0EF3; }, false, false},
    {"DOIP with tester 0x0EF3", [](auto& p) { p.Tester = 0x0EF3; p.Match.Protocol = "DOIP"; }, true, true},
    {"HSFZ with ECU 0x0100",
     [](auto& p) {
       // 0x0100 is the first address that needs more than one byte. Moving the match list, the
       // identity and both signals together keeps the rules that tie them satisfied, which leaves
       // the HSFZ address width as the cause of the refusal.
       p.Match.DiagnosticAddress = {0x0100};
       p.Identity[0].ECUAddress = p.Battery->ECUAddress = p.EngineRPM->ECUAddress = 0x0100;
     },
     false, false},
    {"verified concurrent with evidence",
     [](auto& p) { p.Concurrent = true; p.ConcurrentEvidence = "gateway log under load"; }, true, true},
    {"concurrent without evidence", [](auto& p) { p.Concurrent = true; }, false, false},
    {"concurrent experimental profile is never automatic",
     [](auto& p) {
       // Confidence and flag agree, and the concurrency has its evidence, so without Concurrent
       // this would be the row that passes with the switch on. Concurrency is what keeps it out.
       p.Confidence = "EXPERIMENTAL";
       p.Experimental = true;
       p.Concurrent = true;
       p.ConcurrentEvidence = "gateway log under load";
     },
     false, false},
    // Signal definitions
    {"no battery and no engine speed",
     [](auto& p) { p.Battery.reset(); p.EngineRPM.reset(); p.Ignition = ignitionDefinition(); }, false, false},
    {"engine speed only", [](auto& p) { p.Battery.reset(); }, true, true},
    {"signal ECU not an identity ECU", [](auto& p) { p.Battery->ECUAddress = 0x40; }, false, false},
    {"signal DID 0", [](auto& p) { p.EngineRPM->DID = 0; }, false, false},
    {"signal size 0", [](auto& p) { p.Battery->Size = 0; p.Battery->Unavailable.clear(); }, false, false},
    {"signal size 5", [](auto& p) { p.EngineRPM->Size = 5; p.EngineRPM->Unavailable = {"ffffffffff"}; },
     false, false},
    {"signal offset NaN", [](auto& p) { p.Battery->Offset = std::nan(""); }, false, false},
    {"signal scale infinite", [](auto& p) { p.Battery->Scale = INFINITY; }, false, false},
    {"signal without range", [](auto& p) { p.Battery->ValidRange.reset(); }, false, false},
    {"range min above max", [](auto& p) { p.EngineRPM->ValidRange = Range{10, 5}; }, false, false},
    {"battery range 0 to 30", [](auto& p) { p.Battery->ValidRange = Range{0, 30}; }, true, true},
    {"battery range 0 to 31", [](auto& p) { p.Battery->ValidRange = Range{0, 31}; }, false, false},
    {"battery range below 0", [](auto& p) { p.Battery->ValidRange = Range{-1, 20}; }, false, false},
    {"battery unit in lower case", [](auto& p) { p.Battery->Unit = "v"; }, false, false},
    {"battery with boolean states", [](auto& p) { p.Battery->BooleanStates = {{1, true}}; }, false, false},
    {"battery scale 0", [](auto& p) { p.Battery->Scale = 0; }, false, false},
    {"unavailable in upper case", [](auto& p) { p.Battery->Unavailable = {"FF"}; }, false, false},
    {"unavailable in lower case", [](auto& p) { p.Battery->Unavailable = {"fe", "ff"}; }, true, true},
    {"unavailable of another size", [](auto& p) { p.Battery->Unavailable = {"ffff"}; }, false, false},
    {"engine unit in lower case", [](auto& p) { p.EngineRPM->Unit = "rpm"; }, false, false},
    {"engine range to 20000", [](auto& p) { p.EngineRPM->ValidRange = Range{0, 20000}; }, true, true},
    {"engine range past 20000", [](auto& p) { p.EngineRPM->ValidRange = Range{0, 20001}; }, false, false},
    {"engine with boolean states", [](auto& p) { p.EngineRPM->BooleanStates = {{0, false}}; }, false, false},
    {"ignition with boolean states", [](auto& p) { p.Ignition = ignitionDefinition(); }, true, true},
    {"ignition with scale 0 and boolean states",
     [](auto& p) { p.Ignition = ignitionDefinition(); p.Ignition->Scale = 0; }, true, true},
    {"ignition without boolean states",
     [](auto& p) { p.Ignition = ignitionDefinition(); p.Ignition->BooleanStates.clear(); }, false, false},
    {"ignition state 255 of one byte",
     [](auto& p) { p.Ignition = ignitionDefinition(); p.Ignition->BooleanStates[255] = true; }, true, true},
    {"ignition state 256 of one byte",
     [](auto& p) { p.Ignition = ignitionDefinition(); p.Ignition->BooleanStates[256] = true; }, false, false},
    {"ignition ECU not an identity ECU",
     [](auto& p) { p.Ignition = ignitionDefinition(); p.Ignition->ECUAddress = 0x40; }, false, false},
};

// Runs the table through both layers: the profile's own Automatic() and compileProfile, which
// turns a profile into a record. The profile is rebuilt for each row, so edits do not add up.
TEST(ProfileRules, AutomaticAndCompiled) {
  for (const RuleCase& c : ruleCases) {
    SCOPED_TRACE(c.name);
    BMWTelemetryProfile p = validProfile();
    c.change(p);
    EXPECT_EQ(p.Automatic(false), c.automatic);
    EXPECT_EQ(p.Automatic(true), c.automaticExperimental);
    // Compiling always asks Automatic(false): the switch never lets an experimental profile in.
    for (bool allow : {false, true}) {
      // The first column is expected for both values of `allow`. For the row allowed only with the
      // switch, Automatic(true) is true and yet compiling with `allow` set gives nothing.
      std::optional<EcuProfile> compiled = telemetry::compileProfile(allow, p);
      ASSERT_EQ(compiled.has_value(), c.automatic) << "allowExperimental " << allow;
      if (compiled) {
        EXPECT_TRUE(compiled->valid());
        EXPECT_EQ(compiled->allowExperimental, allow);
      }
    }
  }
}

// Follows one profile field by field into its compiled record, then overwrites the original to
// prove that the record stands alone.
TEST(ProfileRules, CompiledRecordCopiesTheProfile) {
  BMWTelemetryProfile p = validProfile();
  // The two-byte tester 0x0EF3 is refused with HSFZ, so the protocol has to change along with it.
  p.Match.Protocol = "DOIP";
  p.Tester = 0x0EF3;
  p.Concurrent = true;
  p.ConcurrentEvidence = "gateway log under load";
  p.Identity.push_back({0x40, 0xF190, "57424130"});
  p.Ignition = ignitionDefinition();
  std::optional<EcuProfile> r = telemetry::compileProfile(false, p);
  ASSERT_TRUE(r.has_value());

  ASSERT_NE(r->Definition, nullptr);
  EXPECT_EQ(r->ID, "f-test-v1");
  EXPECT_EQ(r->Protocol, "DOIP");
  EXPECT_EQ(r->Evidence, "bench log 2024-03");
  EXPECT_TRUE(r->Qualified);
  EXPECT_TRUE(r->Concurrent);
  EXPECT_EQ(r->ConcurrentEvidence, "gateway log under load");
  EXPECT_EQ(r->Tester, 0x0EF3);
  EXPECT_EQ(r->ECU, 0x12);  // the first identity entry's
  EXPECT_EQ(r->Activation, 0);
  ASSERT_EQ(r->Identity.size(), 2u);
  EXPECT_EQ(r->Identity[0].DID, 0xF150);
  EXPECT_EQ(r->Identity[0].Value, (Bytes{0x0a, 0x0b}));  // either letter case
  EXPECT_EQ(r->Identity[0].ECU, 0x12);
  EXPECT_EQ(r->Identity[1].Value, (Bytes{0x57, 0x42, 0x41, 0x30}));
  EXPECT_EQ(r->Identity[1].ECU, 0x40);

  // The signals keep their decoding rules in the attached Definition. The record's own markers,
  // states and running minimum stay empty or zero, which is how these differ from the built-in
  // measurements further down.
  for (const std::optional<Measurement>* m : {&r->Battery, &r->Engine, &r->Ignition}) {
    ASSERT_TRUE(m->has_value());
    EXPECT_NE((*m)->Definition, nullptr);
    EXPECT_TRUE((*m)->Unavailable.empty());
    EXPECT_TRUE((*m)->States.empty());
    EXPECT_EQ((*m)->RunningMin, 0);
  }
  EXPECT_EQ(r->Engine->ECU, 0x12);
  EXPECT_EQ(r->Engine->DID, 0x4807);
  EXPECT_EQ(r->Engine->Size, 2);
  EXPECT_EQ(r->Engine->Scale, 0.25);
  EXPECT_EQ(r->Battery->DID, 0x5815);
  EXPECT_EQ(r->Ignition->DID, 0x1001);

  // The record owns a copy: changing or dropping the original leaves it intact,
  // and the measurements decode through their definitions.
  p.EngineRPM->Scale = 1;
  p = BMWTelemetryProfile{};
  EXPECT_EQ(r->Definition->ID, "f-test-v1");
  // Raw 0x00C8 is 200, times 0.25 is 50. Had the record shared the profile's definition, the scale
  // of 1 set above would have given 200.
  EXPECT_EQ(r->Engine->Definition->Decode(Bytes{0x00, 0xC8}), Value(50.0));
  EXPECT_EQ(r->Ignition->Definition->Decode(Bytes{0x01}), Value(true));
  EXPECT_EQ(r->Battery->Definition->Decode(Bytes{0xff}), Value());
}

struct DecodeCase {
  const char* name;
  TelemetrySignalDefinition definition;
  Bytes data;
  Value want;
};

// Decoding combines the bytes, most significant first, into an unsigned raw value and gives raw *
// scale + offset, or a boolean where there are states. A wrong length, a marker or a result
// outside the range gives an empty Value rather than an error.
TEST(ProfileDecode, Values) {
  TelemetrySignalDefinition rpm = engineDefinition();
  // The same bytes go through both definitions: 0x7D01 is 32001, or 8000.25 rpm, which the range
  // refuses and which passes without one. The bound itself, 0x7D00, gives exactly 8000 and is
  // accepted.
  TelemetrySignalDefinition noRange = rpm;
  noRange.ValidRange.reset();
  // Four bytes is the largest size. FF FF FF FE has to come out as 4294967294, so a set top bit
  // must not make the value negative.
  TelemetrySignalDefinition wide{0x12, 1, 4, 1, 0, "", std::nullopt, {}, {}};
  // Raw 0x64 is 100, and 100 * 0.5 - 40 = 10. Raw 0 gives -40, the lower bound, which still counts
  // as inside.
  TelemetrySignalDefinition offset{0x12, 1, 1, 0.5, -40, "", Range{-40, 100}, {}, {}};
  // Raw 1 times 0 would be 0, which lies in the range, so only a check of the scale itself can
  // turn this into no reading.
  TelemetrySignalDefinition zeroScale = rpm;
  zeroScale.Scale = 0;
  // The case feeds it five bytes, so the length matches and the limit of four decides.
  TelemetrySignalDefinition fiveBytes{0x12, 1, 5, 1, 0, "", std::nullopt, {}, {}};
  // Raw 2 has no entry and gives no reading; it is not taken as true just for being non-zero.
  TelemetrySignalDefinition states = ignitionDefinition();

  const DecodeCase cases[] = {
      {"0x00C8 at scale 0.25", rpm, {0x00, 0xC8}, 50.0},
      {"unavailable encoding", rpm, {0xFF, 0xFF}, Value()},
      {"three bytes for size 2", rpm, {0x00, 0xC8, 0x00}, Value()},
      {"one byte for size 2", rpm, {0xC8}, Value()},
      {"no bytes", rpm, {}, Value()},
      {"range maximum is inclusive", rpm, {0x7D, 0x00}, 8000.0},
      {"above the range", rpm, {0x7D, 0x01}, Value()},
      {"no range", noRange, {0x7D, 0x01}, 8000.25},
      {"four bytes big-endian", wide, {0xFF, 0xFF, 0xFF, 0xFE}, 4294967294.0},
      {"offset", offset, {0x64}, 10.0},
      {"range minimum is inclusive", offset, {0x00}, -40.0},
      {"scale 0 without states", zeroScale, {0x00, 0x01}, Value()},
      {"size outside 1 to 4", fiveBytes, {1, 2, 3, 4, 5}, Value()},
      {"boolean state true", states, {0x01}, true},
      {"boolean state false", states, {0x00}, false},
      {"raw value without a state", states, {0x02}, Value()},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.definition.Decode(c.data), c.want);
  }
}

// A built-in record (no definition): DoIP, an engine-speed classifier for the engine.
EcuProfile builtIn() {
  // The base for the validity cases. Its ECU 0x0010 fits in one byte but its tester 0x0EF3 does
  // not, which is why the case that only switches to HSFZ fails and the one that also sets tester
  // 0xF4 passes.
  EcuProfile p;
  p.ID = "BMW_TEST_PROFILE";
  p.Protocol = "DOIP";
  p.Evidence = "bench";
  p.Qualified = true;
  p.Tester = 0x0EF3;
  p.ECU = 0x0010;
  p.Identity = {{0xF190, Bytes{0x57, 0x42}, 0}};
  // Measurement fields in order: ECU, definition, DID, size, scale, offset, unavailable encodings,
  // states, running minimum. With a null definition these values themselves describe the decoding,
  // and the markers are bytes here rather than hex text.
  p.Battery = Measurement{0, nullptr, 0x5815, 1, 0.1, 0, {Bytes{0xff}}, {}, 0};
  // No states and a running minimum above zero make this a speed classifier. With 0.25 rpm per
  // count, 400 rpm is raw 1600 (0x0640).
  p.Engine = Measurement{0, nullptr, 0x4807, 2, 0.25, 0, {}, {}, 400};
  return p;
}

// The running minimum is 0, so the states alone say what a raw byte means; an empty map leaves
// nothing to classify by and makes an engine or ignition signal invalid.
Measurement stateMeasurement(std::map<std::uint64_t, std::string> states) {
  return Measurement{0, nullptr, 0x1001, 1, 1, 0, {}, std::move(states), 0};
}

struct ValidCase {
  const char* name;
  std::function<void(EcuProfile&)> change;
  bool valid;
};

TEST(ProfileValid, BuiltInRecords) {
  // An engine signal is judged in one of two ways that exclude each other: by a running minimum
  // above 0 and up to 20000 with a non-zero scale, or by states named STOPPED, RUNNING or UNKNOWN.
  // Ignition goes by states only, named ON, OFF or UNKNOWN, in upper case. State keys have to fit
  // the signal's size, so 255 is the last one for a single byte.
  const ValidCase cases[] = {
      {"valid base", [](EcuProfile&) {}, true},
      {"not qualified", [](auto& p) { p.Qualified = false; }, false},
      {"id outside the profile-id expression", [](auto& p) { p.ID = "bmw_test"; }, false},
      {"no evidence", [](auto& p) { p.Evidence.clear(); }, false},
      {"no identity", [](auto& p) { p.Identity.clear(); }, false},
      {"five identity entries", [](auto& p) { p.Identity.assign(5, p.Identity[0]); }, false},
      {"identity DID 0", [](auto& p) { p.Identity[0].DID = 0; }, false},
      {"identity value empty", [](auto& p) { p.Identity[0].Value.clear(); }, false},
      {"identity value of 128 bytes", [](auto& p) { p.Identity[0].Value.assign(128, 1); }, true},
      {"identity value of 129 bytes", [](auto& p) { p.Identity[0].Value.assign(129, 1); }, false},
      {"unknown protocol", [](auto& p) { p.Protocol = "UDS"; }, false},
      {"tester 0", [](auto& p) { p.Tester = 0; }, false},
      {"ECU 0", [](auto& p) { p.ECU = 0; }, false},
      {"ECU equal to tester", [](auto& p) { p.ECU = p.Tester; }, false},
      {"HSFZ with tester 0x0EF3", [](auto& p) { p.Protocol = "HSFZ"; }, false},
      {"HSFZ with one-byte addresses", [](auto& p) { p.Protocol = "HSFZ"; p.Tester = 0xF4; }, true},
      {"concurrent without evidence", [](auto& p) { p.Concurrent = true; }, false},
      {"concurrent with evidence", [](auto& p) { p.Concurrent = true; p.ConcurrentEvidence = "log"; }, true},
      {"no battery and no engine",
       [](auto& p) { p.Battery.reset(); p.Engine.reset(); p.Ignition = stateMeasurement({{1, "ON"}}); }, false},
      {"battery only", [](auto& p) { p.Engine.reset(); }, true},
      {"measurement DID 0", [](auto& p) { p.Battery->DID = 0; }, false},
      {"measurement size 5", [](auto& p) { p.Engine->Size = 5; }, false},
      {"measurement offset NaN", [](auto& p) { p.Engine->Offset = std::nan(""); }, false},
      {"unavailable entry of another size", [](auto& p) { p.Battery->Unavailable = {Bytes{0xff, 0xff}}; }, false},
      {"battery scale 0", [](auto& p) { p.Battery->Scale = 0; }, false},
      // The engine-speed classifier
      {"running minimum 20000", [](auto& p) { p.Engine->RunningMin = 20000; }, true},
      {"running minimum above 20000", [](auto& p) { p.Engine->RunningMin = 20000.5; }, false},
      {"running minimum negative", [](auto& p) { p.Engine->RunningMin = -1; }, false},
      {"running minimum NaN", [](auto& p) { p.Engine->RunningMin = std::nan(""); }, false},
      {"classifier with scale 0", [](auto& p) { p.Engine->Scale = 0; }, false},
      {"classifier with states", [](auto& p) { p.Engine->States = {{0, "STOPPED"}}; }, false},
      // Engine and ignition by states
      {"engine states",
       [](auto& p) { p.Engine = stateMeasurement({{0, "STOPPED"}, {1, "RUNNING"}, {2, "UNKNOWN"}}); }, true},
      {"engine without states or classifier", [](auto& p) { p.Engine = stateMeasurement({}); }, false},
      {"engine state named ON", [](auto& p) { p.Engine = stateMeasurement({{1, "ON"}}); }, false},
      {"engine state key 255 of one byte", [](auto& p) { p.Engine = stateMeasurement({{255, "RUNNING"}}); }, true},
      {"engine state key 256 of one byte", [](auto& p) { p.Engine = stateMeasurement({{256, "RUNNING"}}); }, false},
      {"ignition states",
       [](auto& p) { p.Ignition = stateMeasurement({{0, "OFF"}, {1, "ON"}, {7, "UNKNOWN"}}); }, true},
      {"ignition state named RUNNING", [](auto& p) { p.Ignition = stateMeasurement({{1, "RUNNING"}}); }, false},
      {"ignition without states", [](auto& p) { p.Ignition = stateMeasurement({}); }, false},
      {"ignition state name in lower case", [](auto& p) { p.Ignition = stateMeasurement({{1, "on"}}); }, false},
      {"ignition with a running minimum is judged by states",
       [](auto& p) { p.Ignition = stateMeasurement({}); p.Ignition->RunningMin = 400; }, false},
      // A record with a definition is only as good as that definition
      {"definition that is not automatic",
       [](auto& p) {
         // The record around it remains the valid base, so the definition alone causes the
         // refusal. The accepted row that follows attaches a definition with another ID and
         // protocol than the record's, so valid() does not ask the two to agree on those.
         BMWTelemetryProfile d = validProfile();
         d.Confidence = "EXPERIMENTAL";
         d.Experimental = true;
         p.Definition = std::make_shared<const BMWTelemetryProfile>(d);
       },
       false},
      {"definition that is automatic",
       [](auto& p) { p.Definition = std::make_shared<const BMWTelemetryProfile>(validProfile()); }, true},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.name);
    EcuProfile p = builtIn();
    c.change(p);
    EXPECT_EQ(p.valid(), c.valid);
  }
}

std::string readSource(const std::string& path) {
  // Binary mode keeps line ends as they are for the byte comparison. A file that cannot be opened
  // gives an empty string, which the caller rules out before comparing.
  std::ifstream in(std::string(NA_SOURCE_DIR) + "/src/telemetry/profiles/" + path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Ties the embedded copies to the JSON files in the source tree, so a difference between the two
// shows up here. The order matters because the next test picks profiles by index.
TEST(EmbeddedProfiles, CarryTheSourceFilesInOrder) {
  auto files = telemetry::profiles::EmbeddedFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Path, "f-series/f-n55-v1.json");
  EXPECT_EQ(files[1].Path, "g-series/g-dd02-research.json");
  for (const EmbeddedFile& f : files) {
    std::string source = readSource(std::string(f.Path));
    ASSERT_FALSE(source.empty()) << f.Path;
    EXPECT_EQ(f.Text, source) << f.Path;  // byte for byte
  }
}

// Decodes the embedded files as they are and pins their contents. Editing a value in a profile
// file therefore means editing this test too, and for the signals the two definition helpers at
// the top.
TEST(EmbeddedProfiles, DecodeToTheResearchProfiles) {
  auto all = telemetry::profiles::All();
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 2u);

  // Both are research material: experimental, verified nowhere, without
  // identity entries, so enabled with the switch but never automatic.
  for (const BMWTelemetryProfile& p : *all) {
    SCOPED_TRACE(p.ID);
    EXPECT_EQ(p.Confidence, "EXPERIMENTAL");
    EXPECT_TRUE(p.Experimental);
    EXPECT_TRUE(p.VerifiedVehicles.empty());
    EXPECT_TRUE(p.Evidence.empty());
    EXPECT_TRUE(p.Identity.empty());
    EXPECT_FALSE(p.Concurrent);
    EXPECT_TRUE(p.ConcurrentEvidence.empty());
    EXPECT_FALSE(p.Ignition.has_value());
    EXPECT_FALSE(p.Notes.empty());
    EXPECT_TRUE(p.Enabled(true));
    EXPECT_FALSE(p.Enabled(false));
    EXPECT_FALSE(p.Automatic(true));
  }

  const BMWTelemetryProfile& f = (*all)[0];
  EXPECT_EQ(f.ID, "f-n55-v1");
  EXPECT_EQ(f.Platform, "F");
  EXPECT_EQ(f.Match.EngineFamily, std::vector<std::string>{"N55"});
  EXPECT_TRUE(f.Match.ECUVariant.empty());
  EXPECT_EQ(f.Match.DiagnosticAddress, std::vector<std::uint16_t>{0x12});
  EXPECT_EQ(f.Match.Protocol, "HSFZ");
  EXPECT_EQ(f.Tester, 0xF4);
  // The table's definitions, member for member (batteryDefinition and
  // engineDefinition above are written from the same table).
  ASSERT_TRUE(f.Battery.has_value());
  EXPECT_EQ(*f.Battery, batteryDefinition());
  ASSERT_TRUE(f.EngineRPM.has_value());
  EXPECT_EQ(*f.EngineRPM, engineDefinition());

  const BMWTelemetryProfile& g = (*all)[1];
  EXPECT_EQ(g.ID, "g-dd02-research");
  EXPECT_EQ(g.Platform, "G");
  EXPECT_TRUE(g.Match.EngineFamily.empty());
  EXPECT_TRUE(g.Match.ECUVariant.empty());
  EXPECT_TRUE(g.Match.DiagnosticAddress.empty());
  EXPECT_EQ(g.Match.Protocol, "DOIP");
  EXPECT_EQ(g.Tester, 0);
  EXPECT_FALSE(g.Battery.has_value());
  EXPECT_FALSE(g.EngineRPM.has_value());

  EXPECT_TRUE(telemetry::profiles::Automatic(false).empty());
  EXPECT_TRUE(telemetry::profiles::Automatic(true).empty());
  EXPECT_TRUE(telemetry::compiledProfiles(true).empty());
  EXPECT_TRUE(telemetry::DefaultProfiles().empty());
  EXPECT_EQ(&telemetry::DefaultProfiles(), &telemetry::DefaultProfiles());  // built once
  // An empty result is not a failure: loading succeeds although no profile is usable.
  EXPECT_TRUE(telemetry::LoadProfiles().ok());
}

// A profile file that is automatic, with members the agent does not read.
constexpr std::string_view verifiedFile = R"({
  "id": "g-b58-v2", "platform": "G", "comment": "bench notes",
  "match": {"ecuVariant": ["DME86T0"], "diagnosticAddress": [18], "protocol": "DOIP", "bus": "CAN"},
  "confidence": "VERIFIED", "experimental": false, "verifiedVehicles": ["G20 M340i 2020"],
  "evidence": "bench log", "evidenceUrl": {"nested": [1, 2, {"deep": null}]},
  "identity": [{"ecuAddress": 18, "did": 61840, "hex": "0A0b", "source": "ISTA"}],
  "tester": 3827, "concurrent": false, "concurrentEvidence": null,
  "battery": {"ecuAddress": 18, "did": 22549, "size": 1, "scale": 0.1, "offset": 0, "unit": "V",
              "validRange": {"min": 0, "max": 20, "typical": 14}, "unavailable": ["ff"], "raw": true},
  "EngineRPM": {"ecuAddress": 18, "did": 18439, "size": 2, "scale": 0.25, "offset": 0, "unit": "RPM",
                "validRange": {"min": 0, "max": 8000}},
  "ignition": {"ecuAddress": 18, "did": 4097, "size": 1, "scale": 1, "offset": 0, "unit": "",
               "validRange": {"min": 0, "max": 1}, "booleanStates": {"0": false, "1": true, "07": true}},
  "notes": null
})";

// The file carries unknown members at several depths, among them a nested object under
// evidenceUrl, one inside validRange and one inside an identity entry. Skipping them must not
// disturb the known members around them, so the result is still automatic and compiles.
TEST(ProfileFiles, UnknownMembersAreIgnored) {
  auto p = telemetry::profiles::DecodeProfile(verifiedFile);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->ID, "g-b58-v2");
  EXPECT_EQ(p->Match.ECUVariant, std::vector<std::string>{"DME86T0"});
  // JSON has no hex numbers, so addresses and DIDs are decimal in the file: 3827 is 0x0EF3, and
  // 18439 below is 0x4807.
  EXPECT_EQ(p->Tester, 3827);
  EXPECT_EQ(p->Identity.size(), 1u);
  EXPECT_EQ(p->Identity[0].Hex, "0A0b");
  ASSERT_TRUE(p->EngineRPM.has_value());  // a member name in another letter case is still taken
  EXPECT_EQ(p->EngineRPM->DID, 18439);
  ASSERT_TRUE(p->Ignition.has_value());
  // Keys are text in JSON and are parsed as decimal numbers, so "07" becomes 7.
  EXPECT_EQ(p->Ignition->BooleanStates, (std::map<std::uint64_t, bool>{{0, false}, {1, true}, {7, true}}));
  EXPECT_TRUE(p->Notes.empty());  // null leaves a member as it is
  EXPECT_TRUE(p->Automatic(false));
  auto compiled = telemetry::compileProfile(false, *p);
  ASSERT_TRUE(compiled.has_value());
  // Raw 7 lies outside the file's validRange of 0 to 1 and still decodes to true, so a signal with
  // states is looked up without regard to its range.
  EXPECT_EQ(compiled->Ignition->Definition->Decode(Bytes{0x07}), Value(true));
}

struct FileCase {
  const char* name;
  std::string text;
  std::string message;  // the whole error message
};

// Syntax errors give the byte offset where parsing stopped: 12 is the length of the cut-off
// object, and 14 is the second opening brace after the blank. Type errors give the path to the
// member, with dots between names and an index in brackets for lists, as in identity[1].hex.
// Numbers must fit their target: 65536 is one past 16 bits, 18446744073709551616 is one past 64
// bits, and 1e999 exceeds a double.
TEST(ProfileFiles, DecodeErrorsNameTheFile) {
  const FileCase cases[] = {
      {"malformed", R"({"id": "f-x")", "telemetry profile bad/x.json: invalid JSON at byte 12: incomplete JSON"},
      {"trailing text", R"({"id": "f-x"} {})", "telemetry profile bad/x.json: invalid JSON at byte 14: extra data"},
      {"empty file", "", "telemetry profile bad/x.json: invalid JSON at byte 0: incomplete JSON"},
      {"not an object", R"(["f-x"])", "telemetry profile bad/x.json: a profile must be a JSON object"},
      {"string for a number", R"({"tester": "244"})",
       R"(telemetry profile bad/x.json: invalid value for member "tester")"},
      {"address beyond 16 bits", R"({"tester": 65536})",
       R"(telemetry profile bad/x.json: invalid value for member "tester")"},
      {"negative address", R"({"match": {"diagnosticAddress": [18, -1]}})",
       R"(telemetry profile bad/x.json: invalid value for member "match.diagnosticAddress[1]")"},
      {"fraction for an integer", R"({"battery": {"size": 1.5}})",
       R"(telemetry profile bad/x.json: invalid value for member "battery.size")"},
      {"number for a string", R"({"identity": [{"hex": "01"}, {"hex": 12}]})",
       R"(telemetry profile bad/x.json: invalid value for member "identity[1].hex")"},
      {"string for a bool", R"({"experimental": "yes"})",
       R"(telemetry profile bad/x.json: invalid value for member "experimental")"},
      {"object for a list", R"({"verifiedVehicles": {}})",
       R"(telemetry profile bad/x.json: invalid value for member "verifiedVehicles")"},
      {"list for a record", R"({"engineRpm": []})",
       R"(telemetry profile bad/x.json: invalid value for member "engineRpm")"},
      {"number too large for a double", R"({"battery": {"validRange": {"max": 1e999}}})",
       R"(telemetry profile bad/x.json: invalid value for member "battery.validRange.max")"},
      {"state key not decimal", R"({"ignition": {"booleanStates": {"0x1": true}}})",
       R"(telemetry profile bad/x.json: invalid value for member "ignition.booleanStates.0x1")"},
      {"state key negative", R"({"ignition": {"booleanStates": {"-1": true}}})",
       R"(telemetry profile bad/x.json: invalid value for member "ignition.booleanStates.-1")"},
      {"state key beyond 64 bits", R"({"ignition": {"booleanStates": {"18446744073709551616": true}}})",
       R"(telemetry profile bad/x.json: invalid value for member "ignition.booleanStates.18446744073709551616")"},
      {"state value not a bool", R"({"ignition": {"booleanStates": {"1": 1}}})",
       R"(telemetry profile bad/x.json: invalid value for member "ignition.booleanStates.1")"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A good file comes first, so the row also shows that one bad file fails the whole set and
    // that the message names the bad one, not the first.
    const EmbeddedFile files[] = {{"good/a.json", verifiedFile}, {"bad/x.json", c.text}};
    auto all = telemetry::profiles::All(files);
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().message(), c.message);
  }
}

// The paths are given in reverse alphabetical order, so a sort by path would swap the two results.
TEST(ProfileFiles, AllKeepsTheGivenOrder) {
  // Only an ID and an unknown member: absent members do not make decoding fail, though such a
  // profile would be far from automatic.
  const std::string second = R"({"id": "f-second", "unknown": 1})";
  const EmbeddedFile files[] = {{"g/b.json", verifiedFile}, {"f/a.json", second}};
  auto all = telemetry::profiles::All(files);
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, "g-b58-v2");
  EXPECT_EQ((*all)[1].ID, "f-second");
}

}  // namespace
