/*
 * Decides whether text and a whole public state keep to the allowed words, patterns and lengths.
 * The word checks go through one linear search over a list, and the relay checks test the first
 * character apart from the rest. ValidPublicState combines these with checks of the network,
 * vehicle, session code and RTT, and stops at the first failure.
 */
#include "session/validation.h"

#include <algorithm>

#include "enet/identity.h"
#include "session/network.h"
#include "session/vocabulary.h"

namespace session {

namespace {

constexpr bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
constexpr bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

constexpr std::size_t MaxRelayIDLength = 32;
constexpr std::size_t MaxRelayNameLength = 48;

}  // namespace

bool oneOf(std::string_view text, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool oneOf(std::string_view text, std::initializer_list<std::string_view> list) {
  return oneOf(text, std::span<const std::string_view>(list.begin(), list.size()));
}

bool validLoss(std::string_view reason) { return oneOf(reason, vocabulary::DiscoveryLoss); }

bool validRelayID(std::string_view id) {
  // The empty test must precede id[0]. A one-character id such as "a" passes, as all_of is true
  // for an empty range.
  if (id.empty() || id.size() > MaxRelayIDLength || !isLowerAlnum(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return isLowerAlnum(c) || c == '-'; });
}

bool validRelayName(std::string_view name) {
  if (name.empty() || name.size() > MaxRelayNameLength || !isAlnum(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) {
    return isAlnum(c) || c == ' ' || c == '.' || c == '_' || c == '-';
  });
}

bool ValidPublicState(const State& s) {
  if (!validNetwork(s.Network)) return false;
  // Empty means no relay here, though validRelayID itself rejects empty text.
  if (!s.RelayID.empty() && !validRelayID(s.RelayID)) return false;
  if (!s.RelayName.empty() && !validRelayName(s.RelayName)) return false;
  if (!oneOf(s.RelaySelection, vocabulary::RelaySelection) ||
      !oneOf(s.Status, vocabulary::Status) || !oneOf(s.BridgeStatus, vocabulary::BridgeStatus) ||
      !oneOf(s.DiscoveryStatus, vocabulary::DiscoveryStatus) ||
      !oneOf(s.DiscoveryHint, vocabulary::DiscoveryHint)) {
    return false;
  }
  if (!s.Code.empty() && !ValidSessionCode(s.Code)) return false;
  if (s.Vehicle && !enet::ValidIdentity(*s.Vehicle)) return false;
  if (s.RTT && !validRTT(*s.RTT)) return false;
  bool latency = s.RTT.has_value();
  // All three are present or all absent; the next check relies on this when it dereferences RTT
  // because Quality is set.
  if (s.Quality.has_value() != latency || s.MeasuredAt.has_value() != latency) return false;
  if (s.Quality && *s.Quality != Quality(*s.RTT)) return false;
  // The explicit length 3 keeps the NUL in the set; without it the view would end before that
  // character.
  if (s.Error.size() > MaxStateErrorBytes ||
      s.Error.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return false;
  }
  return oneOf(s.LastDisconnect, vocabulary::LastDisconnect) &&
         oneOf(s.Stats.LastReason, vocabulary::StreamDisconnectReason);
}

}  // namespace session
