// Test-only controls of the development relay: canned answers that replace the
// relay's next answers to "/api/" requests, so tests can drive every failure an
// agent must handle (odd statuses, malformed or oversized bodies, redirects,
// late or missing answers).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace devrelay {

// Bounds of what a canned answer may ask for.
inline constexpr std::int64_t CannedStatusMin = 200;
inline constexpr std::int64_t CannedStatusMax = 599;
inline constexpr std::int64_t CannedDelayMaxMs = 60'000;
inline constexpr std::int64_t CannedCountMax = 1'000;

struct CannedAnswer {
  unsigned Status = 200;
  std::string Body;  // sent byte for byte
  std::vector<std::pair<std::string, std::string>> Headers;
  std::int64_t DelayMs = 0;  // wait this long before answering
  bool Silent = false;       // never answer; hold the connection until the client leaves
  std::int64_t Count = 1;    // how many answers this applies to
  std::string Path;          // only requests to this path; empty: any "/api/" path
};

// Decodes the JSON body of a "/test/next" request:
//   {"status":302,"body":"...","headers":{"Location":"/x"},"delayMs":0,
//    "silent":false,"count":1,"path":"/api/sessions"}
// Every member is optional; unknown members, wrong types and values out of
// bounds are refused with a message naming the member.
core::Result<CannedAnswer> ParseCannedAnswer(std::string_view json);

// The queue of canned answers, taken in the order they were given.
class CannedAnswers {
 public:
  void Push(CannedAnswer a) { queue_.push_back(std::move(a)); }
  void Clear() { queue_.clear(); }
  bool empty() const { return queue_.empty(); }

  // The first queued answer that applies to `path`, with one use of it spent.
  std::optional<CannedAnswer> Take(std::string_view path);

 private:
  std::deque<CannedAnswer> queue_;
};

}  // namespace devrelay
