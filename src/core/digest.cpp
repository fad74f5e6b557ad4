#include "core/digest.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/hex.h"

namespace core {

std::string SHA256Hex(std::string_view data) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 of bytes in memory cannot fail short of a broken library, which
  // the process cannot work around anyway.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
  return HexEncode(std::span<const std::uint8_t>(digest, length));
}

}  // namespace core
