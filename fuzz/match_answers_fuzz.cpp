// Relay answers of relay selection of any shape, through the strict decoder
// into each answer record: refused or accepted without crashing, and what is
// accepted reads back to itself from its own encoding (what the relay sends
// and what the agent posts use the same records).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "session/relays.h"
#include "session/state.h"

namespace {

template <class Record>
void roundTrip(std::string_view text) {
  Record decoded;
  if (!core::json::strictJSON(text, decoded)) return;
  auto encoded = core::json::encode(decoded);
  if (!encoded) __builtin_trap();  // decoded numbers are always finite
  // Escaping can make the text longer than an answer may be.
  if (encoded->size() > core::json::MaxDocumentBytes) return;
  Record again;
  if (!core::json::strictJSON(*encoded, again) || !(again == decoded)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<session::matchStatus>(text);
  roundTrip<session::Credentials>(text);
  roundTrip<session::acknowledgement>(text);
  roundTrip<session::healthAnswer>(text);
  roundTrip<session::scoresBody>(text);
  return 0;
}
