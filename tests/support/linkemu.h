// The link emulator (tools/linkemu) on a lab link, for the tests and
// benchmarks that run it: started as `lab.sh emulate` starts it, and driven by
// its commands on stdin.
//
//   std::string error;
//   auto emu = testsupport::startLinkEmu(lab, link, {"-seed", "1"}, error);
//   auto settings = testsupport::linkEmuCommand(*emu, "profile far", error);
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/lab.h"
#include "support/process.h"

namespace testsupport {

// build/linkemu, or $LINKEMU_TEST_BINARY.
std::string linkEmuBinary();

// linkemu on the agent end of `link` with `args`, holding the leaving
// direction at the link's gateway end, once its rules are in place; nullptr
// with `error` set when it does not get ready.
std::unique_ptr<Child> startLinkEmu(Lab& lab, const LabLink& link, const std::vector<std::string>& args,
                                    std::string& error);

// Sends one command; the settings linkemu applied, or nullopt with `error` set
// when it does not answer "applied" within `timeout`.
std::optional<boost::json::object> linkEmuCommand(Child& emu, const std::string& line, std::string& error,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testsupport
