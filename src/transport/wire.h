// What diagnostic streams put on the relay link: the stream control message
// with its types and close reasons, the binary frame that carries stream bytes
// and drains, and the vehicle key that names the vehicle a stream (or a
// telemetry message) is meant for.
//
// Everything here is a pure function of its arguments and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "enet/identity.h"

namespace transport {

// ---------------------------------------------------------------------------
// Stream control messages

// Control types.
namespace control {
inline constexpr std::string_view OpenStream = "OPEN_STREAM";      // HOST: connect to the vehicle
inline constexpr std::string_view StreamOpened = "STREAM_OPENED";  // CLIENT: connected, data may flow
inline constexpr std::string_view StreamFailed = "STREAM_FAILED";  // CLIENT: refused or could not connect
inline constexpr std::string_view CloseStream = "CLOSE_STREAM";    // either side: the stream has ended
}  // namespace control

// Close reasons: the only values accepted in STREAM_FAILED and CLOSE_STREAM,
// and the values of the published streamDisconnectReason.
namespace reason {
inline constexpr std::string_view Eof = "EOF";                        // the local TCP peer closed its side
inline constexpr std::string_view TCPError = "TCP_ERROR";             // a local read, write or option failed
inline constexpr std::string_view OpenFailed = "OPEN_FAILED";         // the vehicle could not be reached
inline constexpr std::string_view Timeout = "TIMEOUT";                // open wait, drain wait or lifetime
inline constexpr std::string_view VehicleChanged = "VEHICLE_CHANGED"; // another vehicle was set
inline constexpr std::string_view LinkLost = "LINK_LOST";             // the relay link or accept context ended
inline constexpr std::string_view Capacity = "CAPACITY";              // accepted from the peer, never produced
inline constexpr std::string_view ProtocolError = "PROTOCOL_ERROR";   // accepted from the peer, never produced
}  // namespace reason

inline constexpr std::array<std::string_view, 8> CloseReasons = {
    reason::Eof,           reason::TCPError, reason::OpenFailed, reason::Timeout,
    reason::VehicleChanged, reason::LinkLost, reason::Capacity,  reason::ProtocolError,
};

bool ValidCloseReason(std::string_view text);

// One stream control message, written to the relay link as a JSON object with
// its members in this order; vehicleKey and reason are left out when empty.
struct Control {
  std::string Type;
  std::uint32_t StreamID = 0;  // never 0 on the wire
  std::string VehicleKey;      // OPEN_STREAM only
  std::string Reason;          // STREAM_FAILED and CLOSE_STREAM only

  bool operator==(const Control&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("type", &Control::Type),
        field("streamId", &Control::StreamID),
        field("vehicleKey", &Control::VehicleKey, Omit::Empty),
        field("reason", &Control::Reason, Omit::Empty),
    };
  }
};

// ---------------------------------------------------------------------------
// Binary frames
//
//   offset 0  1 byte   format version, always 0x01
//          1  1 byte   kind: 0x01 data, 0x02 drain
//          2  4 bytes  stream number, never 0
//          6  4 bytes  payload length (the bytes after the header)
//         10  n bytes  payload: 1 to 16384 bytes for data, none for a drain
//
// All multi-byte fields are big-endian. Each direction of a stream has a
// credit of one data frame: the sender waits for the receiver's drain, which
// the receiver sends once it has written the payload to its TCP connection.

inline constexpr std::uint8_t FrameVersion = 0x01;
inline constexpr std::size_t FrameHeaderSize = 10;
inline constexpr std::size_t MaxPayload = 16384;  // the largest data payload, and the read size

enum class FrameKind : std::uint8_t {
  Data = 0x01,
  Drain = 0x02,
};

inline constexpr std::string_view ErrInvalidBinarySize = "invalid binary size";
inline constexpr std::string_view ErrInvalidBinaryEnvelope = "invalid binary envelope";

struct Frame {
  FrameKind Kind = FrameKind::Data;
  std::uint32_t StreamID = 0;
  std::span<const std::uint8_t> Payload;  // a view into the decoded bytes
};

// "invalid binary size" when the frame is shorter than its header or carries
// more than MaxPayload bytes; "invalid binary envelope" for a wrong version,
// stream number 0, a length field that disagrees with the frame's size, an
// empty data frame, a drain with a payload, or an unknown kind.
core::Result<Frame> Decode(std::span<const std::uint8_t> frame);

// Writes the 10-byte header at the front of `out` (which must hold at least
// FrameHeaderSize bytes).
void PutFrameHeader(std::span<std::uint8_t> out, FrameKind kind, std::uint32_t streamID,
                    std::uint32_t payloadLength);

// A data frame in a fresh buffer; the payload must hold 1 to MaxPayload bytes.
std::vector<std::uint8_t> DataFrame(std::uint32_t streamID, std::span<const std::uint8_t> payload);
// The 10-byte drain frame.
std::vector<std::uint8_t> DrainFrame(std::uint32_t streamID);

// ---------------------------------------------------------------------------
// Vehicle key

// The compact JSON array of texts that the vehicle key hashes: VIN, MAC,
// GatewayIP, InterfaceName, InterfaceAddress, Protocol; then Platform when the
// identity has DoIP details or a platform; then, with DoIP details, Version,
// LogicalAddress, EID, GID, FurtherAction and SyncStatus (decimal; an absent
// sync status is the empty text). Strings are escaped as the JSON writer does.
std::string VehicleKeyText(const enet::Identity& identity);

// SHA-256 of VehicleKeyText as 64 lower-case hexadecimal characters. Both
// agents compute it from their own copy of the identity; the keys match
// exactly when the copies are equal member for member.
std::string VehicleKey(const enet::Identity& identity);

}  // namespace transport
