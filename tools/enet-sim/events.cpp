/*
 * Formats each event as one line of JSON and passes it to the sink or standard output. The line is
 * built before the lock is taken, so threads wait only for the output itself.
 */
#include "events.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/json.h"

namespace enetsim {

void EventLog::write(std::string_view event, std::vector<Member> members) {
  members.emplace_back("event", std::string(event));
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
  core::json::Writer w(256);
  w.beginObject();
  for (const auto& [name, value] : members) {
    w.key(name);
    if (const auto* text = std::get_if<std::string>(&value)) {
      w.string(*text);
    } else {
      w.integer(std::get<std::int64_t>(value));
    }
  }
  w.endObject();
  std::string line = std::move(w.text());
  // Keeps lines whole across threads. The sink runs under this lock, so it must not call write on
  // the same log.
  std::lock_guard lock(mu_);
  if (sink_) {
    sink_(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace enetsim
