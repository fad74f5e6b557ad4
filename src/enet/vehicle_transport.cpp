/*
 * Reads and writes length-prefixed HSFZ frames and connects the two identification protocols to
 * their encoders and parsers. Decoding works on whatever bytes have arrived so far: the frame
 * decoder runs the header decoder first, then checks the limit, then waits for the payload.
 * Nothing is kept between calls, so a caller passes the same bytes again with more appended after
 * NeedMore.
 */
#include "enet/vehicle_transport.h"

#include <cassert>
#include <limits>

#include "enet/doip.h"

namespace enet {

// Writes `out` only on Complete. The bytes 00 00 00 05 00 11 give length 5 and control 0x0011; the
// length is not judged here.
FrameStatus DecodeHSFZHeader(std::span<const std::uint8_t> bytes, HSFZHeader& out) {
  if (bytes.size() < HSFZHeaderSize) return FrameStatus::NeedMore;
  // Each byte is widened to unsigned 32 bits before the shift; as a plain int, a first byte of
  // 0x80 or more would be shifted into the sign bit.
  out.PayloadLength =
      static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
      static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
  out.Control = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  return FrameStatus::Complete;
}

FrameStatus DecodeHSFZFrame(std::span<const std::uint8_t> bytes, std::size_t maxPayload,
                            HSFZFrame& out) {
  HSFZHeader h;
  if (DecodeHSFZHeader(bytes, h) != FrameStatus::Complete) return FrameStatus::NeedMore;
  // Checked before the payload is awaited, so an oversized length is refused once the header is in
  // rather than after buffering it.
  if (h.PayloadLength > maxPayload) return FrameStatus::Malformed;
  std::size_t size = HSFZHeaderSize + static_cast<std::size_t>(h.PayloadLength);
  if (bytes.size() < size) return FrameStatus::NeedMore;
  out.Control = h.Control;
  // The caller must finish with this view before it changes or frees its buffer. A payload of 5
  // gives a Size of 11.
  out.Payload = bytes.subspan(HSFZHeaderSize, h.PayloadLength);
  out.Size = size;
  return FrameStatus::Complete;
}

void AppendHSFZFrame(std::vector<std::uint8_t>& out, std::uint16_t control,
                     std::span<const std::uint8_t> payload) {
  // Callers must keep the payload within the 4-byte length field; this check exists only in builds
  // with asserts enabled.
  assert(payload.size() <= std::numeric_limits<std::uint32_t>::max());
  auto n = static_cast<std::uint32_t>(payload.size());
  // This may move the buffer of `out`, so `payload` must not be a view into it.
  out.reserve(out.size() + HSFZHeaderSize + payload.size());
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.push_back(static_cast<std::uint8_t>(control >> 8));
  out.push_back(static_cast<std::uint8_t>(control));
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> EncodeHSFZFrame(std::uint16_t control,
                                          std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  AppendHSFZFrame(out, control, payload);
  return out;
}

std::vector<std::uint8_t> HSFZTransport::Request() const {
  return EncodeHSFZFrame(HSFZControlIdentification, {});
}

core::Result<Identity> HSFZTransport::ParseIdentification(
    std::span<const std::uint8_t> datagram) const {
  // The qualifier is needed: the bare name would find this member function, not the free one.
  return enet::ParseIdentification(datagram);
}

std::vector<std::uint8_t> DoIPTransport::Request() const {
  return EncodeDoIPFrame(DoIPVersionAny, DoIPVehicleIdentificationRequest, {});
}

core::Result<Identity> DoIPTransport::ParseIdentification(
    std::span<const std::uint8_t> datagram) const {
  return ParseDoIPIdentification(datagram);
}

}  // namespace enet
