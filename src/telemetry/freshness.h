// Per-signal freshness of the published telemetry: how a new reading is
// merged into the current snapshot (values not refreshed are carried for a
// while), and how values that are not refreshed age and expire.
#pragma once

#include <cstdint>
#include <string_view>

#include "telemetry/timings.h"
#include "telemetry/types.h"

namespace telemetry {

// When a reading finished, on both clocks: `wall` (ms since 1970) is the time
// the snapshot shows for it, `steady` (steady-clock ms) the one its values age by.
struct ReadTime {
  std::int64_t wall = 0;
  std::int64_t steady = 0;
};

// A snapshot and the steady-clock time of its signals' last updates (each
// present exactly where the snapshot's UpdatedAt member is). The snapshot's
// own times are wall-clock values for the HOST; keeping, ageing and expiring go
// by `readAt` only, so a step of the wall clock neither keeps a value nor
// drops it.
struct Tracked {
  Snapshot snapshot;
  FieldTimes readAt;
};

// The snapshot after `sample` was read at `at`, given the one before it. A
// signal the sample does not know keeps its previous value, metadata and
// times while its last update is at most KeepMs old. `defaultSource` names a
// sample whose Source is empty; `concurrencyBlocked` clears the support's
// Concurrent. The result has an empty Safety and Timestamp 0; a merge that
// knows nothing gives Empty("UNAVAILABLE") with the sample's support and no
// UpdatedAt.
Tracked merge(const Tracked& previous, ReadTime at, const Sample& sample, std::string_view defaultSource,
              bool concurrencyBlocked, const TelemetryTimings& timings = {});

// Ages the snapshot to `now` (steady-clock ms): signals older than KeepMs are
// dropped (their AVAILABLE support statuses become UNAVAILABLE), a LIVE
// snapshot with a value at least StaleAgeMs old turns STALE, and one left
// with nothing known loses MeasuredAt and Source and turns UNAVAILABLE,
// unless it is PAUSED. UpdatedAt stays, with its dropped members absent. A
// snapshot without UpdatedAt is left as it is.
void expire(Tracked& tracked, std::int64_t now, const TelemetryTimings& timings = {});

}  // namespace telemetry
