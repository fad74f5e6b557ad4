// The relay's round-trip statistics for one session: a rolling window of the
// HOST's latency reports and losses, and the LATENCY, NETWORK_QUALITY and
// LATENCY_UNAVAILABLE messages built from it.
//
// Pure logic over an injected clock (milliseconds since 1970 UTC). The window
// keeps the reports of the last 60 s, at most 60 of them, with strictly
// increasing timestamps; losses count over the same 60 s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "session/state.h"

namespace devrelay {

// What a snapshot describes and how long a figure counts.
inline constexpr std::int64_t LatencyWindowMs = 60'000;
inline constexpr std::size_t LatencyMaxSamples = 60;
// Consecutive losses after which the round-trip time is unavailable.
inline constexpr int LatencyUnavailableAfter = 3;
// A link is unstable from this loss rate or this mean jitter on.
inline constexpr double UnstableLossPercent = 5;
inline constexpr double UnstableJitterMs = 30;

// One accepted report: the sample as stored and the snapshot after it.
struct LatencyReading {
  std::int64_t MeasuredAt = 0;  // the sample's timestamp
  double RTT = 0;
  session::NetworkSnapshot Network;
};

class LatencyWindow {
 public:
  // Adds a report of `rttMs` at `nowMs`. The sample's timestamp is nowMs, or
  // one past the previous sample's when that is not earlier; its jitter is
  // the distance to the previous sample's round-trip time (absent for the
  // first sample in the window). Ends a run of losses.
  LatencyReading Report(double rttMs, std::int64_t nowMs);

  // Counts a lost probe at `nowMs`; gives the number of losses since the last
  // report.
  int Lost(std::int64_t nowMs);

  // The snapshot as of `nowMs` (or of the newest sample, when that is later);
  // absent when no report lies within the window.
  std::optional<session::NetworkSnapshot> Snapshot(std::int64_t nowMs);

  std::size_t samples() const { return samples_.size(); }

 private:
  void prune(std::int64_t nowMs);

  std::deque<session::LatencySample> samples_;
  std::deque<std::int64_t> losses_;
  int consecutiveLosses_ = 0;
};

// {"measuredAt":..,"quality":..,"rttMs":..,"type":"LATENCY"}
std::string encodeLatency(std::int64_t measuredAt, double rttMs);
// {"network":{...},"type":"NETWORK_QUALITY"}
std::string encodeNetworkQuality(const session::NetworkSnapshot& network);
// {"type":"LATENCY_UNAVAILABLE"}
std::string encodeLatencyUnavailable();

}  // namespace devrelay
