// The vehicle as the lab's standard link (en7 169.254.3.4 to the gateway at
// 169.254.1.1) presents it, for tests that need an identity without a scan.
#pragma once

#include <string_view>

#include "enet/identity.h"

namespace testsupport {

inline enet::Identity labVehicle(std::string_view protocol = enet::ProtocolHSFZ) {
  enet::Identity v;
  v.VIN = "WBA00000000000001";
  v.GatewayIP = "169.254.1.1";
  v.InterfaceName = "en7";
  v.InterfaceAddress = "169.254.3.4";
  v.Protocol = protocol;
  return v;
}

}  // namespace testsupport
