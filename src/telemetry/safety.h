// How far telemetry polling backs off while diagnostic streams run, judged
// from the stream traffic seen between two ticks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "telemetry/timings.h"

namespace telemetry {

class TelemetrySafetyManager {
 public:
  explicit TelemetrySafetyManager(const TelemetryTimings& timings = {}) : timings_(timings) {}

  // The new safety state ("NORMAL", "BUSY", "TELEMETRY_REDUCED" or
  // "TELEMETRY_PAUSED") after one tick at `now`: `busy` when streams are
  // open, `concurrent` when the vehicle's profile may be polled beside them,
  // `total` the diagnostic stream bytes so far (a smaller total than last
  // time counts as no traffic).
  const std::string& Observe(std::int64_t now, bool busy, bool concurrent, std::uint64_t total);

  // "" until the first observation.
  const std::string& state() const { return state_; }
  // Back to the state before any observation.
  void reset() { *this = TelemetrySafetyManager(timings_); }

 private:
  TelemetryTimings timings_;
  std::string state_;
  std::uint64_t lastBytes_ = 0;
  int activeTicks_ = 0;                   // consecutive observations with traffic
  std::optional<std::int64_t> quietSince_;  // when the traffic stopped; none while not quiet
};

}  // namespace telemetry
