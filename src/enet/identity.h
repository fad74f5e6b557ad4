// A vehicle found on the local Ethernet network, with the local interface
// through which it answered. Identities are values: every holder keeps its
// own copy, DoIP details included.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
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

// ---------------------------------------------------------------------------
// Identity rules
//
// Everything that holds an identity (discovery, the stream manager, the
// session, the telemetry service) compares identities with operator== above:
// every member, the DoIP details member by member, and an absent SyncStatus
// differs from a present 0.
//
// The validators are pure functions of their argument, safe from any thread.
// They return a truth value; the caller picks the message.

// 17 characters of "^[A-HJ-NPR-Z0-9]{17}$" (digits and upper-case letters
// without I, O and Q), not one character repeated 17 times.
bool ValidVIN(std::string_view vin);

// A unicast IPv4 address in canonical dotted-decimal form: no leading zeros,
// blanks or IPv6 notations; not 0.0.0.0/8, 127.0.0.0/8, 224.0.0.0/4 or
// 255.255.255.255. Link-local and private addresses are accepted.
bool ValidIPv4(std::string_view text);

// A local interface name: not empty, valid UTF-8, at most 128 code points,
// none below 32 and none equal to 127.
bool ValidName(std::string_view name);

// The whole-record rule; a missing identity is invalid.
bool ValidIdentity(const Identity& identity);
bool ValidIdentity(const std::optional<Identity>& identity);

// A gateway MAC in its stored form ("^[0-9A-F]{2}(:[0-9A-F]{2}){5}$"): six
// upper-case pairs, a unicast address (group bit clear), not all zeros.
bool validMAC(std::string_view mac);

// "HSFZ" without DoIP details, or "DOIP" with valid ones: version 2 or 3,
// logical address in 0x0001-0x0DFF or 0x1000-0x7FFF, EID and GID of 12
// upper-case hexadecimal digits, further action 0x00 or at least 0x10, sync
// status absent, 0x00 or 0x10.
bool validProtocol(const Identity& identity);

// ---------------------------------------------------------------------------
// The patterns of the identity texts. Each is matched by a hand-written check
// that implements exactly the regular expression beside it (the tests hold
// each check against the expression); there is nothing to compile at start.

namespace pattern {

inline constexpr std::string_view VIN = "^[A-HJ-NPR-Z0-9]{17}$";
inline constexpr std::string_view MAC = "^[0-9A-F]{2}(:[0-9A-F]{2}){5}$";
inline constexpr std::string_view HexID = "^[0-9A-F]{12}$";
inline constexpr std::string_view HSFZAnswer =
    "^DIAGADR[0-9A-Fa-f]{2}(?:BMWMAC([0-9A-Fa-f]{12}))?BMWVIN([A-HJ-NPR-Z0-9]{17})$";

bool matchVIN(std::string_view text);
bool matchMAC(std::string_view text);
bool matchHexID(std::string_view text);

// The two groups of a matched HSFZ identification answer, as views into the
// matched text. MAC is empty when the optional group is absent.
struct HSFZAnswerGroups {
  std::string_view MAC;
  std::string_view VIN;
};
std::optional<HSFZAnswerGroups> matchHSFZAnswer(std::string_view text);

}  // namespace pattern

// ---------------------------------------------------------------------------
// HSFZ vehicle identification answer

inline constexpr std::string_view ErrInvalidHSFZFrame = "invalid HSFZ identification frame";
inline constexpr std::string_view ErrInvalidHSFZIdentity = "invalid HSFZ identity";
inline constexpr std::string_view ErrInvalidGatewayMAC = "invalid gateway MAC";

// Parses one HSFZ identification datagram (6 to 256 bytes, control word
// 0x0011, payload of the HSFZ answer pattern). The identity carries VIN,
// Protocol "HSFZ" and the MAC when the answer had one; the gateway and
// interface members are left for the scan to fill in. Never reads past the
// datagram and keeps no state.
core::Result<Identity> ParseIdentification(std::span<const std::uint8_t> datagram);

}  // namespace enet
