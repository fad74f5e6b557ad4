/*
 * Converts between integers, frames and hexadecimal text, with multi-byte integers in big-endian
 * order. The put functions append to the caller's vector, so the frame builders write header
 * fields in wire order and then the payload. The get functions do no bounds check: the caller must
 * ensure that two or four bytes exist from `at`.
 */
#include "wire.h"

namespace enetsim::wire {

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  // Widened before shifting, since a byte would otherwise promote to signed int and 0x80 << 24
  // would not fit.
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
         std::uint32_t{b[at + 3]};
}

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

Bytes hsfzFrame(std::uint16_t control, std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(HSFZHeaderBytes + payload.size());
  // The length counts the payload alone, without the control word.
  put32(out, static_cast<std::uint32_t>(payload.size()));
  put16(out, control);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes doipFrame(std::uint8_t version, std::uint16_t type, std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(DoIPHeaderBytes + payload.size());
  out.push_back(version);
  // The version's bitwise inverse: 2 is followed by 0xFD.
  out.push_back(static_cast<std::uint8_t>(~version));
  put16(out, type);
  put32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(Digits[b >> 4]);
    out.push_back(Digits[b & 0x0F]);
  }
  return out;
}

std::optional<Bytes> parseHex(std::string_view text) {
  Bytes out;
  // Holds the pending first digit of a pair, or -1 between pairs. Spaces pass only between pairs:
  // "1A 2B" parses, "1 A" does not.
  int high = -1;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c == ' ' && high < 0) continue;
    else return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  // An odd digit is left over; empty text, however, yields an empty result.
  if (high >= 0) return std::nullopt;
  return out;
}

}  // namespace enetsim::wire
