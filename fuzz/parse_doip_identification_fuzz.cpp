// DoIP announcement datagrams of any content: the parser must refuse or
// accept without reading past the datagram, and an accepted identity must
// hold the datagram's fields and pass the identity rules.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "enet/doip.h"
#include "enet/identity.h"

namespace {

void check(std::span<const std::uint8_t> datagram) {
  auto r = enet::ParseDoIPIdentification(datagram);
  if (!r) return;
  const enet::Identity& id = *r;
  if (datagram.size() != 40 && datagram.size() != 41) __builtin_trap();
  if (!enet::ValidVIN(id.VIN) || !enet::validProtocol(id) || !id.DoIP) __builtin_trap();
  if (id.VIN != std::string(reinterpret_cast<const char*>(datagram.data()) + 8, 17))
    __builtin_trap();
  if (id.DoIP->Version != datagram[0]) __builtin_trap();
  if (id.DoIP->SyncStatus.has_value() != (datagram.size() == 41)) __builtin_trap();
  if (!id.MAC.empty() || !id.GatewayIP.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  check(input);

  // The input as the payload of a well-formed announcement header reaches the
  // field checks; the first byte picks the version.
  if (size == 0 || size > 248) return 0;
  std::uint8_t version = (data[0] & 1) ? 3 : 2;
  check(enet::EncodeDoIPFrame(version, enet::DoIPVehicleAnnouncement, input.subspan(1)));
  return 0;
}
