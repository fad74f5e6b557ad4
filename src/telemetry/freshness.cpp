/*
 * Folds each new reading into the published snapshot and ages that snapshot between readings. Both
 * paths loop over one table of signals, so battery, ignition and engine follow the same rules
 * while each keeps its own update time. merge builds a new Tracked from the previous one, and
 * expire changes a Tracked in place as time passes. The two share the steady times in readAt:
 * merge sets, keeps or clears them, and expire judges by them.
 */
#include "telemetry/freshness.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace telemetry {
namespace {

// One of the three signals, as the freshness rules see it.
struct Signal {
  // Pointers to members let one loop reach the same signal in the wall times, the steady times,
  // the support record and the metadata.
  std::optional<std::int64_t> FieldTimes::*time;
  std::string Support::*status;
  SignalMetadata SignalSources::*metadata;
  // The sample carries a value of this signal (which sets its field time).
  bool (*known)(const Sample&);
  // The signal counts as available in a support record.
  bool (*available)(const Sample&);
  // Copies the signal's values (not its metadata) from one sample to another.
  void (*carry)(Sample& to, const Sample& from);
};

// Engine differs in its two tests: a sample with RPM but state UNKNOWN refreshes the engine's
// field time, yet its support does not count as available.
const std::array<Signal, 3> signals = {{
    {&FieldTimes::Battery, &Support::Battery, &SignalSources::Battery,
     [](const Sample& s) { return s.BatteryVoltage.has_value(); },
     [](const Sample& s) { return s.BatteryVoltage.has_value(); },
     [](Sample& to, const Sample& from) { to.BatteryVoltage = from.BatteryVoltage; }},
    {&FieldTimes::Ignition, &Support::Ignition, &SignalSources::Ignition,
     [](const Sample& s) { return s.Ignition != IgnitionUnknown; },
     [](const Sample& s) { return s.Ignition != IgnitionUnknown; },
     [](Sample& to, const Sample& from) { to.Ignition = from.Ignition; }},
    {&FieldTimes::Engine, &Support::Engine, &SignalSources::Engine,
     [](const Sample& s) { return s.EngineState != EngineUnknown || s.RPM.has_value(); },
     [](const Sample& s) { return s.EngineState != EngineUnknown; },
     [](Sample& to, const Sample& from) {
       to.EngineState = from.EngineState;
       to.RPM = from.RPM;
     }},
}};

// True when a present field time is at least `age` ms before `at`.
bool anyOlder(const FieldTimes& times, std::int64_t at, std::int64_t age) {
  // Absent times are skipped, so a signal that was never read cannot make the snapshot stale. The
  // bound is inclusive: an age equal to `age` counts.
  return std::any_of(signals.begin(), signals.end(), [&](const Signal& sig) {
    const auto& time = times.*sig.time;
    return time && at - *time >= age;
  });
}

// Each signal's status by what the sample knows: AVAILABLE when known, and an
// AVAILABLE one that is not known becomes UNAVAILABLE.
void judge(Support& support, const Sample& sample) {
  for (const Signal& sig : signals) {
    std::string& status = support.*sig.status;
    if (sig.available(sample)) {
      status = reason::Available;
    } else if (status == reason::Available) {
      status = reason::Unavailable;
    }
  }
}

}  // namespace

// Leaves `previous` untouched. The signals are settled first, because the source, the support
// statuses and the snapshot status below all depend on the merged sample and its times.
Tracked merge(const Tracked& previous, ReadTime at, const Sample& sample, std::string_view defaultSource,
              bool concurrencyBlocked, const TelemetryTimings& timings) {
  const Snapshot& before = previous.snapshot;
  FieldTimes times = before.UpdatedAt.value_or(FieldTimes{});
  FieldTimes readAt = previous.readAt;
  Sample merged = sample;
  for (const Signal& sig : signals) {
    auto& time = times.*sig.time;
    auto& read = readAt.*sig.time;
    if (sig.known(sample)) {
      time = at.wall;
      read = at.steady;
    } else if (read && at.steady - *read <= timings.KeepMs) {
      // The carried value keeps its old times, so carrying it again and again cannot extend its
      // life. With KeepMs 5000 and a read at 1000, it is still carried at 6000 and dropped at
      // 6001.
      sig.carry(merged, before.Sample);
      merged.Sources.*sig.metadata = before.Sample.Sources.*sig.metadata;
    } else {
      time.reset();
      read.reset();
    }
  }
  // Tests the merged sample, not the new one: a reading that knows nothing still gives a full
  // snapshot while an earlier value is being carried.
  if (!merged.Known()) {
    Tracked empty{Empty(status::Unavailable), {}};
    empty.snapshot.Support = sample.Support;
    return empty;
  }

  std::string source(sample.Source.empty() ? defaultSource : std::string_view(sample.Source));
  if (before.Source) {
    // A reading that knew nothing, or an ignition-only one beside values read
    // another way, does not rename what is shown.
    const bool ignitionOnlyBeside =
        (merged.BatteryVoltage || merged.EngineState != EngineUnknown) && source == source::HsfzKL15;
    if (!sample.Known() || ignitionOnlyBeside) source = *before.Source;
  }

  std::optional<Support> support = sample.Support;
  if (!support && before.Support) {
    support = *before.Support;
    // Support taken over from the previous snapshot was not confirmed by this reading, so it does
    // not keep Concurrent.
    support->Concurrent = false;
  }
  if (support) {
    // A support record without a profile ID takes over the previous ID only if the source is
    // unchanged, so an ID is not shown beside values from another source.
    if (support->ProfileID.empty() && before.Support && before.Source && source == *before.Source) {
      support->ProfileID = before.Support->ProfileID;
      support->Concurrent = false;
    }
    // Judged against the merged sample, so a carried value still counts as AVAILABLE.
    judge(*support, merged);
    if (concurrencyBlocked) support->Concurrent = false;
  }

  Snapshot out;
  std::int64_t latest = 0;
  // value_or(latest) makes an absent time leave the maximum as it is. These are wall times, for
  // display; the status below goes by the steady ones.
  for (const Signal& sig : signals) latest = std::max(latest, (times.*sig.time).value_or(latest));
  out.MeasuredAt = latest;
  out.Status = anyOlder(readAt, at.steady, timings.StaleAgeMs) ? status::Stale : status::Live;
  out.UpdatedAt = times;
  out.Sample = std::move(merged);
  out.Source = std::move(source);
  out.Support = std::move(support);
  return Tracked{std::move(out), readAt};
}

void expire(Tracked& tracked, std::int64_t now, const TelemetryTimings& timings) {
  Snapshot& snapshot = tracked.snapshot;
  if (!snapshot.UpdatedAt) return;
  FieldTimes& times = *snapshot.UpdatedAt;
  const Sample unknown = Unknown();
  for (const Signal& sig : signals) {
    auto& read = tracked.readAt.*sig.time;
    // Strictly greater, to match the `<=` in merge: a value exactly KeepMs old survives in both.
    if (read && now - *read > timings.KeepMs) {
      // Carrying from an unknown sample clears the signal's values through the same table entry
      // that copies them.
      sig.carry(snapshot.Sample, unknown);
      snapshot.Sample.Sources.*sig.metadata = SignalMetadata{};
      (times.*sig.time).reset();
      read.reset();
    }
  }
  if (snapshot.Support) {
    for (const Signal& sig : signals) {
      std::string& status = (*snapshot.Support).*sig.status;
      // Only lowers a status; unlike judge, it does not raise one to AVAILABLE, since ageing
      // brings no new value.
      if (!sig.available(snapshot.Sample) && status == reason::Available) status = reason::Unavailable;
    }
  }
  if (snapshot.Sample.Known()) {
    // Only LIVE turns STALE here, so a PAUSED snapshot keeps its status while its values age.
    if (snapshot.Status == status::Live && anyOlder(tracked.readAt, now, timings.StaleAgeMs)) {
      snapshot.Status = status::Stale;
    }
    return;
  }
  snapshot.MeasuredAt.reset();
  snapshot.Source.reset();
  if (snapshot.Support) snapshot.Support->Concurrent = false;
  if (snapshot.Status != status::Paused) snapshot.Status = status::Unavailable;
}

}  // namespace telemetry
