// build/network-agent: the product binary. Its local gateway bridge is the
// product's (zgw::Start, "local bridge requires Windows").
#include "agent/entry.h"

int main(int argc, char** argv) { return agent::RunAgent(argc, argv, agent::EntryConfig{}); }
