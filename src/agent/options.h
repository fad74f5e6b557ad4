// Command-line options of the agent: single-dash options, a text option's
// value after "=" or as the next argument, switches alone or with "=true".
#pragma once

#include <string>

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

// Parses argv into `out`, printing errors and the usage text to stderr.
// Parsing stops at the first argument that is not an option.
ParseOutcome ParseOptions(int argc, char** argv, Options& out);

}  // namespace agent
