// Compiled telemetry profiles: the records the profile provider matches
// against a vehicle and the diagnostic channel takes its addresses from.
//
// A profile file (profiles/types.h) becomes an EcuProfile only when it is
// automatic without experimental profiles; the default list is compiled once
// at start and shared read-only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "telemetry/profiles/types.h"

namespace telemetry {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view ExperimentalEvidence = "EXPERIMENTAL: no vehicle qualification";

// How one signal is read. Compiled measurements take ECU, Definition, DID,
// Size, Scale and Offset from the definition and leave the rest empty; a
// built-in measurement (no definition) uses Unavailable, States and RunningMin.
struct Measurement {
  std::uint16_t ECU = 0;  // 0: the profile's ECU
  std::shared_ptr<const profiles::TelemetrySignalDefinition> Definition;
  std::uint16_t DID = 0;
  int Size = 0;
  double Scale = 0;
  double Offset = 0;
  std::vector<Bytes> Unavailable;
  std::map<std::uint64_t, std::string> States;
  double RunningMin = 0;  // above 0: the engine is classified by speed, not by States

  // The raw value (unsigned big-endian) of a response; the invalid-response
  // error for a length other than Size, the measurement-unavailable error for
  // one of the Unavailable encodings.
  core::Result<std::uint64_t> decode(std::span<const std::uint8_t> data) const;
  // "RUNNING", "STOPPED" or "UNKNOWN" for a raw value.
  std::string_view engineState(std::uint64_t raw) const;
};

struct Identification {
  std::uint16_t DID = 0;
  Bytes Value;            // the expected response data
  std::uint16_t ECU = 0;  // 0: the profile's ECU
};

struct EcuProfile {
  std::shared_ptr<const profiles::BMWTelemetryProfile> Definition;  // absent for a built-in profile
  bool allowExperimental = false;
  std::string ID;
  std::string Protocol;  // "HSFZ" or "DOIP"
  std::string Evidence;
  bool Qualified = false;
  bool Concurrent = false;
  std::string ConcurrentEvidence;
  std::uint16_t Tester = 0;
  std::uint16_t ECU = 0;  // the first identity entry's ECU
  std::uint8_t Activation = 0;  // DoIP routing-activation type
  std::vector<Identification> Identity;
  std::optional<Measurement> Battery;
  std::optional<Measurement> Ignition;
  std::optional<Measurement> Engine;

  // The record may be used (compiled or built-in).
  bool valid() const;
};

// The compiled record of an automatic profile, or nothing when it is not usable.
std::optional<EcuProfile> compileProfile(bool allowExperimental, const profiles::BMWTelemetryProfile& profile);
// The compiled records of the automatic embedded profiles, in order.
std::vector<EcuProfile> compiledProfiles(bool allowExperimental);
// compiledProfiles(false), built once and shared.
const std::vector<EcuProfile>& DefaultProfiles();

// Start-up: decodes every embedded profile file and builds the default list.
// An error (a file that cannot be decoded, named in the message) must stop the
// agent before it reads any command.
core::Status LoadProfiles();

}  // namespace telemetry
