// Clocks (see clock.h).
#include "core/clock.h"

#include <chrono>

namespace core {

namespace {

template <class Clock>
std::int64_t millisecondsOf() {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  return duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

std::int64_t MonotonicMs() { return millisecondsOf<std::chrono::steady_clock>(); }

// system_clock counts from the Unix epoch (guaranteed since C++20).
std::int64_t NowMs() { return millisecondsOf<std::chrono::system_clock>(); }

}  // namespace core
