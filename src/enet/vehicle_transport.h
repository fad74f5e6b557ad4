// The vehicle identification protocols and the HSFZ frame.
//
// Discovery speaks HSFZ and DoIP side by side; each protocol is a stateless
// VehicleTransport that knows its ports, its request datagram and how to turn
// one answer datagram into an Identity. The HSFZ frame codec here (and the
// DoIP generic header in doip.h) work on byte spans so that the diagnostic
// channel can reuse them on a TCP byte stream: a decoder tells "need more
// bytes" apart from "malformed".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "enet/identity.h"

namespace enet {

// Outcome of decoding a frame or header from the front of a byte span.
enum class FrameStatus {
  Complete,   // the whole frame (or header) is there
  NeedMore,   // a prefix of a possibly valid frame: read more bytes
  Malformed,  // no number of further bytes can make it valid
};

// ---------------------------------------------------------------------------
// HSFZ frame: payload length (4 bytes, the bytes after the header), control
// word (2 bytes), payload. Big-endian.

inline constexpr std::size_t HSFZHeaderSize = 6;
// Vehicle identification, request and answer.
inline constexpr std::uint16_t HSFZControlIdentification = 0x0011;

struct HSFZHeader {
  std::uint32_t PayloadLength = 0;
  std::uint16_t Control = 0;
};

struct HSFZFrame {
  std::uint16_t Control = 0;
  std::span<const std::uint8_t> Payload;  // a view into the decoded bytes
  std::size_t Size = 0;                   // header and payload: the bytes the frame takes
};

// Complete when `bytes` holds at least the 6 header bytes; NeedMore otherwise.
FrameStatus DecodeHSFZHeader(std::span<const std::uint8_t> bytes, HSFZHeader& out);

// The frame at the front of `bytes`. Malformed when its payload length is
// above `maxPayload`; NeedMore while the header or payload is incomplete.
// Bytes after the frame are left alone (out.Size says where it ends).
FrameStatus DecodeHSFZFrame(std::span<const std::uint8_t> bytes, std::size_t maxPayload,
                            HSFZFrame& out);

void AppendHSFZFrame(std::vector<std::uint8_t>& out, std::uint16_t control,
                     std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> EncodeHSFZFrame(std::uint16_t control,
                                          std::span<const std::uint8_t> payload);

// ---------------------------------------------------------------------------
// Identification protocols

class VehicleTransport {
 public:
  virtual ~VehicleTransport() = default;

  // "HSFZ" or "DOIP".
  virtual std::string_view Name() const = 0;
  // UDP port the request is broadcast to and answers must come from.
  virtual std::uint16_t DiscoveryPort() const = 0;
  // TCP port of the gateway's diagnostic service.
  virtual std::uint16_t DiagnosticPort() const = 0;
  // A fresh identification request datagram.
  virtual std::vector<std::uint8_t> Request() const = 0;
  // One answer datagram as an identity with VIN, Protocol and MAC or DoIP
  // details; GatewayIP, InterfaceName and InterfaceAddress stay empty.
  virtual core::Result<Identity> ParseIdentification(
      std::span<const std::uint8_t> datagram) const = 0;
};

class HSFZTransport final : public VehicleTransport {
 public:
  static constexpr std::uint16_t Discovery = 6811;
  static constexpr std::uint16_t Diagnostic = 6801;

  std::string_view Name() const override { return ProtocolHSFZ; }
  std::uint16_t DiscoveryPort() const override { return Discovery; }
  std::uint16_t DiagnosticPort() const override { return Diagnostic; }
  std::vector<std::uint8_t> Request() const override;
  core::Result<Identity> ParseIdentification(std::span<const std::uint8_t> datagram) const override;
};

class DoIPTransport final : public VehicleTransport {
 public:
  static constexpr std::uint16_t Discovery = 13400;
  static constexpr std::uint16_t Diagnostic = 13400;

  std::string_view Name() const override { return ProtocolDoIP; }
  std::uint16_t DiscoveryPort() const override { return Discovery; }
  std::uint16_t DiagnosticPort() const override { return Diagnostic; }
  std::vector<std::uint8_t> Request() const override;
  core::Result<Identity> ParseIdentification(std::span<const std::uint8_t> datagram) const override;
};

}  // namespace enet
