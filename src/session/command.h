// One control-channel command and its strict decoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/error.h"
#include "core/json.h"

namespace session {

// The command vocabulary.
namespace command {
inline constexpr std::string_view CreateSession = "CREATE_SESSION";
inline constexpr std::string_view JoinSession = "JOIN_SESSION";
inline constexpr std::string_view EndSession = "END_SESSION";
inline constexpr std::string_view RetryDiscovery = "RETRY_DISCOVERY";
inline constexpr std::string_view StartHelperPairing = "START_HELPER_PAIRING";
inline constexpr std::string_view PairHelper = "PAIR_HELPER";
inline constexpr std::string_view UnpairHelper = "UNPAIR_HELPER";
}  // namespace command

inline constexpr std::size_t MaxCommandIDBytes = 64;
inline constexpr std::string_view ErrInvalidCommand = "invalid command";
inline constexpr std::string_view ErrUnexpectedSessionCode = "unexpected session code";

struct Command {
  std::string ID;
  std::string Type;
  std::string Code;  // only on JOIN_SESSION and PAIR_HELPER

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("id", &Command::ID),
        field("type", &Command::Type),
        field("code", &Command::Code, Omit::Empty),
    };
  }
};

// Decodes one command line. The command comes back also on error, filled as
// far as decoding got, so the caller can echo its id.
std::pair<Command, core::Status> DecodeCommand(std::string_view line);

}  // namespace session
