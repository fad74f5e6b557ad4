/*
 * Checks identity records and turns an HSFZ identification datagram into one. ParseIdentification
 * hands the datagram to the frame decoder, matchHSFZAnswer splits the payload text into VIN and
 * MAC views, and the value validators judge these before the Identity takes them. Its result does
 * not pass ValidIdentity yet, because the empty gateway and interface members fail until a caller
 * fills them in. The pattern checks test only the shape of a text; ValidVIN and validMAC build on
 * them and add rules about the value.
 */
#include "enet/identity.h"

#include <algorithm>
#include <array>

#include "enet/vehicle_transport.h"

namespace enet {

namespace {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isUpperHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); }
constexpr bool isAnyHex(char c) { return isUpperHex(c) || (c >= 'a' && c <= 'f'); }

// [A-HJ-NPR-Z0-9]
constexpr bool isVINChar(char c) {
  return isDigit(c) || (c >= 'A' && c <= 'H') || (c >= 'J' && c <= 'N') || c == 'P' ||
         (c >= 'R' && c <= 'Z');
}

// An empty text passes, so the length has to be checked or fixed by the caller.
template <class Pred>
bool all(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

// Expects a character that isAnyHex accepts; anything else gives a meaningless number, not an
// error.
constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

constexpr std::size_t VINLength = 17;
constexpr std::size_t HexIDLength = 12;
constexpr std::size_t MACTextLength = 17;  // six pairs and five colons
constexpr std::size_t MaxNameCodePoints = 128;

// Length of the well-formed UTF-8 sequence at s[i] with its code point in
// `cp`, or 0 when the bytes there are not one (overlong forms, surrogates,
// values above U+10FFFF and truncated sequences are not).
std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t& cp) {
  // Positions past the end read as 0, which is no continuation byte, so a sequence cut off by the
  // end of the text fails the checks below without a length test of its own.
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  unsigned b0 = at(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // C0 and C1 are left out because they could only encode values below 0x80, which have a one-byte
  // form. Example: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(at(1))) return 0;
    cp = ((b0 & 0x1F) << 6) | (at(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned b1 = at(1);
    // After E0, a second byte below A0 would be an overlong form of a value under 0x800; after ED,
    // one above 9F would land in the surrogates from D800.
    bool ok1 = b0 == 0xE0   ? (b1 >= 0xA0 && b1 <= 0xBF)
               : b0 == 0xED ? (b1 >= 0x80 && b1 <= 0x9F)
                            : cont(b1);
    if (!ok1 || !cont(at(2))) return 0;
    cp = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (at(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned b1 = at(1);
    // After F0, a second byte below 90 would encode a value under 0x10000; after F4, one above 8F
    // would go past 0x10FFFF.
    bool ok1 = b0 == 0xF0   ? (b1 >= 0x90 && b1 <= 0xBF)
               : b0 == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F)
                            : cont(b1);
    if (!ok1 || !cont(at(2)) || !cont(at(3))) return 0;
    cp = ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    return 4;
  }
  return 0;
}

// One decimal octet of a canonical dotted-decimal address: 1 to 3 digits, no
// leading zero unless the octet is "0", at most 255.
bool parseOctet(std::string_view s, unsigned& out) {
  // Three digits at most also keep v at 999 or less, so the sum cannot overflow before the range
  // test.
  if (s.empty() || s.size() > 3 || !all(s, isDigit)) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v > 255) return false;
  out = v;
  return true;
}

// Logical addresses of a DoIP entity: 0x0001-0x0DFF and 0x1000-0x7FFF.
constexpr bool validLogicalAddress(std::uint16_t a) {
  return (a >= 0x0001 && a <= 0x0DFF) || (a >= 0x1000 && a <= 0x7FFF);
}

constexpr std::uint8_t DoIPSyncComplete = 0x00;
constexpr std::uint8_t DoIPSyncIncomplete = 0x10;
constexpr std::uint8_t DoIPFurtherActionNone = 0x00;
constexpr std::uint8_t DoIPFurtherActionFirstOEM = 0x10;

// HSFZ discovery datagrams: the header and at most 250 payload bytes.
constexpr std::size_t HSFZMaxDatagram = 256;

}  // namespace

namespace pattern {

bool matchVIN(std::string_view text) { return text.size() == VINLength && all(text, isVINChar); }

bool matchMAC(std::string_view text) {
  if (text.size() != MACTextLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The colons sit at positions 2, 5, 8, 11 and 14.
    bool ok = i % 3 == 2 ? text[i] == ':' : isUpperHex(text[i]);
    if (!ok) return false;
  }
  return true;
}

bool matchHexID(std::string_view text) {
  return text.size() == HexIDLength && all(text, isUpperHex);
}

std::optional<HSFZAnswerGroups> matchHSFZAnswer(std::string_view text) {
  constexpr std::string_view Prefix = "DIAGADR";
  constexpr std::string_view MACTag = "BMWMAC";
  constexpr std::string_view VINTag = "BMWVIN";
  constexpr std::size_t Short = Prefix.size() + 2 + VINTag.size() + VINLength;  // 32
  constexpr std::size_t Long = Short + MACTag.size() + HexIDLength;             // 50

  // The optional group fixes the length, so the length decides the branch.
  if (text.size() != Short && text.size() != Long) return std::nullopt;
  // The text is known to be 32 or 50 characters here, so every substr below stays inside it.
  if (!text.starts_with(Prefix) || !all(text.substr(Prefix.size(), 2), isAnyHex)) {
    return std::nullopt;
  }
  std::size_t pos = Prefix.size() + 2;
  HSFZAnswerGroups groups;
  if (text.size() == Long) {
    if (text.substr(pos, MACTag.size()) != MACTag) return std::nullopt;
    pos += MACTag.size();
    groups.MAC = text.substr(pos, HexIDLength);
    if (!all(groups.MAC, isAnyHex)) return std::nullopt;
    pos += HexIDLength;
  }
  if (text.substr(pos, VINTag.size()) != VINTag) return std::nullopt;
  pos += VINTag.size();
  // Takes the rest of the text, which the length check has already fixed at 17 characters.
  groups.VIN = text.substr(pos);
  if (!matchVIN(groups.VIN)) return std::nullopt;
  return groups;
}

}  // namespace pattern

bool ValidVIN(std::string_view vin) {
  if (!pattern::matchVIN(vin)) return false;
  // Finding no character that differs from the first means one character repeated throughout.
  // Reading vin[0] relies on matchVIN having established the length.
  return vin.find_first_not_of(vin[0]) != std::string_view::npos;
}

bool ValidIPv4(std::string_view text) {
  std::array<unsigned, 4> octets{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    // The last octet runs to the end of the text, so "1.2.3.4.5" reaches parseOctet as "4.5" and
    // fails on the dot; "1.2.3." fails there on an empty octet.
    std::size_t end = i + 1 < octets.size() ? text.find('.', start) : text.size();
    if (end == std::string_view::npos) return false;
    if (!parseOctet(text.substr(start, end - start), octets[i])) return false;
    start = end + 1;
  }
  unsigned first = octets[0];
  bool broadcast = std::all_of(octets.begin(), octets.end(), [](unsigned o) { return o == 255; });
  // First octet 0 covers 0.0.0.0; 224-239 is multicast.
  return first != 0 && first != 127 && !(first >= 224 && first <= 239) && !broadcast;
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    std::size_t n = decodeUTF8(name, i, cp);
    // A length of 0 has to end the loop here, since i would not advance.
    if (n == 0 || cp < 32 || cp == 127) return false;
    // Counts code points, not bytes: 128 three-byte characters (384 bytes) still pass.
    if (++count > MaxNameCodePoints) return false;
    i += n;
  }
  return true;
}

bool validMAC(std::string_view mac) {
  if (!pattern::matchMAC(mac)) return false;
  // mac[1] is the low digit of the first octet, so "01" has the group bit set and "02" does not.
  bool group = (hexValue(mac[1]) & 1) != 0;  // lowest bit of the first octet
  return !group && mac != "00:00:00:00:00:00";
}

bool validProtocol(const Identity& identity) {
  if (identity.Protocol == ProtocolHSFZ) return !identity.DoIP.has_value();
  // Past this line the DoIP details are present, which the dereference below needs.
  if (identity.Protocol != ProtocolDoIP || !identity.DoIP) return false;
  const DoIPIdentity& d = *identity.DoIP;
  bool version = d.Version == 2 || d.Version == 3;
  bool further =
      d.FurtherAction == DoIPFurtherActionNone || d.FurtherAction >= DoIPFurtherActionFirstOEM;
  bool sync =
      !d.SyncStatus || *d.SyncStatus == DoIPSyncComplete || *d.SyncStatus == DoIPSyncIncomplete;
  return version && validLogicalAddress(d.LogicalAddress) && pattern::matchHexID(d.EID) &&
         pattern::matchHexID(d.GID) && further && sync;
}

bool ValidIdentity(const Identity& id) {
  // Platform and MAC may be empty; an empty VIN, address or interface name makes the record
  // invalid.
  bool platform = id.Platform.empty() || id.Platform == "F" || id.Platform == "G";
  return validProtocol(id) && platform && ValidVIN(id.VIN) && ValidIPv4(id.GatewayIP) &&
         ValidIPv4(id.InterfaceAddress) && id.GatewayIP != id.InterfaceAddress &&
         ValidName(id.InterfaceName) && (id.MAC.empty() || validMAC(id.MAC));
}

bool ValidIdentity(const std::optional<Identity>& identity) {
  return identity.has_value() && ValidIdentity(*identity);
}

core::Result<Identity> ParseIdentification(std::span<const std::uint8_t> datagram) {
  HSFZFrame frame;
  // The datagram must be exactly one frame. Bytes after the frame make frame.Size differ, and an
  // incomplete frame is an error, not a reason to wait for more.
  if (datagram.size() > HSFZMaxDatagram ||
      DecodeHSFZFrame(datagram, HSFZMaxDatagram - HSFZHeaderSize, frame) != FrameStatus::Complete ||
      frame.Size != datagram.size() || frame.Control != HSFZControlIdentification) {
    return core::Error(std::string(ErrInvalidHSFZFrame));
  }
  std::string_view payload(reinterpret_cast<const char*>(frame.Payload.data()),
                           frame.Payload.size());
  std::optional<pattern::HSFZAnswerGroups> groups = pattern::matchHSFZAnswer(payload);
  if (!groups || !ValidVIN(groups->VIN)) return core::Error(std::string(ErrInvalidHSFZIdentity));

  Identity id;
  // The groups are views into the payload; the assignment copies the text, so the identity does
  // not depend on the datagram afterwards.
  id.VIN = groups->VIN;
  id.Protocol = ProtocolHSFZ;
  if (!groups->MAC.empty()) {
    std::string mac;
    mac.reserve(MACTextLength);
    // The answer has twelve bare digits in either case, while validMAC accepts only the stored
    // form, so the conversion comes first: 001a37bf0c2d becomes 00:1A:37:BF:0C:2D.
    for (std::size_t i = 0; i < groups->MAC.size(); ++i) {
      if (i > 0 && i % 2 == 0) mac.push_back(':');
      char c = groups->MAC[i];
      mac.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    // A MAC that is present but invalid fails the whole answer; an absent one just leaves id.MAC
    // empty.
    if (!validMAC(mac)) return core::Error(std::string(ErrInvalidGatewayMAC));
    id.MAC = std::move(mac);
  }
  return id;
}

}  // namespace enet
