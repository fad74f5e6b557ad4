// build/network-agent-dev: the development binary. The same entry as the
// product, with the loopback bridge (zgw/loopback) as the HOST's local
// gateway bridge, listening on 127.0.0.1 at -dev-bridge-port. Tests and demos
// only; the product binary never links the loopback bridge.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/entry.h"
#include "zgw/loopback/loopback.h"

namespace {

constexpr std::string_view PortOption = "dev-bridge-port";

// A port from 1 to 65535 in plain decimal; the reason otherwise.
std::optional<std::string> parsePort(std::string_view text, std::uint16_t& out) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return "a port from 1 to 65535";
  }
  out = static_cast<std::uint16_t>(value);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = zgw::DefaultLoopbackPort;
  const std::string help = "Listening port of the loopback gateway bridge on 127.0.0.1 (development build only; default " +
                           std::to_string(zgw::DefaultLoopbackPort) + ")";
  agent::EntryConfig config;
  config.program = "network-agent-dev";
  config.extraOptions.push_back(agent::ExtraOption{
      PortOption, "port", help, [&](std::string_view value) { return parsePort(value, port); }});
  config.bridgeFactory = [&] { return zgw::LoopbackFactory(port); };
  return agent::RunAgent(argc, argv, config);
}
