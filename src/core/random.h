// The secure random source (OpenSSL's CSPRNG) for tokens, pairing codes and
// reconnect jitter. A failing source is an error: callers never fall back to
// weaker randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

namespace core {

// Fills `out` with random bytes.
Status RandomBytes(std::span<std::uint8_t> out);

// `bytes` random bytes as lower-case hex (2 * bytes characters).
Result<std::string> RandomHex(std::size_t bytes);

// One random byte, e.g. for jitter.
Result<std::uint8_t> RandomByte();

}  // namespace core
