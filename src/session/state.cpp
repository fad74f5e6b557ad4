/*
 * Edits the session's public state in place, one operation per lifecycle step, and encodes it as a
 * STATE event. The operations that end, fail or interrupt a session, or lose its peer, share two
 * helpers that drop latency and vehicle data, so old measurements don't outlive the connection
 * they came from. Format checks for session codes and relay tokens follow.
 */
#include "session/state.h"

#include <utility>

namespace session {

bool activeStatus(std::string_view s) {
  return s == status::Connecting || s == status::Waiting || s == status::Connected ||
         s == status::Reconnecting;
}

State initialState(std::string_view role) {
  State s;
  s.Role = role;
  return s;
}

std::string EncodeStateEvent(const State& s) {
  core::json::Writer w(2048);
  w.beginObject();
  w.key("state");
  core::json::encodeRecord(w, s);
  w.key("type");
  w.string("STATE");
  w.endObject();
  if (w.failed()) return {};
  return std::move(w.text());
}

// RTT, Quality and MeasuredAt go together: ValidPublicState rejects a state that has only some of
// them.
void clearLatency(State& s) {
  s.Network.reset();
  s.RTT.reset();
  s.Quality.reset();
  s.MeasuredAt.reset();
}

void clearVehicle(State& s) {
  s.Telemetry = telemetry::Empty(telemetry::status::Idle);
  s.Vehicle.reset();
  s.DiscoveryStatus = discovery::Disconnected;
  s.DiscoveryHint.clear();
  s.BridgeStatus = bridge::Inactive;
}

void markEnded(State& s, std::string_view reason) {
  s.Status = status::Ended;
  s.RelaySelection.clear();
  s.PeerConnected = false;
  s.LastDisconnect = reason;
  clearLatency(s);
  clearVehicle(s);
}

void markFailed(State& s, std::string_view message) {
  s.Status = status::Error;
  s.RelaySelection.clear();
  s.Error = message;
  s.PeerConnected = false;
  clearLatency(s);
  clearVehicle(s);
}

void markReconnecting(State& s) {
  s.Status = status::Reconnecting;
  s.PeerConnected = false;
  s.LastDisconnect = disconnect::ConnectionLost;
  clearLatency(s);
  clearVehicle(s);
}

void markPeer(State& s, bool connected) {
  if (connected) {
    s.PeerConnected = true;
    s.Status = status::Connected;
    return;
  }
  // Losing the peer returns to Waiting and leaves LastDisconnect as it was, unlike
  // markReconnecting.
  s.PeerConnected = false;
  s.Status = status::Waiting;
  clearLatency(s);
  clearVehicle(s);
}

void markAuthenticated(State& s) {
  s.Status = status::Waiting;
  s.Error.clear();
}

void resetForSession(State& s) {
  // Of the old state only the role survives; it is copied into the new one before s is
  // overwritten.
  State fresh = initialState(s.Role);
  fresh.Status = status::Connecting;
  s = std::move(fresh);
}

// The token is not copied, since State is encoded whole for the parent process.
void markGranted(State& s, const Credentials& c, std::int64_t nowMs) {
  s.Code = c.Code;
  s.ExpiresAt = c.ExpiresAt;
  s.StartedAt = nowMs;
}

}  // namespace session

namespace session {

bool ValidSessionCode(std::string_view code) {
  constexpr std::string_view prefix = "VANT-";
  // The length must be 5 + 6 = 11: VANT-AB2C3D passes, while VANT-AB1C3D fails in the loop on the
  // 1.
  if (code.size() != prefix.size() + 6 || code.substr(0, prefix.size()) != prefix) return false;
  for (char c : code.substr(prefix.size())) {
    bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'O';
    bool digit = c >= '2' && c <= '9';
    if (!letter && !digit) return false;
  }
  return true;
}

bool validToken(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace session
