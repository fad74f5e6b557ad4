/*
 * Builds the telemetry error values and empty samples, and decides whether a snapshot is
 * consistent enough to be used. Snapshot::Valid is the main check: it runs the sample's own check
 * and, when the optional records are present, the helpers for field times and support, then ties
 * source, measurement time and status to whether a value is known. Sample::Known supplies that
 * last answer, so a new signal has to be added there as well as in the helpers. The remaining
 * functions turn errors and samples into the reason strings that the support check accepts.
 */
#include "telemetry/types.h"

#include <array>
#include <cmath>
#include <regex>

#include "core/scope.h"

namespace telemetry {

// Errors made below keep a pointer to their kind, so the kinds must outlive them; the kind's name
// doubles as the message.
const core::ErrorKind ConnectionRefused{"telemetry connection refused"};
const core::ErrorKind InvalidResponse{"invalid telemetry response"};
const core::ErrorKind MeasurementUnavailable{"telemetry measurement unavailable"};

core::Error ErrConnectionRefused() { return core::Error(std::string(ConnectionRefused.name), &ConnectionRefused); }
core::Error ErrInvalidResponse() { return core::Error(std::string(InvalidResponse.name), &InvalidResponse); }
core::Error ErrMeasurementUnavailable() {
  return core::Error(std::string(MeasurementUnavailable.name), &MeasurementUnavailable);
}

// Ignition and engine state mark "no value" with a string instead of an empty optional. Known
// compares against exactly these markers.
Sample Unknown() {
  Sample s;
  s.Ignition = IgnitionUnknown;
  s.EngineState = EngineUnknown;
  return s;
}

// The status is stored unchecked. LIVE and STALE require a known value, so an empty snapshot given
// either of them fails Valid.
Snapshot Empty(std::string_view status) {
  Snapshot s;
  s.Sample = Unknown();
  s.Status = status;
  return s;
}

namespace {

template <std::size_t N>
bool oneOf(std::string_view value, const std::array<std::string_view, N>& allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// A missing value passes, and both bounds are inclusive. NaN and infinity are rejected.
bool within(const std::optional<double>& value, double max) {
  return !value || (std::isfinite(*value) && *value >= 0 && *value <= max);
}

bool validTime(std::int64_t ms) { return ms >= 1 && ms <= MaxTimestampMs; }

// Rule 4: each field time is present exactly when its signal has a value, and
// no later than the measurement.
bool validFieldTimes(const Snapshot& s) {
  // The caller must have checked that UpdatedAt is set.
  const FieldTimes& t = *s.UpdatedAt;
  const Sample& v = s.Sample;
  if (t.Battery.has_value() != v.BatteryVoltage.has_value()) return false;
  if (t.Ignition.has_value() != (v.Ignition != IgnitionUnknown)) return false;
  // One time covers both engine signals: an RPM of 800 with an unknown state still needs an Engine
  // time.
  if (t.Engine.has_value() != (v.EngineState != EngineUnknown || v.RPM.has_value())) return false;
  for (const auto& at : {t.Battery, t.Ignition, t.Engine}) {
    if (!at) continue;
    // With MeasuredAt 5000, field times 4000 and 5000 pass and 5001 fails; without MeasuredAt no
    // field time is accepted.
    if (*at < 1 || !s.MeasuredAt || *at > *s.MeasuredAt) return false;
  }
  return true;
}

// Rule 6: the support record agrees with the values it describes.
bool validSupport(const Snapshot& s) {
  const telemetry::Support& u = *s.Support;
  const Sample& v = s.Sample;
  if (!u.ProfileID.empty() && !ValidProfileID(u.ProfileID)) return false;
  if (!validReason(u.Battery) || !validReason(u.Ignition) || !validReason(u.Engine)) return false;
  // Comparing the two booleans checks both directions: a value not marked available fails, and so
  // does an available mark without a value.
  if ((u.Battery == reason::Available) != v.BatteryVoltage.has_value()) return false;
  if ((u.Ignition == reason::Available) != (v.Ignition != IgnitionUnknown)) return false;
  // Only the state counts here, unlike in the field times: RPM with an unknown state must not be
  // marked available.
  if ((u.Engine == reason::Available) != (v.EngineState != EngineUnknown)) return false;
  if (u.Concurrent) {
    if (u.ProfileID.empty() || !s.Source) return false;
    if (!oneOf(*s.Source, std::array{source::EcuProfile, source::BmwDiagnostics, source::SyntheticTest})) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool Sample::Known() const {
  return BatteryVoltage.has_value() || RPM.has_value() || Ignition != IgnitionUnknown ||
         EngineState != EngineUnknown;
}

bool Sample::Valid() const {
  if (!within(BatteryVoltage, MaxBatteryVoltage) || !within(RPM, MaxRPM)) return false;
  if (!oneOf(Ignition, std::array{IgnitionOn, IgnitionOff, IgnitionUnknown})) return false;
  if (!oneOf(EngineState, std::array{EngineRunning, EngineStopped, EngineUnknown})) return false;
  // A stopped engine may report only 0 rpm and a running one anything but 0. An unknown state goes
  // with any RPM in range.
  if (RPM) {
    if (EngineState == EngineStopped && *RPM != 0) return false;
    if (EngineState == EngineRunning && *RPM == 0) return false;
  }
  return true;
}

bool Snapshot::Valid() const {
  if (Timestamp < 0 || Timestamp > MaxTimestampMs) return false;
  // A Timestamp of 0 counts as not set and skips the ordering check. Otherwise 4000 with
  // MeasuredAt 5000 fails, while 5000 passes.
  if (Timestamp != 0 && MeasuredAt && Timestamp < *MeasuredAt) return false;
  if (!Safety.empty() && !oneOf(Safety, std::array{safety::Normal, safety::Busy, safety::Reduced, safety::Paused})) {
    return false;
  }
  if (UpdatedAt && !validFieldTimes(*this)) return false;
  if (!Sample.Valid()) return false;
  if (Support && !validSupport(*this)) return false;
  if (Source && (*Source == source::EcuProfile || *Source == source::BmwDiagnostics)) {
    if (!Support || Support->ProfileID.empty()) return false;
  }
  // These sources deliver ignition alone, so a battery or engine value alongside them makes the
  // snapshot inconsistent.
  if (Source && (*Source == source::HsfzKL15 || *Source == source::SyntheticHsfzKL15)) {
    if (Sample.BatteryVoltage || Sample.RPM || Sample.EngineState != EngineUnknown) return false;
  }
  const bool known = Sample.Known();
  // Measurement time and source must both be present when some signal is known and both absent
  // when none is.
  if (MeasuredAt.has_value() != known || Source.has_value() != known) return false;
  if (MeasuredAt && !validTime(*MeasuredAt)) return false;
  if (Source && !validSource(*Source)) return false;
  if (Status == status::Idle || Status == status::Polling || Status == status::Unavailable) return !known;
  if (Status == status::Live || Status == status::Stale) return known;
  // PAUSED is accepted with or without values; a status not named in these three lines is invalid.
  return Status == status::Paused;
}

std::string_view errorReason(const core::Error& error) {
  if (error.is(core::DeadlineExceeded) || error.is(core::TimedOut)) return reason::Timeout;
  if (error.is(MeasurementUnavailable)) return reason::Unavailable;
  if (error.is(InvalidResponse)) return reason::InvalidResponse;
  // Every kind not matched above ends here, ConnectionRefused included.
  return reason::ConnectionError;
}

// Derived from the values alone, so a missing signal is always reported as unsupported, never as a
// timeout or failed read. RPM without a state leaves Engine unsupported, as validSupport demands.
telemetry::Support availability(const Sample& sample) {
  telemetry::Support s;
  s.Battery = sample.BatteryVoltage ? reason::Available : reason::Unsupported;
  s.Ignition = sample.Ignition != IgnitionUnknown ? reason::Available : reason::Unsupported;
  s.Engine = sample.EngineState != EngineUnknown ? reason::Available : reason::Unsupported;
  return s;
}

bool validReason(std::string_view status) {
  return oneOf(status, std::array{reason::Available, reason::Unavailable, reason::Unsupported, reason::Timeout,
                                  reason::ConnectionError, reason::InvalidResponse});
}

bool validSource(std::string_view name) {
  return oneOf(name, std::array{source::HsfzKL15, source::EcuProfile, source::BmwDiagnostics,
                                source::SyntheticTest, source::SyntheticGuiTest, source::SyntheticHsfzKL15});
}

bool ValidProfileID(std::string_view id) {
  // The pattern is compiled once, on first use. "BMW_STANDARD_OBD" matches with 12 characters
  // after the prefix; "BMW_" alone fails because at least one must follow, and 57 are too many.
  static const std::regex pattern("^((BMW|SYNTHETIC)_[A-Z0-9_]{1,56}|[fg]-[a-z0-9-]{1,56})$");
  return std::regex_match(id.begin(), id.end(), pattern);
}

}  // namespace telemetry
