// Relay catalog texts of any shape: DecodeCatalog must refuse or accept
// without crashing, and what it accepts must be a catalog the agent can
// trust: 2 to 8 entries sorted by unique id, each a normalized origin that
// decodes again to itself, with a fleet hash of 64 hex digits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "session/relays.h"
#include "session/validation.h"

namespace {

void check(std::string_view text, bool allowLocalHTTP) {
  auto relays = session::DecodeCatalog(text, allowLocalHTTP);
  if (!relays) return;
  if (text.empty()) {
    if (!relays->empty()) __builtin_trap();
    return;
  }
  if (relays->size() < session::MinCatalogEntries || relays->size() > session::MaxCatalogEntries) __builtin_trap();
  for (std::size_t i = 0; i < relays->size(); ++i) {
    const session::RelayCandidate& r = (*relays)[i];
    if (!session::validRelayID(r.ID) || !session::validRelayName(r.Name)) __builtin_trap();
    if (i > 0 && !((*relays)[i - 1].ID < r.ID)) __builtin_trap();
    if (r.URL != r.origin.Origin() || r.URL.size() > session::MaxCatalogURLBytes) __builtin_trap();
    auto again = session::ValidateRelay(r.URL, allowLocalHTTP);
    if (!again || session::NormalizeOrigin(*again).Origin() != r.URL) __builtin_trap();
    if (!allowLocalHTTP && r.origin.Scheme != "https") __builtin_trap();
  }
  const std::string hash = session::FleetHash(*relays);
  if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, false);
  check(text, true);
  return 0;
}
