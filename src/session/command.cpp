/*
 * Decodes a command line in stages, size, strict parse, fields, then ID and code rules, and the
 * first failure ends it.
 */
#include "session/command.h"

namespace session {

std::pair<Command, core::Status> DecodeCommand(std::string_view line) {
  Command cmd;
  auto invalid = [] { return core::Status(core::Error(std::string(ErrInvalidCommand))); };
  // The size check comes before any parsing.
  if (line.size() > core::json::MaxDocumentBytes) return {std::move(cmd), invalid()};

  // Parsing uses this stack buffer first, then the heap; both must outlive doc, hence the order.
  unsigned char buffer[2048];
  boost::json::monotonic_resource mr(buffer, sizeof(buffer));
  auto doc = core::json::parseStrict(line, &mr);
  if (!doc) return {std::move(cmd), invalid()};
  if (!core::json::decodeRecord(*doc, cmd, true)) return {std::move(cmd), invalid()};

  if (cmd.ID.empty() || cmd.ID.size() > MaxCommandIDBytes) return {std::move(cmd), invalid()};
  // Only a stray code fails here: JOIN_SESSION with an empty one passes this check.
  if (!cmd.Code.empty() && cmd.Type != command::JoinSession && cmd.Type != command::PairHelper) {
    return {std::move(cmd), core::Status(core::Error(std::string(ErrUnexpectedSessionCode)))};
  }
  return {std::move(cmd), core::Status()};
}

}  // namespace session
