// Base64 with the URL-safe alphabet and no padding: the form of pairing codes
// and of the certificate inside them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

std::string Base64URLEncode(std::span<const std::uint8_t> bytes);
std::string Base64URLEncode(std::string_view bytes);

// The bytes of `text`; nothing for a character outside the URL-safe alphabet
// (padding, '+', '/', white space included), a length that no encoding has,
// or bits after the last byte that are not zero (a text the encoder never
// writes).
std::optional<std::vector<std::uint8_t>> Base64URLDecode(std::string_view text);

}  // namespace core
