// Secure random source (see random.h).
#include "core/random.h"

#include <algorithm>
#include <climits>
#include <vector>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "core/hex.h"

namespace core {

// An empty span succeeds without touching the generator. On failure, earlier chunks may already be
// filled, so the buffer must not be used.
Status RandomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length.
  while (!out.empty()) {
    // Capping keeps the cast below from overflowing: 3221225472 bytes go as 2147483647, then
    // 1073741825.
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      char reason[256] = "unknown error";
      if (unsigned long code = ERR_get_error(); code != 0) {
        ERR_error_string_n(code, reason, sizeof reason);
      }
      // ERR_get_error removed just the oldest entry; leftovers would mislead later OpenSSL error
      // checks on this thread.
      ERR_clear_error();
      return Error(std::string("secure random source failed: ") + reason);
    }
    out = out.subspan(n);
  }
  return Status();
}

Result<std::string> RandomHex(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  if (auto st = RandomBytes(buf); !st) return st.error();
  return HexEncode(buf);
}

Result<std::uint8_t> RandomByte() {
  std::uint8_t b = 0;
  // Views the local byte as a one-element span, so RandomBytes writes straight into it.
  if (auto st = RandomBytes(std::span(&b, 1)); !st) return st.error();
  return b;
}

}  // namespace core
