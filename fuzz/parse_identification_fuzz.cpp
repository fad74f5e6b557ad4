// HSFZ identification datagrams of any content: the parser must refuse or
// accept without reading past the datagram, and agree with the answer
// pattern it implements.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "enet/identity.h"
#include "enet/vehicle_transport.h"

namespace {

void checkAccepted(const enet::Identity& id) {
  if (!enet::ValidVIN(id.VIN) || id.Protocol != enet::ProtocolHSFZ || id.DoIP) __builtin_trap();
  if (!id.MAC.empty() && !enet::validMAC(id.MAC)) __builtin_trap();
  if (!id.GatewayIP.empty() || !id.InterfaceName.empty() || !id.InterfaceAddress.empty()) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  if (auto r = enet::ParseIdentification(input)) checkAccepted(*r);

  // The input as the payload of a well-formed frame reaches the answer pattern.
  if (size > 250) return 0;
  std::vector<std::uint8_t> frame = enet::EncodeHSFZFrame(enet::HSFZControlIdentification, input);
  auto r = enet::ParseIdentification(frame);
  if (r) checkAccepted(*r);

  static const std::regex answer{std::string(enet::pattern::HSFZAnswer)};
  std::string payload(reinterpret_cast<const char*>(data), size);
  std::smatch m;
  bool matches = std::regex_match(payload, m, answer) && enet::ValidVIN(m[2].str());
  bool parsed = r.ok() || r.error().message() == enet::ErrInvalidGatewayMAC;
  if (matches != parsed) __builtin_trap();
  if (r && r->VIN != m[2].str()) __builtin_trap();
  return 0;
}
