// Profile files of any content: decoding must refuse or accept without
// crashing, and what decodes must go through the rules, compiling and the
// value decoder consistently.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "telemetry/profiles.h"
#include "telemetry/profiles/types.h"

namespace {

using telemetry::profiles::TelemetrySignalDefinition;

// Decodes every prefix of `bytes` up to five bytes: a value only for exactly
// Size bytes, a number only without boolean states, and always in range.
void checkDecode(const TelemetrySignalDefinition& d, std::span<const std::uint8_t> bytes) {
  for (std::size_t n = 0; n <= 5 && n <= bytes.size(); ++n) {
    TelemetrySignalDefinition::Value v = d.Decode(bytes.first(n));
    if (std::holds_alternative<std::monostate>(v)) continue;
    if (n != static_cast<std::size_t>(d.Size)) __builtin_trap();
    if (const double* x = std::get_if<double>(&v)) {
      if (!d.BooleanStates.empty() || !std::isfinite(*x) || !(d.Scale > 0)) __builtin_trap();
      if (d.ValidRange && (*x < d.ValidRange->Min || *x > d.ValidRange->Max)) __builtin_trap();
    } else if (d.BooleanStates.empty()) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profile = telemetry::profiles::DecodeProfile(text);
  if (!profile) {
    if (profile.error().message().empty()) __builtin_trap();
    return 0;
  }
  const auto& p = *profile;
  bool automatic = p.Automatic(false);
  // A verified profile does not depend on the switch; an experimental one is
  // only ever automatic with it.
  if (automatic && !p.Automatic(true)) __builtin_trap();
  if (p.Automatic(true) && !p.Enabled(true)) __builtin_trap();
  for (bool allow : {false, true}) {
    auto compiled = telemetry::compileProfile(allow, p);
    if (compiled && (!automatic || !compiled->valid() || compiled->allowExperimental != allow)) __builtin_trap();
  }
  // The tail of the input doubles as response data.
  std::span<const std::uint8_t> response(data + size / 2, size - size / 2);
  for (const auto* d : {&p.Battery, &p.EngineRPM, &p.Ignition}) {
    if (*d) checkDecode(**d, response);
  }
  return 0;
}
