// The process entry shared by the product binary (main.cpp) and the
// development binary (dev_main.cpp): options, start-up, the stdin command
// loop and the stdout event writer. The two binaries differ
// only in what an EntryConfig carries.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "agent/options.h"
#include "zgw/bridge.h"

namespace agent {

struct EntryConfig {
  // The program's name in the usage text.
  std::string_view program = "network-agent";
  // Options beyond the agent's own (the development binary's bridge port).
  std::vector<ExtraOption> extraOptions;
  // Makes the session agent's bridge factory once the options are read;
  // none: the product's, zgw::Start.
  std::function<zgw::Factory()> bridgeFactory;
};

// Runs the agent process and gives its exit status: 0 after standard input
// ends, 1 for a start-up failure, 2 for an option that cannot be read.
int RunAgent(int argc, char** argv, const EntryConfig& config);

}  // namespace agent
