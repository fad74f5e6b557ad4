// Profile files made in the tests: a verified profile for an N55 DME at 0x12
// behind an HSFZ gateway, with all three signals and one identification DID.
#pragma once

#include <cstdint>
#include <string>

#include "core/hex.h"
#include "telemetry/profiles.h"

namespace telemetrytest {

inline constexpr std::uint16_t DME = 0x12;
inline constexpr std::uint16_t VinDID = 0xF190;
inline constexpr std::uint16_t BatteryDID = 0x5815;   // 1 byte, 0.1 V
inline constexpr std::uint16_t EngineDID = 0x4807;    // 2 bytes, 0.25 rpm
inline constexpr std::uint16_t IgnitionDID = 0x1234;  // 1 byte, 0 off, 1 on

// The profile file, identified by `vin` at VinDID.
inline telemetry::profiles::BMWTelemetryProfile verifiedProfile(std::string id, const telemetry::Bytes& vin) {
  using namespace telemetry::profiles;
  BMWTelemetryProfile p;
  p.ID = std::move(id);
  p.Platform = "F";
  p.Match.EngineFamily = {"N55"};
  p.Match.DiagnosticAddress = {DME};
  p.Match.Protocol = "HSFZ";
  p.Confidence = ConfidenceVerified;
  p.VerifiedVehicles = {"F30 335i"};
  p.Evidence = "bench readings";
  p.Identity = {{DME, VinDID, core::HexEncode(vin)}};
  p.Tester = 0xF4;
  p.Battery = TelemetrySignalDefinition{DME, BatteryDID, 1, 0.1, 0, "V", Range{0, 20}, {"ff"}, {}};
  p.EngineRPM = TelemetrySignalDefinition{DME, EngineDID, 2, 0.25, 0, "RPM", Range{0, 8000}, {"ffff"}, {}};
  p.Ignition = TelemetrySignalDefinition{DME, IgnitionDID, 1, 1, 0, "", Range{0, 1}, {}, {{0, false}, {1, true}}};
  return p;
}

}  // namespace telemetrytest
