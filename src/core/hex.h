// Lower-case hexadecimal text of bytes, as used by random tokens and digests.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace core {

std::string HexEncode(std::span<const std::uint8_t> bytes);

}  // namespace core
