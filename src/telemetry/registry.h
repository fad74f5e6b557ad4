// The profile provider: finds the telemetry profile whose identification
// values the vehicle returns, and reads battery voltage, ignition and engine
// state with that profile's diagnostic requests. For HSFZ vehicles the
// ignition also comes from the gateway's terminal-15 status.
//
// The provider is either searching (no profile selected; a discovery pass at
// most every 30 s) or locked on a profile whose identity it checks again on
// every read. Single reads that fail show in the sample's Support; only an
// aborted discovery pass or two matching profiles fail the read as a whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.h"
#include "telemetry/diagnostic.h"
#include "telemetry/engine.h"
#include "telemetry/profiles.h"
#include "telemetry/provider.h"

namespace telemetry {

inline constexpr std::chrono::milliseconds DiscoveryInterval{30000};   // between discovery passes
inline constexpr std::chrono::milliseconds IgnitionReadTimeout{200};   // the terminal-15 read within a read
inline constexpr std::size_t MaxIdentificationKeys = 8;                // distinct identity read sets per pass

class ProfileProvider final : public BMWTelemetryProvider {
 public:
  bool ignitionOnly = false;  // only profiles with an ignition signal, and only that signal
  std::vector<EcuProfile> profiles;
  DiagnosticOpener open;
  std::unique_ptr<BMWTelemetryProvider> ignition;  // for HSFZ vehicles; may be empty
  std::function<std::int64_t()> now;              // monotonic milliseconds

  ProfileProvider();

  boost::asio::awaitable<Reading> Read(std::shared_ptr<core::Scope> ctx, const enet::Identity& vehicle) override;
  // Back to searching with a pass at the next read; the debounce is cleared.
  void Reset() override;

  const std::optional<EcuProfile>& selected() const { return selected_; }
  const engineDebounce& engine() const { return engine_; }

 private:
  struct Identified;
  enum class Signal { Battery, Ignition, Engine };

  boost::asio::awaitable<std::optional<core::Error>> discover(const std::shared_ptr<core::Scope>& ctx,
                                                             const enet::Identity& vehicle, Sample& sample,
                                                             std::optional<EcuProfile>& matched);
  boost::asio::awaitable<void> measure(const std::shared_ptr<core::Scope>& ctx, const enet::Identity& vehicle,
                                       const EcuProfile& profile, Sample& sample, bool& engineDecoded);
  // One signal's read and decoding; false on a hard failure (stop reading).
  boost::asio::awaitable<bool> measureSignal(DiagnosticReader& reader, const EcuProfile& profile, Signal signal,
                                             const Measurement& m, Sample& sample, bool& engineDecoded);

  std::optional<EcuProfile> selected_;
  std::int64_t nextDiscovery_ = 0;
  engineDebounce engine_;
};

// A provider over the default compiled profiles, the diagnostic channel and
// the terminal-15 reader.
std::unique_ptr<ProfileProvider> NewProfileProvider();
// NewProfileProvider() without experimental profiles; with them, the error
// "experimental telemetry requires a developer build (-tags telemetryprobe)".
core::Result<std::unique_ptr<ProfileProvider>> NewProfileProviderWithOptions(bool allowExperimental);

}  // namespace telemetry
