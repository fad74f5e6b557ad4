// The command line and the commands read on standard input, one a line:
//
//   profile NAME          the settings of a named profile
//   delay D [JITTER]      one-way delay (and jitter), e.g. "delay 40ms", "delay 30ms 7.5ms"
//   jitter D
//   loss PCT [burst N]    random loss, or losses in bursts of N packets on average
//   outage D | on | off   lose everything for D (or until "outage off")
//   stats                 counters
//
// Durations take a unit: us, ms, s or m ("10s", "1.5s", "250ms").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model.h"

namespace linkemu {

std::optional<Duration> ParseDuration(std::string_view text);

struct SetSettings {
  Settings settings;
};
struct Outage {
  std::optional<Duration> length;  // nullopt: until "outage off"
};
struct EndOutage {};
struct ShowStats {};
using Command = std::variant<SetSettings, Outage, EndOutage, ShowStats>;

// `line` read against the settings now in force; the command or why it is not one.
std::variant<Command, std::string> ParseCommand(std::string_view line, const Settings& current);

struct Options {
  std::vector<std::string> interfaces;
  std::string profile = "lan";
  std::uint16_t queue = 0;
  std::uint32_t queueLength = 10000;
  std::optional<std::uint64_t> seed;
  // The far ends of the interfaces' links (veth pairs): the leaving direction
  // is then held where it arrives, in that namespace, not here.
  std::string peerNamespace;
  std::vector<std::string> peerInterfaces;
};

struct CommandLine {
  std::optional<Options> options;
  std::string error;
  bool help = false;
};

CommandLine ParseCommandLine(const std::vector<std::string_view>& args);

extern const char* const Usage;

}  // namespace linkemu
