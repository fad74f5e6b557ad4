/*
 * Classifies an engine speed and debounces a series of such states; one engineDebounce object is
 * fed the observations in time order.
 */
#include "telemetry/engine.h"

#include <cmath>

#include "telemetry/types.h"

namespace telemetry {

std::string_view EngineStateFromRPM(double rpm) {
  if (!std::isfinite(rpm) || rpm < 0 || rpm > MaxRPM) return EngineUnknown;
  return rpm > 0 ? EngineRunning : EngineStopped;
}

std::string_view engineDebounce::Observe(std::string_view state, std::int64_t now) {
  // Runs before `at` moves, so the age is measured from the last known observation; UNKNOWN
  // readings do not renew it.
  if (now - at > ConfirmedForgetMs) confirmed.clear();
  if (state == EngineUnknown) {
    candidate.clear();
    count = 0;
    return EngineUnknown;
  }
  if (state != candidate || now - at >= CandidateGapMs) {
    candidate = state;
    count = 0;
  }
  at = now;
  ++count;
  if (state == confirmed) return confirmed;
  if (count >= ConfirmCount) {
    confirmed = state;
    return confirmed;
  }
  return EngineUnknown;
}

}  // namespace telemetry
