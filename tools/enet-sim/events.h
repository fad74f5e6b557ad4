// The simulator's report: one JSON object per line on standard output, so a
// test can wait for readiness and count what the gateway received and sent.
//
//   {"event":"ready","hsfzPort":6811,"doipPort":13400}
//   {"event":"request","protocol":"HSFZ","from":"169.254.3.4:41000","interface":"gw7","ms":1234}
//   {"event":"answer","protocol":"HSFZ","to":"169.254.3.4:41000","datagrams":1,"fault":"none"}
//   {"event":"ignored","protocol":"DOIP","from":"169.254.3.4:41000","bytes":3}
//
// The TCP services add "connected", "received", "sent", "fault" and
// "disconnected" lines (see README.md).
//
// "ms" is a monotonic clock in milliseconds (intervals only). Members of an
// event are written in ascending name order.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace enetsim {

class EventLog {
 public:
  using Value = std::variant<std::string, std::int64_t>;
  using Member = std::pair<std::string, Value>;
  // Receives each line (without its line feed).
  using Sink = std::function<void(std::string_view line)>;

  // Lines go to standard output, or to `sink` (a test's in-process reader).
  EventLog() = default;
  explicit EventLog(Sink sink) : sink_(std::move(sink)) {}

  // Writes {"event":<name>, members...} as one line and flushes it.
  void write(std::string_view event, std::vector<Member> members);

 private:
  std::mutex mu_;
  Sink sink_;
};

std::int64_t monotonicMs();

}  // namespace enetsim
