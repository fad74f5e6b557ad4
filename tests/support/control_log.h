// Every control-channel line the tests see, kept for the schema check that
// scripts/test.sh runs after the tests (tools/control-schema): with
// NA_CONTROL_LOG_DIR set, what each agent process reads on its standard input
// and writes on its standard output is appended, byte for byte, to files in
// that folder, and so is the STATE line of every state an agent inside a test
// program publishes. Without it nothing is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The stem of this process's files for one source ("<test name>.<what>"), or
// "" when nothing is kept. `what` tells sources of one test apart.
std::string controlLogStem(std::string_view what);

// Appends `bytes` to the file `<stem><suffix>` in the folder; nothing when
// `stem` is empty. Suffixes: ".in" (a parent's command bytes), ".out" (an
// agent's event bytes).
void appendControlLog(const std::string& stem, std::string_view suffix, std::string_view bytes);

// True when `program` or any of `args` names the agent program
// (network-agent or network-agent-dev), also when started through another
// program such as `ip netns exec`.
bool startsAgent(const std::string& program, const std::vector<std::string>& args);

}  // namespace testsupport
