// Checks of text and state that arrive from outside: vocabulary membership,
// the relay id and name patterns, and the whole public state of a paired
// helper.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

#include "session/state.h"

namespace session {

// True when `text` equals one of `list` byte for byte.
bool oneOf(std::string_view text, std::span<const std::string_view> list);
bool oneOf(std::string_view text, std::initializer_list<std::string_view> list);

// True for a discovery loss reason: SEARCHING, NOT_FOUND, MULTIPLE, ERROR,
// STALE, DISCONNECTED, NO_INTERFACE or TOO_MANY_INTERFACES.
bool validLoss(std::string_view reason);

// Patterns of a relay's id and display name. Each is matched by a hand-written
// check that implements exactly the expression (the tests hold them against it).
namespace pattern {
inline constexpr std::string_view RelayID = "^[a-z0-9][a-z0-9-]{0,31}$";
inline constexpr std::string_view RelayName = "^[A-Za-z0-9][A-Za-z0-9 ._-]{0,47}$";
}  // namespace pattern

bool validRelayID(std::string_view id);
bool validRelayName(std::string_view name);

// Longest `error` text a public state may carry.
inline constexpr std::size_t MaxStateErrorBytes = 200;

// True when a public state from outside holds together: a valid network
// snapshot or none; relay id and name empty or of their patterns; every
// vocabulary member one of its values; a session code or none; a valid vehicle
// or none; rttMs, quality and measuredAt together, with a valid rttMs and its
// label; a short one-line error. Role, helper members, telemetry, stream
// counters, peerConnected and the times are not checked here.
bool ValidPublicState(const State& s);

}  // namespace session
