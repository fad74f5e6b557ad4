/*
 * Labels a round-trip time and accepts or refuses the figures a relay sends, without altering
 * them. One check of a single time figure underlies both larger ones: the snapshot check applies
 * it to each optional time, and the latency check applies it before working out the label again
 * and comparing. No state is kept, so calls may come in any order.
 */
#include "session/network.h"

#include <cmath>

namespace session {

namespace {

constexpr double ExcellentBelow = 50;
constexpr double GoodBelow = 100;
constexpr double FairUpTo = 200;

bool validOptionalRTT(const std::optional<double>& ms) { return !ms || validRTT(*ms); }

}  // namespace

std::string_view Quality(double rttMs) {
  if (rttMs < ExcellentBelow) return quality::Excellent;
  if (rttMs < GoodBelow) return quality::Good;
  if (rttMs <= FairUpTo) return quality::Fair;
  return quality::Poor;
}

bool validRTT(double ms) { return std::isfinite(ms) && ms >= 0 && ms <= MaxRTTMs; }

bool validNetwork(const NetworkSnapshot& n) {
  if (n.Timestamp < 1 || n.Timestamp > MaxTimestampMs) return false;
  if (!n.Samples || n.Samples->empty() || n.Samples->size() > MaxNetworkSamples) return false;
  const NetworkQuality& q = n.Quality;
  if (q.State != NetworkStable && q.State != NetworkUnstable) return false;
  if (!std::isfinite(q.Loss) || q.Loss < 0 || q.Loss > MaxLossPercent) return false;
  if (!validOptionalRTT(q.Current) || !validOptionalRTT(q.Median) || !validOptionalRTT(q.P95) ||
      !validOptionalRTT(q.Jitter)) {
    return false;
  }
  // Starting at 0 also refuses a first sample stamped 0 or earlier. The window is open at its old
  // end: for a snapshot at 100000, a sample at 40000 fails and 40001 passes.
  std::int64_t previous = 0;
  for (const LatencySample& s : *n.Samples) {
    if (s.Timestamp <= previous || s.Timestamp <= n.Timestamp - NetworkSampleWindowMs ||
        s.Timestamp > n.Timestamp) {
      return false;
    }
    if (!validOptionalRTT(s.RTT) || !validOptionalRTT(s.Jitter)) return false;
    previous = s.Timestamp;
  }
  return true;
}

bool validNetwork(const std::optional<NetworkSnapshot>& snapshot) {
  return !snapshot || validNetwork(*snapshot);
}

bool validLatency(const message& m, bool peerConnected) {
  return peerConnected && validRTT(m.RTT) && m.Quality == Quality(m.RTT) && m.MeasuredAt >= 1;
}

}  // namespace session
