// DoIP (ISO 13400-2): the generic header and the vehicle announcement.
//
// The header codec works on byte spans so that the diagnostic channel can
// reuse it on TCP; the announcement parser turns one discovery datagram into
// an Identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "enet/identity.h"
#include "enet/vehicle_transport.h"

namespace enet {

// Generic header: version, its bitwise complement, payload type (2 bytes),
// payload length (4 bytes, the bytes after the header). Big-endian.
inline constexpr std::size_t DoIPHeaderSize = 8;

// The "any version" value of an identification request.
inline constexpr std::uint8_t DoIPVersionAny = 0xFF;

inline constexpr std::uint16_t DoIPVehicleIdentificationRequest = 0x0001;
// Vehicle announcement or identification response.
inline constexpr std::uint16_t DoIPVehicleAnnouncement = 0x0004;

struct DoIPHeader {
  std::uint8_t Version = 0;
  std::uint16_t PayloadType = 0;
  std::uint32_t PayloadLength = 0;
};

struct DoIPFrame {
  DoIPHeader Header;
  std::span<const std::uint8_t> Payload;  // a view into the decoded bytes
  std::size_t Size = 0;                   // header and payload: the bytes the frame takes
};

// NeedMore below 8 bytes; Malformed when byte 1 is not the complement of
// byte 0. Which versions are acceptable is the caller's rule.
FrameStatus DecodeDoIPHeader(std::span<const std::uint8_t> bytes, DoIPHeader& out);

// The frame at the front of `bytes`: the header rules, Malformed when the
// payload length is above `maxPayload`, NeedMore while the payload is
// incomplete. Bytes after the frame are left alone (out.Size says where it ends).
FrameStatus DecodeDoIPFrame(std::span<const std::uint8_t> bytes, std::size_t maxPayload,
                            DoIPFrame& out);

void AppendDoIPFrame(std::vector<std::uint8_t>& out, std::uint8_t version,
                     std::uint16_t payloadType, std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> EncodeDoIPFrame(std::uint8_t version, std::uint16_t payloadType,
                                          std::span<const std::uint8_t> payload);

inline constexpr std::string_view ErrInvalidDoIPAnnouncement = "invalid DoIP announcement";
inline constexpr std::string_view ErrInvalidDoIPIdentity = "invalid DoIP identity";

// Parses one DoIP vehicle announcement datagram of 40 bytes, or 41 with the
// sync status byte. The identity carries VIN, Protocol "DOIP" and the DoIP
// details; the gateway and interface members are left for the scan to fill
// in. Never reads past the datagram and keeps no state.
core::Result<Identity> ParseDoIPIdentification(std::span<const std::uint8_t> datagram);

}  // namespace enet
