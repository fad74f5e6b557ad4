// Per-signal freshness of the published telemetry: how a new reading is
// merged into the current snapshot (values not refreshed are carried for a
// while), and how values that are not refreshed age and expire.
#pragma once

#include <cstdint>
#include <string_view>

#include "telemetry/timings.h"
#include "telemetry/types.h"

namespace telemetry {

// The snapshot after `sample` was read at `at` (ms), given the snapshot
// before it. A signal the sample does not know keeps its previous value and
// metadata while its last update is at most KeepMs old. `defaultSource`
// names a sample whose Source is empty; `concurrencyBlocked` clears the
// support's Concurrent. The result has an empty Safety and Timestamp 0; a
// merge that knows nothing gives Empty("UNAVAILABLE") with the sample's
// support and no UpdatedAt.
Snapshot merge(const Snapshot& previous, std::int64_t at, const Sample& sample, std::string_view defaultSource,
               bool concurrencyBlocked, const TelemetryTimings& timings = {});

// Ages `snapshot` to `now` (ms): signals older than KeepMs are dropped (their
// AVAILABLE support statuses become UNAVAILABLE), a LIVE snapshot with a value
// at least StaleAgeMs old turns STALE, and one left with nothing known loses
// MeasuredAt and Source and turns UNAVAILABLE, unless it is PAUSED. UpdatedAt
// stays, with its dropped members absent. A snapshot without UpdatedAt is
// left as it is.
void expire(Snapshot& snapshot, std::int64_t now, const TelemetryTimings& timings = {});

}  // namespace telemetry
