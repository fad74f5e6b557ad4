// Pairing codes of any content, read by the helper's parser at a fixed time
// with every address permitted: the input as a code of its own, and the input
// as the invitation JSON inside a well-formed code, so that the strict
// decoder and the checks after it are reached. Whatever the parser accepts
// must hold to the invitation's rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/x509v3.h>

#include "bridgecontrol/pairing.h"
#include "core/base64.h"
#include "core/hex.h"

namespace {

namespace bc = bridgecontrol;

// 2026-01-01 00:00:00 UTC; the seeds' invitations and certificates are
// valid at this time.
constexpr std::int64_t nowMs = 1767225600000;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void parse(std::string_view code) {
  const bc::Permit any = [](const boost::asio::ip::address&) { return true; };
  auto parsed = bc::parseInvitation(code, any, nowMs);
  if (!parsed) {
    check(parsed.error().message() == bc::ErrHelperUnavailable);
    return;
  }
  const bc::Invitation& inv = parsed->invitation;
  check(code.size() >= bc::MinPairingCodeChars && code.size() <= bc::MaxPairingCodeChars);
  check(code.starts_with(bc::PairingCodePrefix));
  check(inv.Version == bc::InvitationVersion);
  check(!inv.Endpoints.empty() && inv.Endpoints.size() <= bc::MaxOfferAddresses);
  check(inv.ExpiresAt > nowMs && inv.ExpiresAt <= nowMs + 125'000);
  auto token = core::HexDecode(inv.Token);
  check(token && token->size() == bc::TokenBytes);
  check(parsed->certificate != nullptr);
  check((X509_get_extension_flags(parsed->certificate.get()) & EXFLAG_CA) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  parse(input);
  parse(std::string(bc::PairingCodePrefix) + core::Base64URLEncode(input));
  return 0;
}
