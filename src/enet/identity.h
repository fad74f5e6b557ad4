// A vehicle found on the local Ethernet network, with the local interface
// through which it answered. Identities are values: every holder keeps its
// own copy, DoIP details included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json.h"

namespace enet {

inline constexpr std::string_view ProtocolHSFZ = "HSFZ";
inline constexpr std::string_view ProtocolDoIP = "DOIP";

// Details of a DoIP vehicle announcement.
struct DoIPIdentity {
  std::uint8_t Version = 0;
  std::uint16_t LogicalAddress = 0;
  std::string EID;  // 12 upper-case hexadecimal digits
  std::string GID;  // 12 upper-case hexadecimal digits
  std::uint8_t FurtherAction = 0;
  std::optional<std::uint8_t> SyncStatus;  // absent when the announcement had no sync byte

  bool operator==(const DoIPIdentity&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("version", &DoIPIdentity::Version),
        field("logicalAddress", &DoIPIdentity::LogicalAddress),
        field("eid", &DoIPIdentity::EID),
        field("gid", &DoIPIdentity::GID),
        field("furtherAction", &DoIPIdentity::FurtherAction),
        field("syncStatus", &DoIPIdentity::SyncStatus, Omit::Empty),
    };
  }
};

struct Identity {
  std::string VIN;
  std::string MAC;  // "AA:BB:CC:DD:EE:FF", or empty when the gateway did not report one
  std::string GatewayIP;
  std::string InterfaceName;
  std::string InterfaceAddress;
  std::string Protocol;  // "HSFZ" or "DOIP"
  std::optional<DoIPIdentity> DoIP;  // present exactly when Protocol is "DOIP"
  std::string Platform;  // "", "F" or "G"

  bool operator==(const Identity&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("vin", &Identity::VIN),
        field("mac", &Identity::MAC, Omit::Empty),
        field("gatewayIp", &Identity::GatewayIP),
        field("interfaceName", &Identity::InterfaceName),
        field("interfaceAddress", &Identity::InterfaceAddress),
        field("protocol", &Identity::Protocol),
        field("doip", &Identity::DoIP, Omit::Empty),
        field("platform", &Identity::Platform, Omit::Empty),
    };
  }
};

}  // namespace enet
