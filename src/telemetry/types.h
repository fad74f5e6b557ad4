// Telemetry records: one reading from a provider (Sample) and the published
// telemetry (Snapshot) that travels in the public state and relay messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
#include "core/json.h"

namespace telemetry {

// ---------------------------------------------------------------------------
// Vocabularies. Every holder of a sample or snapshot validates against these.

inline constexpr std::string_view IgnitionOn = "ON";
inline constexpr std::string_view IgnitionOff = "OFF";
inline constexpr std::string_view IgnitionUnknown = "UNKNOWN";

inline constexpr std::string_view EngineRunning = "RUNNING";
inline constexpr std::string_view EngineStopped = "STOPPED";
inline constexpr std::string_view EngineUnknown = "UNKNOWN";

// Snapshot.Status
namespace status {
inline constexpr std::string_view Idle = "IDLE";                // no vehicle
inline constexpr std::string_view Polling = "POLLING";          // vehicle set, no reading yet
inline constexpr std::string_view Live = "LIVE";                // values current
inline constexpr std::string_view Stale = "STALE";              // values aged or kept after a failed read
inline constexpr std::string_view Paused = "PAUSED";            // polling paused for diagnostics
inline constexpr std::string_view Unavailable = "UNAVAILABLE";  // vehicle set, nothing known
}  // namespace status

// Support.Battery / Ignition / Engine
namespace reason {
inline constexpr std::string_view Available = "AVAILABLE";
inline constexpr std::string_view Unavailable = "UNAVAILABLE";
inline constexpr std::string_view Unsupported = "UNSUPPORTED";
inline constexpr std::string_view Timeout = "TIMEOUT";
inline constexpr std::string_view ConnectionError = "CONNECTION_ERROR";
inline constexpr std::string_view InvalidResponse = "INVALID_RESPONSE";
}  // namespace reason

// Snapshot.Safety ("" until the safety manager has observed anything)
namespace safety {
inline constexpr std::string_view Normal = "NORMAL";
inline constexpr std::string_view Busy = "BUSY";
inline constexpr std::string_view Reduced = "TELEMETRY_REDUCED";
inline constexpr std::string_view Paused = "TELEMETRY_PAUSED";
}  // namespace safety

// Snapshot.Source. The agent itself produces HSFZ_KL15, BMW_DIAGNOSTICS and
// ECU_PROFILE; the synthetic names come from test sources.
namespace source {
inline constexpr std::string_view HsfzKL15 = "HSFZ_KL15";             // ignition only
inline constexpr std::string_view EcuProfile = "ECU_PROFILE";         // profile without a JSON definition
inline constexpr std::string_view BmwDiagnostics = "BMW_DIAGNOSTICS"; // diagnostic requests
inline constexpr std::string_view SyntheticTest = "SYNTHETIC_TEST";
inline constexpr std::string_view SyntheticGuiTest = "SYNTHETIC_GUI_TEST";
inline constexpr std::string_view SyntheticHsfzKL15 = "SYNTHETIC_HSFZ_KL15";  // ignition only
}  // namespace source

// SignalMetadata.Source: where one signal came from (never validated).
namespace origin {
inline constexpr std::string_view ObdPid42 = "OBD_J1979_PID_42";
inline constexpr std::string_view ObdPid0C = "OBD_J1979_PID_0C";
inline constexpr std::string_view BmwProfile = "BMW_PROFILE";
inline constexpr std::string_view HsfzKL15 = "HSFZ_KL15";
}  // namespace origin

// Physical bounds of the values a sample may carry.
inline constexpr double MaxBatteryVoltage = 30.0;
inline constexpr double MaxRPM = 20000.0;
// 9999-12-31T23:59:59.999Z: the latest time a snapshot may carry.
inline constexpr std::int64_t MaxTimestampMs = 253402300799999;

// Where and when one signal was obtained; never written as JSON.
struct SignalMetadata {
  std::string Source;          // signal-origin name; empty when unknown
  std::int64_t Timestamp = 0;  // ms since 1970; 0 when unknown
  bool operator==(const SignalMetadata&) const = default;
};

struct SignalSources {
  SignalMetadata Battery;
  SignalMetadata Engine;
  SignalMetadata Ignition;
  bool operator==(const SignalSources&) const = default;
};

// Status of each signal as a provider or the telemetry service judges it.
struct Support {
  std::string ProfileID;
  bool Concurrent = false;
  std::string Battery;
  std::string Ignition;
  std::string Engine;

  bool operator==(const Support&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("profileId", &Support::ProfileID),
        field("concurrent", &Support::Concurrent),
        field("battery", &Support::Battery),
        field("ignition", &Support::Ignition),
        field("engine", &Support::Engine),
    };
  }
};

// Time of the last accepted value per signal.
struct FieldTimes {
  std::optional<std::int64_t> Battery;
  std::optional<std::int64_t> Ignition;
  std::optional<std::int64_t> Engine;

  bool operator==(const FieldTimes&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("battery", &FieldTimes::Battery),
        field("ignition", &FieldTimes::Ignition),
        field("engine", &FieldTimes::Engine),
    };
  }
};

// One telemetry reading. Sources, Support and Source are kept but never written.
struct Sample {
  SignalSources Sources;
  std::optional<double> BatteryVoltage;
  std::string Ignition;     // "ON", "OFF" or "UNKNOWN"
  std::string EngineState;  // "RUNNING", "STOPPED" or "UNKNOWN"
  std::optional<double> RPM;
  std::optional<telemetry::Support> Support;
  std::string Source;

  bool operator==(const Sample&) const = default;

  // A battery voltage or engine speed is present, or ignition or engine state is not "UNKNOWN".
  bool Known() const;
  // The values are within their physical bounds and agree with each other.
  bool Valid() const;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("batteryVoltage", &Sample::BatteryVoltage),
        field("ignition", &Sample::Ignition),
        field("engineState", &Sample::EngineState),
        field("rpm", &Sample::RPM),
    };
  }
};

// The published telemetry.
struct Snapshot {
  std::string Safety;
  std::int64_t Timestamp = 0;
  std::optional<FieldTimes> UpdatedAt;
  telemetry::Sample Sample;
  std::string Status;
  std::optional<std::int64_t> MeasuredAt;
  std::optional<std::string> Source;
  std::optional<telemetry::Support> Support;

  bool operator==(const Snapshot&) const = default;

  // The snapshot may be kept and published: all of its values, times, support
  // statuses, source and status agree (see types.cpp for the rules).
  bool Valid() const;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("safety", &Snapshot::Safety, Omit::Empty),
        field("timestamp", &Snapshot::Timestamp, Omit::Empty),
        field("updatedAt", &Snapshot::UpdatedAt, Omit::Empty),
        embed(&Snapshot::Sample),
        field("status", &Snapshot::Status),
        field("measuredAt", &Snapshot::MeasuredAt),
        field("source", &Snapshot::Source),
        field("support", &Snapshot::Support, Omit::Empty),
    };
  }
};

// A sample with ignition and engine state "UNKNOWN" and nothing else.
Sample Unknown();
// A snapshot of the unknown sample with the given status and nothing else.
Snapshot Empty(std::string_view status);

}  // namespace telemetry

namespace telemetry {

// Experimental telemetry profiles exist only in developer builds.
inline constexpr std::string_view ErrExperimentalTelemetry =
    "experimental telemetry requires a developer build (-tags telemetryprobe)";

// ---------------------------------------------------------------------------
// The three errors of the telemetry subsystem, recognised by kind (wrapping
// keeps the kind). Make them with the functions below.

// A diagnostic reader cannot be opened or addressed for the request, or a
// profile discovery pass exceeded its limit.
extern const core::ErrorKind ConnectionRefused;
// A response has the wrong length or shape, or a decoded value is out of range.
extern const core::ErrorKind InvalidResponse;
// The ECU answered "not available", or the value could not be decoded.
extern const core::ErrorKind MeasurementUnavailable;

core::Error ErrConnectionRefused();       // "telemetry connection refused"
core::Error ErrInvalidResponse();         // "invalid telemetry response"
core::Error ErrMeasurementUnavailable();  // "telemetry measurement unavailable"

// The signal status for a failed operation: "TIMEOUT" for a deadline or an
// error that reports a time-out, "UNAVAILABLE", "INVALID_RESPONSE", and
// "CONNECTION_ERROR" for everything else (connection refused included).
std::string_view errorReason(const core::Error& error);

// Support for each signal: "AVAILABLE" when the sample knows it, else
// "UNSUPPORTED"; no profile, not concurrent.
telemetry::Support availability(const Sample& sample);

bool validReason(std::string_view status);  // one of the six signal statuses
bool validSource(std::string_view name);    // one of the six snapshot sources
// "^((BMW|SYNTHETIC)_[A-Z0-9_]{1,56}|[fg]-[a-z0-9-]{1,56})$"
bool ValidProfileID(std::string_view id);

}  // namespace telemetry
