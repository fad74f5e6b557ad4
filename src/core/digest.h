// SHA-256 digests written as text.
#pragma once

#include <string>
#include <string_view>

namespace core {

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);

}  // namespace core
