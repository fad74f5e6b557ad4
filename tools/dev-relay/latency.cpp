// The relay's round-trip statistics (see latency.h).
#include "latency.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/json.h"
#include "session/message.h"
#include "session/network.h"

namespace devrelay {

namespace {

// Figures the relay derives are kept to the microsecond, the resolution of
// the agents' own measurements, so that sums and differences print cleanly.
double microseconds(double ms) { return std::round(ms * 1000) / 1000; }

// Needs sorted, non-empty input; with no values the index n / 2 - 1 would wrap. An odd count
// returns the middle value as it is, an even one the rounded mean: 10, 20, 30, 41 give 25.
double median(const std::vector<double>& sorted) {
  const std::size_t n = sorted.size();
  if (n % 2 == 1) return sorted[n / 2];
  return microseconds((sorted[n / 2 - 1] + sorted[n / 2]) / 2);
}

// Nearest-rank percentile: the smallest value with at least 95 % of the
// values at or below it.
double p95(const std::vector<double>& sorted) {
  // For 20 values this is 1999 / 100 = 19, the second largest. For 10 values it is 1049 / 100 =
  // 10, the largest.
  const std::size_t rank = (95 * sorted.size() + 99) / 100;  // ceil(0.95 n) in integers
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace

// Measures age from the newest sample if the clock reads earlier than that. An entry exactly
// LatencyWindowMs old is dropped.
void LatencyWindow::prune(std::int64_t nowMs) {
  const std::int64_t at = samples_.empty() ? nowMs : std::max(nowMs, samples_.back().Timestamp);
  while (!samples_.empty() && samples_.front().Timestamp <= at - LatencyWindowMs) {
    samples_.pop_front();
  }
  while (!losses_.empty() && losses_.front() <= at - LatencyWindowMs) losses_.pop_front();
}

// Prunes before looking at the previous sample, so the first report after a long gap gets no
// jitter.
LatencyReading LatencyWindow::Report(double rttMs, std::int64_t nowMs) {
  prune(nowMs);
  session::LatencySample s;
  s.Timestamp = nowMs;
  s.RTT = rttMs;
  if (!samples_.empty()) {
    const session::LatencySample& previous = samples_.back();
    // Keeps timestamps strictly rising: two reports at 5000 are stored as 5000 and 5001.
    s.Timestamp = std::max(nowMs, previous.Timestamp + 1);
    // Jitter is the distance to the previous round trip, so 20.5 followed by 23 gives 2.5.
    s.Jitter = microseconds(std::fabs(rttMs - *previous.RTT));
  }
  samples_.push_back(s);
  while (samples_.size() > LatencyMaxSamples) samples_.pop_front();
  consecutiveLosses_ = 0;

  LatencyReading r;
  r.MeasuredAt = s.Timestamp;
  r.RTT = rttMs;
  // The sample just stored is no older than nowMs, so the prune inside Snapshot keeps it and there
  // is a value to take.
  r.Network = *Snapshot(nowMs);
  return r;
}

// Returns the run of losses since the last Report. Pruning shortens the loss list but not this
// run.
int LatencyWindow::Lost(std::int64_t nowMs) {
  prune(nowMs);
  losses_.push_back(samples_.empty() ? nowMs : std::max(nowMs, samples_.back().Timestamp));
  while (losses_.size() > LatencyMaxSamples) losses_.pop_front();
  return ++consecutiveLosses_;
}

std::optional<session::NetworkSnapshot> LatencyWindow::Snapshot(std::int64_t nowMs) {
  prune(nowMs);
  // Losses alone give no snapshot, as the figures below need at least one round trip.
  if (samples_.empty()) return std::nullopt;

  session::NetworkSnapshot n;
  n.Timestamp = std::max(nowMs, samples_.back().Timestamp);
  n.Samples.emplace(samples_.begin(), samples_.end());

  std::vector<double> rtts;
  rtts.reserve(samples_.size());
  double jitterSum = 0;
  std::size_t jitterCount = 0;
  for (const session::LatencySample& s : samples_) {
    rtts.push_back(*s.RTT);
    // The mean covers only samples that have a jitter, so the first one does not pull it down as a
    // zero.
    if (s.Jitter) {
      jitterSum += *s.Jitter;
      ++jitterCount;
    }
  }
  // Sorts the copy, since samples_ must stay in time order for prune.
  std::sort(rtts.begin(), rtts.end());

  session::NetworkQuality& q = n.Quality;
  q.Current = samples_.back().RTT;
  q.Median = median(rtts);
  q.P95 = p95(rtts);
  if (jitterCount > 0) q.Jitter = microseconds(jitterSum / static_cast<double>(jitterCount));
  // Never zero here, because samples_ is not empty. Three samples and one loss give 25 percent.
  const double events = static_cast<double>(samples_.size() + losses_.size());
  q.Loss = microseconds(100.0 * static_cast<double>(losses_.size()) / events);
  // Both limits are inclusive. A lone first sample has no jitter, so only loss can make it
  // unstable.
  const bool unstable =
      q.Loss >= UnstableLossPercent || (q.Jitter && *q.Jitter >= UnstableJitterMs);
  q.State = unstable ? session::NetworkUnstable : session::NetworkStable;
  return n;
}

std::string encodeLatency(std::int64_t measuredAt, double rttMs) {
  core::json::Writer w;
  w.beginObject();
  w.key(session::member::MeasuredAt);
  w.integer(measuredAt);
  w.key(session::member::Quality);
  // The label is derived from the same figure that is sent below, so the two agree.
  w.string(session::Quality(rttMs));
  w.key(session::member::RTT);
  w.number(rttMs);
  w.key(session::member::Type);
  w.string(session::msg::Latency);
  w.endObject();
  return std::move(w.text());
}

std::string encodeNetworkQuality(const session::NetworkSnapshot& network) {
  core::json::Writer w;
  w.beginObject();
  w.key(session::member::Network);
  core::json::encodeRecord(w, network);
  w.key(session::member::Type);
  w.string(session::msg::NetworkQuality);
  w.endObject();
  return std::move(w.text());
}

std::string encodeLatencyUnavailable() {
  core::json::Writer w;
  w.beginObject();
  w.key(session::member::Type);
  w.string(session::msg::LatencyUnavailable);
  w.endObject();
  return std::move(w.text());
}

}  // namespace devrelay
