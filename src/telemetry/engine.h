// Engine state from engine speed, and the debounce that keeps a single odd
// reading from flipping the published engine state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace telemetry {

// "UNKNOWN" for a speed that is not finite, negative or above 20000 rpm;
// "RUNNING" above 0; "STOPPED" at 0.
std::string_view EngineStateFromRPM(double rpm);

// A new engine state is reported from its second consecutive observation when
// the observations are less than 3 s apart; a confirmed state is reported at
// once while the previous known observation is at most 10 s old. "UNKNOWN"
// breaks a run of observations. Times are monotonic milliseconds.
struct engineDebounce {
  static constexpr std::int64_t ConfirmedForgetMs = 10000;
  static constexpr std::int64_t CandidateGapMs = 3000;
  static constexpr int ConfirmCount = 2;

  std::string confirmed;  // the last confirmed state; empty when none
  std::string candidate;  // the state being confirmed
  int count = 0;          // consecutive observations of candidate
  std::int64_t at = 0;    // the last observation that was not "UNKNOWN"

  std::string_view Observe(std::string_view state, std::int64_t now);
};

}  // namespace telemetry
