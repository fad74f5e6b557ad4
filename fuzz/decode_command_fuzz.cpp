// Fuzzes the command-line decoder: no input may crash it, and a command it
// accepts must encode and decode back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "session/command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto [cmd, st] = session::DecodeCommand(line);
  // The shape check and the one-pass strict parse must agree.
  if (line.size() <= core::json::MaxDocumentBytes &&
      core::json::ValidateJSON(line).ok() != core::json::parseStrict(line).ok()) {
    std::abort();
  }
  if (!st) return 0;
  // Escaping may make the text longer than a command line may be, so it is
  // read back without the line's size limit.
  auto text = core::json::encode(cmd);
  if (!text) std::abort();
  auto doc = core::json::parseStrict(*text);
  session::Command again;
  if (!doc || !core::json::decodeRecord(*doc, again, true)) std::abort();
  if (again.ID != cmd.ID || again.Type != cmd.Type || again.Code != cmd.Code) std::abort();
  return 0;
}
