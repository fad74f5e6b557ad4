// TEMPORARY, test-only: EcuProfile::valid() for test binaries built while the
// profile compiler (src/telemetry/profiles.cpp) is not in the tree yet.
// tests/CMakeLists.txt adds this file only while that file is missing, so the
// real rules replace it as soon as they land; delete this file then.
//
// It follows the record rules for built-in profiles (no JSON definition); a
// profile with a definition is refused here, since its rules live with the
// profile files.
#include <cmath>
#include <string_view>

#include "telemetry/profiles.h"
#include "telemetry/types.h"

namespace telemetry {

namespace {

bool validStates(const Measurement& m, std::string_view a, std::string_view b) {
  if (m.States.empty()) return false;
  const double limit = std::pow(2.0, 8.0 * m.Size);
  for (const auto& [key, name] : m.States) {
    if (static_cast<double>(key) >= limit) return false;
    if (name != "UNKNOWN" && name != a && name != b) return false;
  }
  return true;
}

}  // namespace

bool EcuProfile::valid() const {
  if (Definition) return false;
  if (!Qualified || !ValidProfileID(ID) || Evidence.empty()) return false;
  if (Identity.empty() || Identity.size() > 4) return false;
  if (Protocol != "HSFZ" && Protocol != "DOIP") return false;
  if (Tester == 0 || ECU == 0 || ECU == Tester) return false;
  if (Protocol == "HSFZ" && (Tester > 0xFF || ECU > 0xFF)) return false;
  if (Concurrent && ConcurrentEvidence.empty()) return false;
  for (const Identification& id : Identity) {
    if (id.DID == 0 || id.Value.empty() || id.Value.size() > 128) return false;
  }
  if (!Battery && !Engine) return false;
  for (const auto* m : {&Battery, &Ignition, &Engine}) {
    if (!*m) continue;
    const Measurement& v = **m;
    if (v.DID == 0 || v.Size < 1 || v.Size > 4 || !std::isfinite(v.Scale) || !std::isfinite(v.Offset)) return false;
    for (const Bytes& u : v.Unavailable) {
      if (u.size() != static_cast<std::size_t>(v.Size)) return false;
    }
  }
  if (Battery && !(Battery->Scale > 0)) return false;
  if (Engine && !Engine->Definition) {
    if (Engine->RunningMin != 0) {
      if (!(Engine->RunningMin > 0 && Engine->RunningMin <= 20000 && Engine->Scale > 0 && Engine->States.empty())) {
        return false;
      }
    } else if (!validStates(*Engine, "RUNNING", "STOPPED")) {
      return false;
    }
  }
  if (Ignition && !Ignition->Definition && !validStates(*Ignition, "ON", "OFF")) return false;
  return true;
}

}  // namespace telemetry
