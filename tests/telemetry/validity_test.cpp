// The rules every holder of telemetry applies before it keeps or shows a
// reading: sample and snapshot validity, the profile-id pattern, and the
// mapping from an error to a signal status.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/scope.h"
#include "enet/bind.h"
#include "telemetry/types.h"

namespace {

using namespace telemetry;

// A LIVE snapshot of a profile reading that passes every rule; each case
// below changes one thing.
Snapshot liveProfileSnapshot() {
  Snapshot s;
  // The 500 ms between Timestamp and MeasuredAt leave room for the case that moves the timestamp
  // to 1499, one step before the measurement.
  s.Timestamp = 2000;
  s.MeasuredAt = 1500;
  s.Status = status::Live;
  s.Source = std::string(source::BmwDiagnostics);
  s.Sample = Unknown();
  s.Sample.BatteryVoltage = 12.6;
  s.Sample.Ignition = IgnitionOn;
  s.Sample.EngineState = EngineRunning;
  s.Sample.RPM = 850;
  // Derived from the sample, so each signal status agrees with its value. A case that removes a
  // value has to change the matching status too, unless that mismatch is what it tests.
  s.Support = availability(s.Sample);
  // availability() leaves the profile id empty, and a BMW_DIAGNOSTICS snapshot is refused without
  // one, so it is set afterwards.
  s.Support->ProfileID = "f-n55-v1";
  // No field time may be later than MeasuredAt (1500). The newest one equals it, so this also
  // covers the upper edge, which the 1501 case then crosses.
  s.UpdatedAt = FieldTimes{1500, 1400, 1300};
  s.Safety = std::string(safety::Normal);
  return s;
}

// Builds on Empty(status::Live), which is not valid by itself: the ignition value, the measurement
// time and the source have to be added together. Support and field times are not set here.
Snapshot ignitionOnly(std::string_view ignition) {
  Snapshot s = Empty(status::Live);
  s.Sample.Ignition = ignition;
  s.MeasuredAt = 100;
  s.Source = std::string(source::HsfzKL15);
  return s;
}

struct SnapshotCase {
  std::string name;
  // Edits a fresh snapshot in place. It is a std::function rather than a plain function pointer
  // because the NaN and infinity cases capture their value.
  std::function<void(Snapshot&)> change;
  bool valid;
};

// Each row changes a fresh copy of the valid snapshot and compares Valid() with the expected
// result. The "base" row shows that the unchanged copy passes, so a refusal in another row comes
// from that row's change.
TEST(SnapshotValidity, EachRuleOnItsOwn) {
  // NaN compares false with both bounds, so a range check written as "below 0 or above 30" would
  // let it through; it needs a row of its own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Where a change would break a second rule, the row also clears that rule's input. The
  // measuredAt rows, for example, set Timestamp to 0 to skip the comparison and drop the field
  // times, leaving only the range of MeasuredAt to refuse them.
  const std::vector<SnapshotCase> cases = {
      {"base", [](Snapshot&) {}, true},
      // Timestamps and measurement time.
      {"negative timestamp", [](Snapshot& s) { s.Timestamp = -1; }, false},
      {"timestamp at the end of 9999", [](Snapshot& s) { s.Timestamp = MaxTimestampMs; }, true},
      {"timestamp after 9999", [](Snapshot& s) { s.Timestamp = MaxTimestampMs + 1; }, false},
      {"timestamp before the measurement", [](Snapshot& s) { s.Timestamp = 1499; }, false},
      {"timestamp 0 skips the comparison", [](Snapshot& s) { s.Timestamp = 0; }, true},
      {"measuredAt 0", [](Snapshot& s) { s.MeasuredAt = 0; s.Timestamp = 0; s.UpdatedAt.reset(); }, false},
      {"measuredAt after 9999",
       [](Snapshot& s) { s.MeasuredAt = MaxTimestampMs + 1; s.Timestamp = 0; s.UpdatedAt.reset(); }, false},
      // Safety.
      {"no safety yet", [](Snapshot& s) { s.Safety.clear(); }, true},
      {"safety TELEMETRY_PAUSED", [](Snapshot& s) { s.Safety = safety::Paused; }, true},
      {"unknown safety", [](Snapshot& s) { s.Safety = "CALM"; }, false},
      // Field times.
      {"no field times", [](Snapshot& s) { s.UpdatedAt.reset(); }, true},
      {"battery time without a battery", [](Snapshot& s) {
         // The value goes and its status is lowered with it, so the leftover battery time is the
         // only contradiction.
         s.Sample.BatteryVoltage.reset();
         s.Support->Battery = reason::Unsupported;
       }, false},
      {"battery without its time", [](Snapshot& s) { s.UpdatedAt->Battery.reset(); }, false},
      {"engine time kept by an rpm alone", [](Snapshot& s) {
         // The RPM of 850 stays, so the engine time still has a reading to belong to. The status
         // must leave AVAILABLE because it follows the engine state, not the speed.
         s.Sample.EngineState = EngineUnknown;
         s.Support->Engine = reason::Unavailable;
       }, true},
      {"field time 0", [](Snapshot& s) { s.UpdatedAt->Ignition = 0; }, false},
      {"field time after the measurement", [](Snapshot& s) { s.UpdatedAt->Engine = 1501; }, false},
      // The sample.
      {"battery 30.0 V", [](Snapshot& s) { s.Sample.BatteryVoltage = 30.0; }, true},
      {"battery 30.01 V", [](Snapshot& s) { s.Sample.BatteryVoltage = 30.01; }, false},
      {"battery -0.1 V", [](Snapshot& s) { s.Sample.BatteryVoltage = -0.1; }, false},
      {"battery NaN", [nan](Snapshot& s) { s.Sample.BatteryVoltage = nan; }, false},
      {"rpm 20000", [](Snapshot& s) { s.Sample.RPM = 20000; }, true},
      {"rpm above 20000", [](Snapshot& s) { s.Sample.RPM = 20000.5; }, false},
      {"rpm infinite", [inf](Snapshot& s) { s.Sample.RPM = inf; }, false},
      {"rpm 0 while running", [](Snapshot& s) { s.Sample.RPM = 0; }, false},
      {"rpm 850 while stopped", [](Snapshot& s) { s.Sample.EngineState = EngineStopped; }, false},
      {"ignition outside the vocabulary", [](Snapshot& s) { s.Sample.Ignition = "ACC"; }, false},
      // Support.
      {"battery AVAILABLE without a battery", [](Snapshot& s) {
         // The reverse of the battery time case: value and time both go, and only the AVAILABLE
         // status is left to contradict the sample.
         s.Sample.BatteryVoltage.reset();
         s.UpdatedAt->Battery.reset();
       }, false},
      {"STALE as a signal status", [](Snapshot& s) { s.Support->Ignition = "STALE"; }, false},
      {"empty signal status", [](Snapshot& s) { s.Support->Engine.clear(); }, false},
      {"profile id that does not match", [](Snapshot& s) { s.Support->ProfileID = "F-N55"; }, false},
      {"concurrent profile", [](Snapshot& s) { s.Support->Concurrent = true; }, true},
      // Source.
      {"BMW_DIAGNOSTICS without support", [](Snapshot& s) { s.Support.reset(); }, false},
      {"BMW_DIAGNOSTICS without a profile id", [](Snapshot& s) { s.Support->ProfileID.clear(); }, false},
      {"unknown source", [](Snapshot& s) { s.Source = "OBD"; }, false},
      {"SYNTHETIC_TEST without support", [](Snapshot& s) {
         s.Source = std::string(source::SyntheticTest);
         s.Support.reset();
       }, true},
      // Known values and status.
      {"values without a measurement time", [](Snapshot& s) {
         // The field times go as well, so the refusal does not depend on them outliving the
         // measurement time.
         s.MeasuredAt.reset();
         s.UpdatedAt.reset();
       }, false},
      {"values without a source", [](Snapshot& s) {
         s.Source.reset();
         s.Support.reset();
       }, false},
      {"PAUSED with values", [](Snapshot& s) { s.Status = status::Paused; }, true},
      {"STALE with values", [](Snapshot& s) { s.Status = status::Stale; }, true},
      {"POLLING with values", [](Snapshot& s) { s.Status = status::Polling; }, false},
      {"unknown status", [](Snapshot& s) { s.Status = "READY"; }, false},
  };
  for (const SnapshotCase& c : cases) {
    // Rebuilt for every row, so changes do not add up from one case to the next.
    Snapshot s = liveProfileSnapshot();
    c.change(s);
    EXPECT_EQ(s.Valid(), c.valid) << c.name;
  }
}

TEST(SnapshotValidity, EmptyAndIgnitionOnlySnapshots) {
  // These four statuses may stand without any value, while LIVE and STALE below claim a reading
  // and are refused when empty.
  for (auto st : {status::Idle, status::Polling, status::Unavailable, status::Paused}) {
    EXPECT_TRUE(Empty(st).Valid()) << st;
  }
  EXPECT_FALSE(Empty(status::Live).Valid());
  EXPECT_FALSE(Empty(status::Stale).Valid());
  EXPECT_FALSE(Empty("").Valid());

  // Nothing known, yet a measurement time and source.
  Snapshot unknown = Empty(status::Paused);
  // The opposite of "values without a measurement time": a time and a source need at least one
  // known value.
  unknown.MeasuredAt = 100;
  unknown.Source = std::string(source::HsfzKL15);
  EXPECT_FALSE(unknown.Valid());

  // OFF is a known value just as ON is, so it is enough to carry a LIVE snapshot.
  EXPECT_TRUE(ignitionOnly(IgnitionOff).Valid());
  Snapshot withBattery = ignitionOnly(IgnitionOn);
  // A terminal-15 source may carry ignition only; the synthetic variant below is held to the same
  // limit with an engine state.
  withBattery.Sample.BatteryVoltage = 12.0;
  EXPECT_FALSE(withBattery.Valid());
  Snapshot synthetic = ignitionOnly(IgnitionOn);
  synthetic.Source = std::string(source::SyntheticHsfzKL15);
  synthetic.Sample.EngineState = EngineStopped;
  EXPECT_FALSE(synthetic.Valid());

  // Concurrent polling is a property of a profile, never of the gateway's terminal 15.
  Snapshot concurrent = ignitionOnly(IgnitionOn);
  concurrent.Support = availability(concurrent.Sample);
  // This id matches the pattern, so the Concurrent flag is what remains to be refused. The same
  // flag passes on the BMW_DIAGNOSTICS snapshot above.
  concurrent.Support->ProfileID = "BMW_STANDARD_OBD";
  concurrent.Support->Concurrent = true;
  EXPECT_FALSE(concurrent.Valid());
}

TEST(SampleValidity, EngineStateAndSpeedAgree) {
  struct Case {
    std::string_view engine;
    std::optional<double> rpm;
    bool valid;
  };
  // Zero speed contradicts RUNNING and a positive speed contradicts STOPPED, while an unknown
  // state accepts 850 because there is nothing to disagree with.
  for (const Case& c : std::vector<Case>{{EngineRunning, 0, false},
                                         {EngineRunning, 850, true},
                                         {EngineStopped, 850, false},
                                         {EngineStopped, 0, true},
                                         {EngineUnknown, 850, true},
                                         {EngineUnknown, std::nullopt, true},
                                         {"IDLING", std::nullopt, false}}) {
    Sample s = Unknown();
    s.EngineState = c.engine;
    s.RPM = c.rpm;
    // The -1 only marks a missing speed in the failure message.
    EXPECT_EQ(s.Valid(), c.valid) << c.engine << " " << c.rpm.value_or(-1);
  }
  Sample s = Unknown();
  EXPECT_FALSE(s.Known());
  // Zero is a reading: Known() must look at whether a speed is present, not whether it is nonzero.
  s.RPM = 0;
  EXPECT_TRUE(s.Known());
}

TEST(ProfileID, Pattern) {
  // Sits on the length limit: "g-" plus 56 characters is accepted, and one more "a" in the second
  // list is refused.
  const std::string longTail(56, 'a');
  for (const std::string& id : {std::string("f-n55-v1"), std::string("BMW_STANDARD_OBD"),
                                std::string("SYNTHETIC_TEST_1"), std::string("g-") + longTail}) {
    EXPECT_TRUE(ValidProfileID(id)) << id;
  }
  // The last entry guards against an end anchor that also matches before a final newline.
  for (const std::string& id : {std::string("f-N55"), std::string("bmw_STANDARD"), std::string("BMW_"),
                                std::string("g-") + longTail + "a", std::string("h-n55"), std::string(""),
                                std::string("f-n55\n")}) {
    EXPECT_FALSE(ValidProfileID(id)) << id;
  }
}

TEST(ErrorReason, MapsErrorsByKindAlsoWhenWrapped) {
  const core::Error deadline("deadline exceeded", &core::DeadlineExceeded);
  // No connection is attempted. The two TCP errors share their text argument and differ only in
  // errno, which alone must separate CONNECTION_ERROR from TIMEOUT.
  const core::Error refusedTcp = enet::systemError("dial tcp4 169.254.1.1:6801", ECONNREFUSED);
  const core::Error timedOutTcp = enet::systemError("dial tcp4 169.254.1.1:6801", ETIMEDOUT);
  struct Case {
    core::Error error;
    std::string_view reason;
  };
  // The wrapped rows show that added context keeps the kind. Cancellation has no reason of its own
  // here and maps to ConnectionError.
  for (const Case& c : std::vector<Case>{
           {deadline.wrap("read terminal-15 response"), reason::Timeout},
           {timedOutTcp, reason::Timeout},
           {ErrMeasurementUnavailable().wrap("battery"), reason::Unavailable},
           {ErrInvalidResponse(), reason::InvalidResponse},
           {ErrConnectionRefused(), reason::ConnectionError},
           {refusedTcp, reason::ConnectionError},
           {core::Error("cancelled", &core::Cancelled), reason::ConnectionError},
       }) {
    EXPECT_EQ(errorReason(c.error), c.reason) << c.error.message();
  }
  // The three errors are values of their own, recognised by kind, not text.
  EXPECT_EQ(ErrConnectionRefused().message(), "telemetry connection refused");
  EXPECT_EQ(ErrInvalidResponse().message(), "invalid telemetry response");
  EXPECT_EQ(ErrMeasurementUnavailable().message(), "telemetry measurement unavailable");
  // Same text as ErrInvalidResponse() but built without a kind, so is() must not match.
  EXPECT_FALSE(core::Error("invalid telemetry response").is(InvalidResponse));
}

TEST(Availability, FollowsTheKnownSignals) {
  Sample s = Unknown();
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(availability(s), (Support{"", false, "UNSUPPORTED", "UNSUPPORTED", "UNSUPPORTED"}));
  s.BatteryVoltage = 12.1;
  s.Ignition = IgnitionOff;
  s.RPM = 0;  // a speed alone does not make the engine known
  EXPECT_EQ(availability(s), (Support{"", false, "AVAILABLE", "AVAILABLE", "UNSUPPORTED"}));
  EXPECT_TRUE(validReason("TIMEOUT"));
  // STALE describes a whole snapshot and is not a status for a single signal.
  EXPECT_FALSE(validReason("STALE"));
  EXPECT_TRUE(validSource("SYNTHETIC_GUI_TEST"));
  EXPECT_FALSE(validSource("BMW_PROFILE"));
}

}  // namespace
