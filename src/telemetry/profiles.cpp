// Compiling profile files into the records the profile provider uses, and
// the rules every record (compiled or built-in) must meet.
#include "telemetry/profiles.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/hex.h"
#include "enet/identity.h"
#include "telemetry/types.h"

namespace telemetry {

namespace {

constexpr std::size_t MaxIdentityEntries = 4;
constexpr std::size_t MaxIdentityBytes = 128;
constexpr int MaxMeasurementSize = 4;
// An HSFZ tester or ECU address must fit in one byte; valid() does not apply this limit to DoIP.
constexpr std::uint16_t MaxHSFZAddress = 255;

// A measurement taken from a definition inside `profile`; the measurement
// shares ownership of the profile, so the definition lives as long as it does.
std::optional<Measurement> compileMeasurement(
    const std::shared_ptr<const profiles::BMWTelemetryProfile>& profile,
    const std::optional<profiles::TelemetrySignalDefinition>& definition) {
  if (!definition) return std::nullopt;
  Measurement m;
  m.ECU = definition->ECUAddress;
  // The aliasing constructor: the pointer refers to the definition inside the profile, while the
  // reference count is the profile's. `definition` must therefore be a member of `*profile`, not a
  // copy.
  m.Definition = std::shared_ptr<const profiles::TelemetrySignalDefinition>(profile, &*definition);
  m.DID = definition->DID;
  m.Size = definition->Size;
  m.Scale = definition->Scale;
  m.Offset = definition->Offset;
  return m;
}

bool validMeasurement(const Measurement& m) {
  if (m.DID == 0 || m.Size < 1 || m.Size > MaxMeasurementSize) return false;
  if (!std::isfinite(m.Scale) || !std::isfinite(m.Offset)) return false;
  // Each raw value that means "unavailable" must be exactly as long as the measurement; an empty
  // list passes.
  return std::all_of(m.Unavailable.begin(), m.Unavailable.end(),
                     [&](const Bytes& b) { return b.size() == static_cast<std::size_t>(m.Size); });
}

// A built-in engine measurement that tells running from stopped by speed.
bool validRPMClassifier(const Measurement& m) {
  // States must be empty so that a measurement is classified by speed or by raw value, not by
  // both.
  return m.RunningMin > 0 && m.RunningMin <= MaxRPM && m.Scale > 0 && m.States.empty();
}

// A built-in measurement that maps raw values to the state names of its
// signal: `on`, `off` or `unknown`.
bool validStates(const Measurement& m, std::string_view on, std::string_view off, std::string_view unknown) {
  if (m.States.empty()) return false;
  // Size 1 gives a limit of 256, so raw keys run from 0 to 255; Size 4 gives 2^32, which needs the
  // 64-bit type. validMeasurement must have accepted the Size first, or the shift could be out of
  // range.
  const std::uint64_t keyLimit = std::uint64_t{1} << (8 * m.Size);  // Size is 1 to 4 here
  return std::all_of(m.States.begin(), m.States.end(), [&](const auto& state) {
    const auto& [raw, name] = state;
    return raw < keyLimit && (name == on || name == off || name == unknown);
  });
}

}  // namespace

// The gate for compiled and built-in records alike. The order matters in one place: the general
// measurement checks come before the state checks, which rely on a valid Size.
bool EcuProfile::valid() const {
  if (Definition && !Definition->Automatic(false)) return false;
  if (!Qualified || !ValidProfileID(ID) || Evidence.empty()) return false;
  if (Identity.empty() || Identity.size() > MaxIdentityEntries) return false;
  if (Protocol != enet::ProtocolHSFZ && Protocol != enet::ProtocolDoIP) return false;
  if (Tester == 0 || ECU == 0 || ECU == Tester) return false;
  if (Protocol == enet::ProtocolHSFZ && (Tester > MaxHSFZAddress || ECU > MaxHSFZAddress)) return false;
  // A claim that the profile can run concurrently needs evidence of its own, apart from the
  // general Evidence.
  if (Concurrent && ConcurrentEvidence.empty()) return false;
  for (const Identification& id : Identity) {
    if (id.DID == 0 || id.Value.empty() || id.Value.size() > MaxIdentityBytes) return false;
  }
  // Ignition alone is not enough for a profile; it is only an addition to battery or engine.
  if (!Battery && !Engine) return false;
  // Pointers avoid copying the optionals: `*m` tests whether the measurement is present, `**m` is
  // the measurement itself.
  for (const std::optional<Measurement>* m : {&Battery, &Ignition, &Engine}) {
    if (*m && !validMeasurement(**m)) return false;
  }
  // Rejects zero as well as negative scales; zero would turn every raw value into the same
  // voltage.
  if (Battery && !(Battery->Scale > 0)) return false;
  // Only built-in measurements are checked here, those without a Definition. A nonzero RunningMin
  // selects the speed rule, otherwise the raw values must map to engine states.
  if (Engine && !Engine->Definition) {
    bool ok = Engine->RunningMin != 0 ? validRPMClassifier(*Engine)
                                      : validStates(*Engine, EngineRunning, EngineStopped, EngineUnknown);
    if (!ok) return false;
  }
  if (Ignition && !Ignition->Definition && !validStates(*Ignition, IgnitionOn, IgnitionOff, IgnitionUnknown)) {
    return false;
  }
  return true;
}

// Returns nothing both for a profile that is not automatic and for one whose compiled record
// breaks a rule, so a caller cannot tell the two apart.
std::optional<EcuProfile> compileProfile(bool allowExperimental, const profiles::BMWTelemetryProfile& profile) {
  if (!profile.Automatic(false)) return std::nullopt;
  // A shared copy, so the record and its measurements do not depend on how long the argument
  // lives.
  auto definition = std::make_shared<const profiles::BMWTelemetryProfile>(profile);
  EcuProfile p;
  p.Definition = definition;
  p.allowExperimental = allowExperimental;
  p.ID = definition->ID;
  p.Protocol = definition->Match.Protocol;
  p.Evidence = definition->Evidence;
  // valid() rejects empty evidence, so an experimental profile that gives none gets the fixed
  // text; other profiles without evidence are dropped.
  if (p.Evidence.empty() && definition->Confidence == profiles::ConfidenceExperimental) {
    p.Evidence = ExperimentalEvidence;
  }
  p.Qualified = true;
  p.Concurrent = definition->Concurrent;
  p.ConcurrentEvidence = definition->ConcurrentEvidence;
  p.Tester = definition->Tester;
  // The record's ECU is that of the first identity entry, while each entry and each measurement
  // keeps its own address.
  p.ECU = definition->Identity.front().ECUAddress;  // Automatic: at least one entry
  p.Activation = 0;
  for (const profiles::Identification& id : definition->Identity) {
    // Hex that does not decode becomes an empty value, which valid() rejects. The whole profile is
    // then dropped instead of being matched on fewer identity entries.
    p.Identity.push_back({id.DID, core::HexDecode(id.Hex).value_or(Bytes{}), id.ECUAddress});
  }
  p.Battery = compileMeasurement(definition, definition->Battery);
  p.Engine = compileMeasurement(definition, definition->EngineRPM);
  p.Ignition = compileMeasurement(definition, definition->Ignition);
  if (!p.valid()) return std::nullopt;
  return p;
}

std::vector<EcuProfile> compiledProfiles(bool allowExperimental) {
  std::vector<EcuProfile> out;
  for (const profiles::BMWTelemetryProfile& profile : profiles::Automatic(false)) {
    // A profile that does not compile is left out without an error; the others are still used.
    if (auto compiled = compileProfile(allowExperimental, profile)) out.push_back(std::move(*compiled));
  }
  return out;
}

// Built on the first call and kept until the program ends, so returned references stay valid. C++
// makes this initialization happen once even when threads race to it.
const std::vector<EcuProfile>& DefaultProfiles() {
  static const std::vector<EcuProfile> list = compiledProfiles(false);
  return list;
}

core::Status LoadProfiles() {
  // A failure to load the profile files is returned before the list is built. On success the call
  // below fills the cached list now, not at its first use.
  if (auto all = profiles::All(); !all) return all.error();
  (void)DefaultProfiles();
  return {};
}

}  // namespace telemetry
