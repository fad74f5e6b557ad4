// The embedded profile files, decoded in the order the build embedded them.
#include <string>

#include "telemetry/profiles/types.h"

namespace telemetry::profiles {

core::Result<std::vector<BMWTelemetryProfile>> All(std::span<const EmbeddedFile> files) {
  std::vector<BMWTelemetryProfile> out;
  out.reserve(files.size());
  for (const EmbeddedFile& file : files) {
    auto profile = DecodeProfile(file.Text);
    if (!profile) return profile.error().wrap("telemetry profile " + std::string(file.Path));
    out.push_back(std::move(profile).value());
  }
  return out;
}

core::Result<std::vector<BMWTelemetryProfile>> All() {
  // The embedded files never change: they are decoded once, at start.
  static const core::Result<std::vector<BMWTelemetryProfile>> decoded = All(EmbeddedFiles());
  return decoded;
}

std::vector<BMWTelemetryProfile> Automatic(bool allowExperimental) {
  std::vector<BMWTelemetryProfile> out;
  auto all = All();
  if (!all) return out;  // refused at start; never reached in a running agent
  for (BMWTelemetryProfile& profile : *all) {
    if (profile.Automatic(allowExperimental)) out.push_back(std::move(profile));
  }
  return out;
}

}  // namespace telemetry::profiles
