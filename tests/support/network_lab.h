// The lab of the road over emulated networks (tests/network, bench/network_bench):
// the car's link, and an uplink from the agents to the relay for the link
// emulator to hold. The uplink is a /31, as uplinks often are: the agent looks
// for cars only on networks with room for a gateway (up to /30), so the CLIENT
// never scans it and its broadcasts reach the car over en7 alone. The relay
// serves HTTPS on its end, in the gateway namespace (dev-relay -listen).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/lab.h"

namespace testsupport::networklab {

inline const LabLink CarLink{"en7", {"169.254.3.4/16"}, "gw7", {"169.254.1.1/16"}};
inline const LabLink Uplink{"up0", {"10.78.0.0/31"}, "rly0", {"10.78.0.1/31"}};
inline constexpr const char* CarAddress = "169.254.1.1";
inline constexpr const char* RelayAddress = "10.78.0.1";
inline constexpr std::uint16_t CarDiagnosticPort = 6801;
// An echo server beside the relay, for bare round trips over the uplink.
inline constexpr std::uint16_t BareEchoPort = 7000;
inline constexpr std::uint16_t BridgePort = 6801;  // the development binary's default
// The relay on its end of the uplink. A connection silent for 10 s is gone to
// it (its pings every 3 s keep a waiting agent's alive), so that an agent back
// from an outage longer than its own 25 s read deadline finds its old
// connection already dropped.
inline const std::vector<std::string> RelayOptions = {"-listen", RelayAddress, "-ws-ping", "3s", "-ws-idle", "10s"};

}  // namespace testsupport::networklab
