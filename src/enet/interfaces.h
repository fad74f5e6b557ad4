// The local interfaces that can lead to a car's Ethernet port.
//
// Discovery broadcasts only on wired, physical-looking adapters: up,
// broadcast-capable, with a real unicast hardware address and a name that does
// not say loopback, tunnel, VPN, virtual machine, container or bridge. Each
// usable IPv4 address of such an adapter is one Interface; the list is ranked
// so that a vehicle seen on several of them is reported on the same one every
// time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include "core/error.h"

namespace enet {

// One usable local IPv4 address; an adapter with two usable addresses gives two.
struct Interface {
  std::string Name;
  unsigned Index = 0;                       // the system's index, 1 or more for real adapters
  boost::asio::ip::address_v4 Address;      // the local address
  boost::asio::ip::network_v4 Network;      // the masked network address and the mask

  bool operator==(const Interface&) const = default;
};

// One adapter as the system reports it.
struct SystemInterface {
  unsigned Index = 0;
  std::string Name;
  std::vector<std::uint8_t> HardwareAddr;
  bool Up = false;
  bool Broadcast = false;
  bool Loopback = false;
  bool PointToPoint = false;
  // Its addresses as "address/prefix" text ("169.254.3.4/16", "fe80::1/64"); an
  // address whose mask is not a prefix is written "address/" and the mask in
  // hexadecimal, which no rule accepts.
  std::vector<std::string> Addresses;
};

// Words that disqualify an adapter when they occur anywhere in its lower-cased name.
inline constexpr std::array<std::string_view, 19> DisqualifyingNameWords = {
    "loopback", "utun",   "tun",       "tap",       "vpn",  "vmnet", "vmware",
    "vbox",     "vethernet", "hyper-v", "virtual",  "docker", "veth", "bridge",
    "br-",      "tailscale", "wireguard", "awdl",   "llw",
};

// Largest number of qualified addresses a scan accepts.
inline constexpr std::size_t MaxScanInterfaces = 8;

// Whether the adapter itself may lead to a vehicle (flags, hardware address, name).
bool Qualifies(const SystemInterface& iface);

// Why the adapter does not qualify, as a short phrase for people ("down", "a
// loopback adapter", "its name contains \"veth\" ..."), or "" when it does:
// Qualifies is exactly its empty test.
std::string Disqualification(const SystemInterface& iface);

// The usable addresses of one adapter, in the order given: none unless the
// adapter qualifies; then each valid unicast IPv4 address with a prefix of 1 to
// 30 that is neither its network's address nor its broadcast address.
std::vector<Interface> Candidates(const SystemInterface& iface);

// Why one "address/prefix" text of a qualifying adapter gives no Interface,
// as a short phrase ("not IPv4", "prefix /32 is outside /1 to /30", ...), or
// "" when it gives one: the address rules of Candidates.
std::string AddressRejection(std::string_view text);

// The ranked candidates of the given adapters: what Enumerate does with the
// system's list.
std::vector<Interface> RankedCandidates(std::span<const SystemInterface> adapters);

// Sorts candidates: link-local addresses (169.254.0.0/16) first, then by name
// in byte order, then by the dotted address text in byte order.
void Rank(std::vector<Interface>& candidates);

// Every adapter of the system with its flags, hardware address and addresses.
// Fails only when the system's list cannot be read.
core::Result<std::vector<SystemInterface>> SystemInterfaces();

// The ranked candidates of every adapter of the system.
core::Result<std::vector<Interface>> Enumerate();

// The directed broadcast address of the candidate's network.
boost::asio::ip::address_v4 Broadcast(const Interface& iface);

}  // namespace enet
