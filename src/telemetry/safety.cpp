/*
 * Turns stream traffic between two ticks into one back-off state. Each call compares the byte
 * total with the last one, then escalates on size or on consecutive ticks with traffic; a quiet
 * tick restarts that count but keeps the state until the quiet time has passed.
 */
#include "telemetry/safety.h"

#include "telemetry/types.h"

namespace telemetry {

const std::string& TelemetrySafetyManager::Observe(std::int64_t now, bool busy, bool concurrent,
                                                   std::uint64_t total) {
  const std::uint64_t delta = total > lastBytes_ ? total - lastBytes_ : 0;
  lastBytes_ = total;
  if (!busy) {
    state_ = safety::Normal;
    activeTicks_ = 0;
    quietSince_.reset();
  } else if (!concurrent) {
    // A profile that may not poll beside diagnostics never polls while they run.
    state_ = safety::Paused;
    quietSince_.reset();
  } else if (delta > 0) {
    quietSince_.reset();
    ++activeTicks_;
    // Small but steady traffic escalates too: three such ticks give BUSY, REDUCED, PAUSED.
    if (delta >= timings_.PauseBytes || activeTicks_ >= 3) {
      state_ = safety::Paused;
    } else if (delta >= timings_.ReduceBytes || activeTicks_ >= 2) {
      state_ = safety::Reduced;
    } else {
      state_ = safety::Busy;
    }
  } else {
    activeTicks_ = 0;
    if (!quietSince_) quietSince_ = now;
    if (state_.empty() || now - *quietSince_ >= timings_.QuietMs) state_ = safety::Normal;
  }
  return state_;
}

}  // namespace telemetry
