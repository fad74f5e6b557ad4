/*
 * Turns text into checked values: the program's arguments into Options, and a line of standard
 * input into a Command. Both parsers share small helpers that take a piece of text whole or not at
 * all, and both report a mistake as a message to the caller. Nothing is put in force here:
 * ParseCommand works on a copy of the settings passed in and hands back the complete new set for
 * the caller to apply.
 */
#include "command.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace linkemu {

namespace {

// The results are views into the line's text and are good only as long as that text lives. A
// carriage return counts as a blank, so a line ending in CR LF splits like one ending in LF.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    // After trailing blanks j equals i at the end of the line, and no empty word is added.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The end check refuses a leftover such as the "x" of "5x". The isfinite test is needed because
// from_chars accepts "inf" and "nan".
std::optional<double> number(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// With the unsigned types used here a minus sign is refused, and a figure too large for T is an
// error instead of wrapping: 65536 fails as a std::uint16_t.
template <typename T>
std::optional<T> integer(std::string_view text) {
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string profileNames() {
  std::string names;
  for (const NamedProfile& p : Profiles()) names += (names.empty() ? "" : ", ") + std::string(p.name);
  return names;
}

}  // namespace

const char* const Usage =
    "usage: linkemu -interface NAME [-interface NAME...] [-profile NAME] [-queue N] [-queue-length N]\n"
    "               [-peer NAMESPACE/INTERFACE...] [-seed N]\n"
    "Run inside a lab namespace (tools/lab/lab.sh emulate). Delays, jitters and loses the packets\n"
    "that leave or arrive through the interfaces; reads commands on stdin (see README.md) and\n"
    "ends at end of input, SIGINT or SIGTERM, releasing every held packet.\n";

// For "250ms" the suffix "ms" matches, "250" is parsed, and 250 * 1e6 gives 250000000 nanoseconds.
// A figure without a unit matches no suffix and is refused, even "0".
std::optional<Duration> ParseDuration(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    double nanoseconds;
  };
  // "ms" and "us" before "s", which ends them too.
  static constexpr Unit units[] = {{"us", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}};
  for (const Unit& u : units) {
    if (text.size() > u.suffix.size() && text.substr(text.size() - u.suffix.size()) == u.suffix) {
      auto value = number(text.substr(0, text.size() - u.suffix.size()));
      if (!value || *value < 0) return std::nullopt;
      const double ns = *value * u.nanoseconds;
      // A day bounds every sensible figure and keeps the arithmetic far from overflow.
      if (ns > 86400e9) return std::nullopt;
      return Duration(static_cast<Duration::rep>(std::llround(ns)));
    }
  }
  return std::nullopt;
}

// The word count is part of each match, so a known verb with too few or too many words ends in the
// "unknown command" message.
std::variant<Command, std::string> ParseCommand(std::string_view line, const Settings& current) {
  const auto w = words(line);
  if (w.empty()) return std::string("empty command");
  const std::string_view verb = w[0];
  Settings next = current;
  if (verb == "profile" && w.size() == 2) {
    auto found = FindProfile(w[1]);
    if (!found) return "no profile " + std::string(w[1]) + " (" + profileNames() + ")";
    // A profile replaces the settings as a whole; the verbs below change only their own fields in
    // the copy.
    return SetSettings{*found};
  }
  if (verb == "delay" && (w.size() == 2 || w.size() == 3)) {
    auto delay = ParseDuration(w[1]);
    if (!delay) return "invalid duration " + std::string(w[1]);
    next.delay = *delay;
    // Without a third word the jitter in force stays as it is.
    if (w.size() == 3) {
      auto jitter = ParseDuration(w[2]);
      if (!jitter) return "invalid duration " + std::string(w[2]);
      next.jitter = *jitter;
    }
    return SetSettings{next};
  }
  if (verb == "jitter" && w.size() == 2) {
    auto jitter = ParseDuration(w[1]);
    if (!jitter) return "invalid duration " + std::string(w[1]);
    next.jitter = *jitter;
    return SetSettings{next};
  }
  if (verb == "loss" && (w.size() == 2 || (w.size() == 4 && w[2] == "burst"))) {
    auto percent = number(w[1]);
    if (!percent || *percent < 0 || *percent >= 100) return "invalid loss " + std::string(w[1]) + " (0 <= PCT < 100)";
    next.lossPercent = *percent;
    // Plain "loss 2" after "loss 2 burst 5" thus ends the bursts too.
    next.burstLength = 0;
    if (w.size() == 4) {
      auto length = number(w[3]);
      if (!length || *length < 1) return "invalid burst length " + std::string(w[3]) + " (N >= 1)";
      next.burstLength = *length;
    }
    return SetSettings{next};
  }
  if (verb == "outage" && w.size() == 2) {
    if (w[1] == "off") return EndOutage{};
    if (w[1] == "on") return Outage{};
    auto length = ParseDuration(w[1]);
    if (!length) return "invalid duration " + std::string(w[1]);
    return Outage{*length};
  }
  if (verb == "stats" && w.size() == 1) return ShowStats{};
  return "unknown command '" + std::string(line) +
         "' (profile NAME, delay D [JITTER], jitter D, loss PCT [burst N], outage D|on|off, stats)";
}

// Apart from help, each option takes the next argument as its value, whatever it looks like:
// "-profile -h" looks for a profile named "-h". The first mistake ends the parse.
CommandLine ParseCommandLine(const std::vector<std::string_view>& args) {
  CommandLine out;
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-help" || a == "--help" || a == "-h") {
      out.help = true;
      return out;
    }
    if (i + 1 >= args.size()) {
      out.error = "missing value after " + std::string(a);
      return out;
    }
    const std::string_view v = args[++i];
    if (a == "-interface") {
      options.interfaces.emplace_back(v);
    } else if (a == "-profile") {
      // Checked here because Emulator's constructor dereferences the result of FindProfile without
      // a test.
      if (!FindProfile(v)) {
        out.error = "no profile " + std::string(v) + " (" + profileNames() + ")";
        return out;
      }
      options.profile = v;
    } else if (a == "-queue") {
      auto n = integer<std::uint16_t>(v);
      if (!n) {
        out.error = "invalid queue number " + std::string(v);
        return out;
      }
      options.queue = *n;
    } else if (a == "-queue-length") {
      auto n = integer<std::uint32_t>(v);
      if (!n || *n == 0) {
        out.error = "invalid queue length " + std::string(v);
        return out;
      }
      options.queueLength = *n;
    } else if (a == "-peer") {
      // Only the first slash divides: "lab/veth1" gives slash 3, namespace "lab" and interface
      // "veth1". A repeated -peer adds an interface but must name the same namespace.
      const auto slash = v.find('/');
      if (slash == std::string_view::npos || slash == 0 || slash + 1 == v.size() ||
          (!options.peerNamespace.empty() && options.peerNamespace != v.substr(0, slash))) {
        out.error = "invalid peer " + std::string(v) + " (NAMESPACE/INTERFACE, one namespace)";
        return out;
      }
      options.peerNamespace = v.substr(0, slash);
      options.peerInterfaces.emplace_back(v.substr(slash + 1));
    } else if (a == "-seed") {
      auto n = integer<std::uint64_t>(v);
      if (!n) {
        out.error = "invalid seed " + std::string(v);
        return out;
      }
      options.seed = *n;
    } else {
      out.error = "unknown option " + std::string(a);
      return out;
    }
  }
  if (options.interfaces.empty()) {
    out.error = "no interface given (-interface NAME)";
    return out;
  }
  // Set only once every argument has passed, so that empty options tell the caller of an error or
  // a help request.
  out.options = std::move(options);
  return out;
}

}  // namespace linkemu
