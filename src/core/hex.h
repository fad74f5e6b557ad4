// Hexadecimal text of bytes: lower-case out (random tokens, digests), either
// letter case in (expected values written in data files).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

std::string HexEncode(std::span<const std::uint8_t> bytes);
// The bytes of `text` (pairs of hexadecimal digits, either case, nothing else);
// nothing for an odd length or any other character.
std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text);

}  // namespace core
