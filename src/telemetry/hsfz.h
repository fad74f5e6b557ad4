// The ignition (terminal 15) state of an HSFZ gateway: one six-byte request
// on TCP port 6811, one seven-byte answer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"
#include "core/scope.h"
#include "telemetry/provider.h"

namespace telemetry {

inline constexpr std::uint16_t Terminal15Port = 6811;
inline constexpr std::uint16_t Terminal15Control = 0x0010;  // the HSFZ control word, both ways
inline constexpr std::chrono::milliseconds Terminal15Timeout{1000};  // connect, and the whole exchange
inline constexpr std::array<std::uint8_t, 6> Terminal15Request{0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
inline constexpr std::size_t Terminal15AnswerSize = 7;

inline constexpr std::string_view ErrNoQualifiedProvider = "no qualified telemetry provider for protocol";
inline constexpr std::string_view ErrInvalidTerminal15 = "invalid terminal-15 response";
inline constexpr std::string_view ErrUnknownTerminal15 = "unknown terminal-15 state";

// The ignition ("ON" or "OFF") of a terminal-15 answer: payload length 1,
// control word 0x0010, then a status byte whose bits 0x0C give the state.
core::Result<std::string_view> ParseTerminal15(std::span<const std::uint8_t> answer);

// The request and answer on a connected socket, bounded by `ctx` and one
// second; the caller closes the socket.
boost::asio::awaitable<core::Result<std::string_view>> readTerminal15(std::shared_ptr<core::Scope> ctx,
                                                                      boost::asio::ip::tcp::socket& socket);

// Reads the ignition of HSFZ vehicles; engine state "UNKNOWN" and nothing else.
class HSFZProvider final : public BMWTelemetryProvider {
 public:
  boost::asio::awaitable<Reading> Read(std::shared_ptr<core::Scope> ctx, const enet::Identity& vehicle) override;
};

}  // namespace telemetry
