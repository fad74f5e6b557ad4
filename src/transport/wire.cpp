// Stream control words, binary frames and the vehicle key (see wire.h).
#include "transport/wire.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdlib>

#include "core/digest.h"

namespace transport {

// Builds and checks the bytes that streams put on the relay link, and reduces a vehicle identity
// to a hash that two sides can compare. Decode validates a whole frame before returning a view
// into the caller's buffer, so that buffer must outlive the Frame. DataFrame and DrainFrame share
// PutFrameHeader, whose offsets must stay in step with those Decode reads. VehicleKey hashes the
// exact text of VehicleKeyText, so changing that text changes the key.
bool ValidCloseReason(std::string_view text) {
  return std::find(CloseReasons.begin(), CloseReasons.end(), text) != CloseReasons.end();
}

namespace {

// Does no bounds check: the caller must ensure that at + 3 lies inside `b`.
std::uint32_t readU32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

void putU32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}

}  // namespace

core::Result<Frame> Decode(std::span<const std::uint8_t> frame) {
  // The short-frame test comes first because the sizes are unsigned: 4 - 10 would wrap to a huge
  // number. It also keeps the fixed-offset reads below in bounds.
  if (frame.size() < FrameHeaderSize || frame.size() - FrameHeaderSize > MaxPayload) {
    return core::Error(std::string(ErrInvalidBinarySize));
  }
  const std::size_t payload = frame.size() - FrameHeaderSize;
  const std::uint32_t streamID = readU32(frame, 2);
  // An unknown kind matches neither branch. A 10-byte frame can only be a drain, an 11-byte one
  // only data.
  const bool kindFits = (frame[1] == static_cast<std::uint8_t>(FrameKind::Data) && payload != 0) ||
                        (frame[1] == static_cast<std::uint8_t>(FrameKind::Drain) && payload == 0);
  if (frame[0] != FrameVersion || streamID == 0 || readU32(frame, 6) != payload || !kindFits) {
    return core::Error(std::string(ErrInvalidBinaryEnvelope));
  }
  return Frame{static_cast<FrameKind>(frame[1]), streamID, frame.subspan(FrameHeaderSize)};
}

void PutFrameHeader(std::span<std::uint8_t> out, FrameKind kind, std::uint32_t streamID,
                    std::uint32_t payloadLength) {
  assert(out.size() >= FrameHeaderSize);
  out[0] = FrameVersion;
  out[1] = static_cast<std::uint8_t>(kind);
  putU32(out, 2, streamID);
  putU32(out, 6, payloadLength);
}

std::vector<std::uint8_t> DataFrame(std::uint32_t streamID, std::span<const std::uint8_t> payload) {
  // Compiled out under NDEBUG, so callers must keep this range themselves; Decode refuses frames
  // outside it.
  assert(!payload.empty() && payload.size() <= MaxPayload);
  std::vector<std::uint8_t> out(FrameHeaderSize + payload.size());
  PutFrameHeader(out, FrameKind::Data, streamID, static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + FrameHeaderSize);
  return out;
}

std::vector<std::uint8_t> DrainFrame(std::uint32_t streamID) {
  std::vector<std::uint8_t> out(FrameHeaderSize);
  PutFrameHeader(out, FrameKind::Drain, streamID, 0);
  return out;
}

namespace {

void appendDecimal(std::string& out, unsigned v) {
  // A 32-bit value needs at most 10 digits, so the conversion result is not checked.
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.push_back('"');
  out.append(buf, r.ptr);
  out.push_back('"');
}

}  // namespace

std::string VehicleKeyText(const enet::Identity& id) {
  std::string out;
  out.reserve(256);
  out.push_back('[');
  auto item = [&out](std::string_view text) {
    // Only the opening bracket is present before the first item, so VIN gets no comma.
    if (out.size() > 1) out.push_back(',');
    core::json::appendQuoted(out, text);
  };
  auto number = [&out](unsigned v) {
    out.push_back(',');
    appendDecimal(out, v);
  };
  item(id.VIN);
  item(id.MAC);
  item(id.GatewayIP);
  item(id.InterfaceName);
  item(id.InterfaceAddress);
  item(id.Protocol);
  // With DoIP details an empty platform still takes its place, keeping the array at 13 items.
  if (id.DoIP || !id.Platform.empty()) item(id.Platform);
  if (id.DoIP) {
    const enet::DoIPIdentity& d = *id.DoIP;
    number(d.Version);
    number(d.LogicalAddress);
    item(d.EID);
    item(d.GID);
    number(d.FurtherAction);
    if (d.SyncStatus) {
      number(*d.SyncStatus);
    } else {
      // Keeps an absent status distinct from zero, which is written as "0".
      item("");
    }
  }
  out.push_back(']');
  return out;
}

std::string VehicleKey(const enet::Identity& identity) { return core::SHA256Hex(VehicleKeyText(identity)); }

}  // namespace transport
