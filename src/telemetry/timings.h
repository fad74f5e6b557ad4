// Time limits and traffic thresholds of telemetry polling: the service's
// schedule, how long a value is kept and when it counts as stale, and the
// traffic at which the safety manager backs off. Production uses the
// defaults; tests pass shorter ones.
#pragma once

#include <cstdint>

namespace telemetry {

struct TelemetryTimings {
  std::int64_t ReadDeadlineMs = 1000;  // each provider read
  // After a read's deadline the provider may still hand back what it has (its
  // per-signal statuses); one that has not returned after this is cut off.
  std::int64_t ReadGraceMs = 200;
  std::int64_t PollIntervalMs = 1000;  // next read after starting one
  std::int64_t BusyIntervalMs = 5000;  // next read while safety is BUSY or TELEMETRY_REDUCED
  std::int64_t ResumeDelayMs = 2000;   // next read after pausing, and after leaving a pause
  std::int64_t KeepMs = 10000;         // a signal not refreshed for longer is dropped
  std::int64_t StaleAgeMs = 3000;      // a signal at least this old makes the snapshot STALE
  std::uint64_t ReduceBytes = 65536;   // stream bytes per tick: TELEMETRY_REDUCED
  std::uint64_t PauseBytes = 262144;   // stream bytes per tick: TELEMETRY_PAUSED
  std::int64_t QuietMs = 2000;         // traffic-free time before NORMAL returns
};

}  // namespace telemetry
