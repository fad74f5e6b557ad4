// Clocks: a monotonic one for intervals and deadlines, the wall clock for the
// millisecond timestamps that JSON carries.
#pragma once

#include <cstdint>

namespace core {

// Milliseconds on the steady clock; only differences mean anything.
std::int64_t MonotonicMs();

// Milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t NowMs();

}  // namespace core
