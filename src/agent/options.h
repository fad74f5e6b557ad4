// Command-line options of the agent: single-dash options, a text option's
// value after "=" or as the next argument, switches alone or with "=true".
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace agent {

struct Options {
  std::string role;
  std::string relay;
  std::string relayCatalog;
  bool allowLocalHTTP = false;
  bool bridgeHelper = false;
  bool allowExperimentalTelemetry = false;
};

enum class ParseOutcome {
  Run,   // options read; go on
  Help,  // -h or -help: the usage text was printed
  Bad,   // an option could not be read: its error and the usage text were printed
};

// A further text option of one binary (the development binary's
// -dev-bridge-port): listed in the usage text after the agent's own options.
struct ExtraOption {
  std::string_view name;      // without the dash
  std::string_view valueName; // shown in the usage text: "-name valueName"
  std::string_view help;
  // Takes the value; the reason when it is unusable (the parser then prints
  // it with the usage text and the outcome is Bad).
  std::function<std::optional<std::string>(std::string_view value)> set;
};

// Parses argv into `out` (and the `extra` options), printing errors and the
// usage text, headed "Usage of `program`:", to stderr. Parsing stops at the
// first argument that is not an option.
ParseOutcome ParseOptions(int argc, char** argv, Options& out, std::string_view program = "network-agent",
                          std::span<const ExtraOption> extra = {});

}  // namespace agent
