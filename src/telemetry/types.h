// Telemetry records: one reading from a provider (Sample) and the published
// telemetry (Snapshot) that travels in the public state and relay messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.h"

namespace telemetry {

inline constexpr std::string_view IgnitionUnknown = "UNKNOWN";
inline constexpr std::string_view EngineUnknown = "UNKNOWN";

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

}  // namespace telemetry
