// Telemetry profile files: how one kind of vehicle's battery voltage, engine
// speed and ignition are read with ReadDataByIdentifier requests, which
// identification values prove the vehicle is that kind, and whether the
// profile may be used automatically.
//
// The files are JSON in this folder (f-series/, g-series/), embedded into the
// program by the build and decoded at start, leniently: unknown members are
// ignored, so research notes may carry more than the agent reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace telemetry::profiles {

inline constexpr std::string_view ConfidenceVerified = "VERIFIED";
inline constexpr std::string_view ConfidenceExperimental = "EXPERIMENTAL";

// What a profile applies to. The variant and engine-family lists need only be
// non-empty; they are not compared with the vehicle.
struct Match {
  std::vector<std::string> ECUVariant;         // "ecuVariant"
  std::vector<std::string> EngineFamily;       // "engineFamily"
  std::vector<std::uint16_t> DiagnosticAddress;  // "diagnosticAddress"
  std::string Protocol;                        // "protocol": "HSFZ" or "DOIP"
};

// One identification value that selects the profile.
struct Identification {
  std::uint16_t ECUAddress = 0;  // "ecuAddress"
  std::uint16_t DID = 0;         // "did"
  std::string Hex;               // "hex": expected response data, hexadecimal
};

struct Range {
  double Min = 0;  // "min"
  double Max = 0;  // "max"
  bool operator==(const Range&) const = default;
};

// How one signal is read and decoded.
struct TelemetrySignalDefinition {
  std::uint16_t ECUAddress = 0;  // "ecuAddress"
  std::uint16_t DID = 0;         // "did"
  int Size = 0;                  // "size": response data length in bytes
  double Scale = 0;              // "scale"
  double Offset = 0;             // "offset"
  std::string Unit;              // "unit"
  std::optional<Range> ValidRange;         // "validRange"
  std::vector<std::string> Unavailable;    // "unavailable": lower-case hex meaning "no value"
  std::map<std::uint64_t, bool> BooleanStates;  // "booleanStates": raw value -> state

  bool operator==(const TelemetrySignalDefinition&) const = default;

  // The value of one response: a number, a truth value, or nothing (wrong
  // length, an unavailable encoding, no state for the raw value, out of range).
  using Value = std::variant<std::monostate, double, bool>;
  Value Decode(std::span<const std::uint8_t> data) const;
};

// One profile file.
struct BMWTelemetryProfile {
  std::string ID;                             // "id"
  std::string Platform;                       // "platform": "F" or "G"
  profiles::Match Match;                      // "match"
  std::string Confidence;                     // "confidence"
  bool Experimental = false;                  // "experimental"
  std::vector<std::string> VerifiedVehicles;  // "verifiedVehicles"
  std::string Evidence;                       // "evidence"
  std::vector<Identification> Identity;       // "identity"
  std::uint16_t Tester = 0;                   // "tester"
  bool Concurrent = false;                    // "concurrent"
  std::string ConcurrentEvidence;             // "concurrentEvidence"
  std::optional<TelemetrySignalDefinition> Battery;    // "battery"
  std::optional<TelemetrySignalDefinition> EngineRPM;  // "engineRpm"
  std::optional<TelemetrySignalDefinition> Ignition;   // "ignition"
  std::string Notes;                          // "notes"

  // Verified with evidence on named vehicles, or experimental and allowed.
  bool Enabled(bool allowExperimental) const;
  // Enabled and passes every rule for automatic selection.
  bool Automatic(bool allowExperimental) const;
};

// Decodes one profile file. Unknown members are ignored; wrong types, bad
// numbers and malformed JSON are errors (the message says what and where).
core::Result<BMWTelemetryProfile> DecodeProfile(std::string_view json);

// A profile file carried by the program: its path ("f-series/f-n55-v1.json") and its text.
struct EmbeddedFile {
  std::string_view Path;
  std::string_view Text;
};

// Every embedded profile: folder "f-series", then "g-series"; within a folder
// in file-name order. A file that cannot be decoded is an error naming it.
core::Result<std::vector<BMWTelemetryProfile>> All();
// The same over a given set of files (tests), in the order given.
core::Result<std::vector<BMWTelemetryProfile>> All(std::span<const EmbeddedFile> files);
// The profiles of All() that are automatic with the switch, in the same order.
// All() failing is fatal at start and is not expected here.
std::vector<BMWTelemetryProfile> Automatic(bool allowExperimental);

// The files the build embedded, in folder and name order.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace telemetry::profiles
