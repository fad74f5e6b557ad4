/*
 * Decodes and builds DoIP frames and turns a vehicle announcement into an Identity.
 * DecodeDoIPFrame adds length checks to DecodeDoIPHeader, and ParseDoIPIdentification uses it to
 * require one announcement that fills the whole datagram. AppendDoIPFrame writes the layout that
 * the decoders read, with numbers in big-endian order. The two decoders fill their output only
 * when they return Complete.
 */
#include "enet/doip.h"

#include <cassert>
#include <limits>
#include <string>

namespace enet {

namespace {

// Datagrams of the identification exchange: the header and at most 248 payload bytes.
constexpr std::size_t DoIPMaxDatagram = 256;
// An announcement is 40 bytes, or 41 with the sync status byte.
constexpr std::size_t AnnouncementSize = 40;
constexpr std::size_t AnnouncementWithSyncSize = 41;

// Field offsets in the whole announcement datagram.
constexpr std::size_t VINOffset = 8;
constexpr std::size_t VINSize = 17;
// Each field starts where the previous one ends: 8 + 17 = 25, two address bytes lead to 27, six
// EID bytes to 33 and six GID bytes to 39.
constexpr std::size_t LogicalAddressOffset = 25;
constexpr std::size_t EIDOffset = 27;
constexpr std::size_t GIDOffset = 33;
constexpr std::size_t IDSize = 6;
constexpr std::size_t FurtherActionOffset = 39;
constexpr std::size_t SyncStatusOffset = 40;

std::string upperHex(std::span<const std::uint8_t> bytes) {
  constexpr char Digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s.push_back(Digits[b >> 4]);
    s.push_back(Digits[b & 0x0F]);
  }
  return s;
}

}  // namespace

FrameStatus DecodeDoIPHeader(std::span<const std::uint8_t> bytes, DoIPHeader& out) {
  if (bytes.size() < DoIPHeaderSize) return FrameStatus::NeedMore;
  // The second byte must be the bitwise inverse of the version: 0x02 needs 0xFD. The cast matters
  // because ~ works on int and would give -3, which equals no byte.
  if (bytes[1] != static_cast<std::uint8_t>(~bytes[0])) return FrameStatus::Malformed;
  out.Version = bytes[0];
  out.PayloadType = static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
  // Each byte is widened before the shift, since 0x80 or more shifted by 24 does not fit in an
  // int.
  out.PayloadLength =
      static_cast<std::uint32_t>(bytes[4]) << 24 | static_cast<std::uint32_t>(bytes[5]) << 16 |
      static_cast<std::uint32_t>(bytes[6]) << 8 | static_cast<std::uint32_t>(bytes[7]);
  return FrameStatus::Complete;
}

FrameStatus DecodeDoIPFrame(std::span<const std::uint8_t> bytes, std::size_t maxPayload,
                            DoIPFrame& out) {
  DoIPHeader h;
  if (FrameStatus st = DecodeDoIPHeader(bytes, h); st != FrameStatus::Complete) return st;
  // Tested before the size, so an excessive declared length fails at once and does not make the
  // caller wait for more bytes.
  if (h.PayloadLength > maxPayload) return FrameStatus::Malformed;
  std::size_t size = DoIPHeaderSize + static_cast<std::size_t>(h.PayloadLength);
  if (bytes.size() < size) return FrameStatus::NeedMore;
  out.Header = h;
  // The payload is a view into `bytes`, valid only as long as the caller's buffer.
  out.Payload = bytes.subspan(DoIPHeaderSize, h.PayloadLength);
  out.Size = size;
  return FrameStatus::Complete;
}

void AppendDoIPFrame(std::vector<std::uint8_t>& out, std::uint8_t version,
                     std::uint16_t payloadType, std::span<const std::uint8_t> payload) {
  assert(payload.size() <= std::numeric_limits<std::uint32_t>::max());
  auto n = static_cast<std::uint32_t>(payload.size());
  // `payload` must not point into `out`, because reserve may move its storage.
  out.reserve(out.size() + DoIPHeaderSize + payload.size());
  out.push_back(version);
  out.push_back(static_cast<std::uint8_t>(~version));
  out.push_back(static_cast<std::uint8_t>(payloadType >> 8));
  out.push_back(static_cast<std::uint8_t>(payloadType));
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> EncodeDoIPFrame(std::uint8_t version, std::uint16_t payloadType,
                                          std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  AppendDoIPFrame(out, version, payloadType, payload);
  return out;
}

core::Result<Identity> ParseDoIPIdentification(std::span<const std::uint8_t> datagram) {
  DoIPFrame frame;
  // Requiring Size to equal the datagram's length rejects trailing bytes as well as a cut-off
  // frame.
  bool header =
      datagram.size() <= DoIPMaxDatagram &&
      DecodeDoIPFrame(datagram, DoIPMaxDatagram - DoIPHeaderSize, frame) == FrameStatus::Complete &&
      frame.Size == datagram.size() &&
      (frame.Header.Version == 0x02 || frame.Header.Version == 0x03 ||
       frame.Header.Version == DoIPVersionAny) &&
      frame.Header.PayloadType == DoIPVehicleAnnouncement;
  // A vehicle states its real protocol version, never "any".
  if (!header || frame.Header.Version == DoIPVersionAny ||
      (datagram.size() != AnnouncementSize && datagram.size() != AnnouncementWithSyncSize)) {
    return core::Error(std::string(ErrInvalidDoIPAnnouncement));
  }

  DoIPIdentity d;
  d.Version = frame.Header.Version;
  d.LogicalAddress = static_cast<std::uint16_t>(datagram[LogicalAddressOffset] << 8 |
                                                datagram[LogicalAddressOffset + 1]);
  d.EID = upperHex(datagram.subspan(EIDOffset, IDSize));
  d.GID = upperHex(datagram.subspan(GIDOffset, IDSize));
  d.FurtherAction = datagram[FurtherActionOffset];
  // A 40-byte announcement ends at offset 39, so the sync status can be read only from the longer
  // form.
  if (datagram.size() == AnnouncementWithSyncSize) d.SyncStatus = datagram[SyncStatusOffset];

  // The gateway and interface fields are not set here, because the datagram does not carry them;
  // ProbeCollector::add fills them in.
  Identity id;
  id.VIN.assign(reinterpret_cast<const char*>(datagram.data() + VINOffset), VINSize);
  id.Protocol = ProtocolDoIP;
  id.DoIP = std::move(d);
  if (!ValidVIN(id.VIN) || !validProtocol(id)) {
    return core::Error(std::string(ErrInvalidDoIPIdentity));
  }
  return id;
}

}  // namespace enet
