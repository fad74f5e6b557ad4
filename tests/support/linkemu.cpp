/*
 * Launches the link emulator inside a lab's agent namespace and controls it through JSON events on
 * its stdout. startLinkEmu must succeed first; its Child is then passed to linkEmuCommand, which
 * writes one command and waits for the event that names it. Both report failure through an error
 * string.
 */
#include "support/linkemu.h"

#include <boost/json.hpp>

#include <cstdlib>

namespace testsupport {

namespace bj = boost::json;

namespace {

bool isText(const bj::object& o, const char* name, std::string_view value) {
  const bj::value* v = o.if_contains(name);
  return v && v->is_string() && v->get_string() == value;
}

}  // namespace

std::string linkEmuBinary() {
  if (const char* p = std::getenv("LINKEMU_TEST_BINARY")) return p;
  return NA_LINKEMU_BINARY;
}

std::unique_ptr<Child> startLinkEmu(Lab& lab, const LabLink& link, const std::vector<std::string>& args,
                                    std::string& error) {
  // The peer is given as namespace/interface, so a gateway end gw7 becomes the gateway namespace
  // followed by "/gw7".
  std::vector<std::string> all = {"-interface", link.agentInterface, "-peer",
                                  lab.gatewayNamespace() + "/" + link.gatewayInterface};
  all.insert(all.end(), args.begin(), args.end());
  auto emu = lab.startInAgentNamespace(linkEmuBinary(), all);
  if (!emu) {
    error = "linkemu did not start";
    return nullptr;
  }
  if (!emu->waitForEvent([](const bj::object& ev) { return isText(ev, "event", "ready"); }, std::chrono::seconds(10))) {
    error = "linkemu did not get ready: " + emu->stderrSoFar();
    return nullptr;
  }
  return emu;
}

std::optional<bj::object> linkEmuCommand(Child& emu, const std::string& line, std::string& error,
                                         std::chrono::milliseconds timeout) {
  if (!emu.writeLine(line)) {
    error = "linkemu's stdin is closed";
    return std::nullopt;
  }
  // Events whose "command" differs from the whole line sent are consumed and passed over, so a
  // late answer to another command is not taken for this one.
  auto answer = emu.waitForEvent([&](const bj::object& ev) { return isText(ev, "command", line); }, timeout);
  const bj::value* settings = answer ? answer->if_contains("settings") : nullptr;
  if (!answer || !isText(*answer, "event", "applied") || !settings || !settings->is_object()) {
    error = "linkemu did not apply '" + line + "': " + (answer ? bj::serialize(*answer) : "no answer");
    return std::nullopt;
  }
  return settings->get_object();
}

}  // namespace testsupport
