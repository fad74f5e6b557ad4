// The relay link: the session's websocket to the relay, held for the life of
// the session. Its constants and outcome live here; the loop itself is part
// of the Agent (link.cpp), because it publishes through the agent's state.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "session/websocket.h"

namespace session {

// Timing of the relay link; production always uses the defaults.
struct LinkTimings {
  std::chrono::milliseconds firstRead{7000};       // read deadline after connecting
  std::chrono::milliseconds readIdle{25000};       // read deadline after each message or ping
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds probeTick{100};        // how often unanswered probes are looked at
  std::chrono::milliseconds probeTimeout{3000};    // a probe unanswered this long is lost
  std::chrono::milliseconds latencyExpiry{6000};   // latency shown without LATENCY or NETWORK_QUALITY
  std::chrono::milliseconds reconnectBase{500};    // doubled per attempt, up to 2^4 times
  std::chrono::milliseconds connectionAgeReset{10000};  // a connection older than this resets attempts
  std::chrono::milliseconds vehicleStale{8000};    // HOST: a vehicle not announced for longer is dropped
  std::chrono::milliseconds discoveryPause{3000};  // CLIENT: between the hand-over of a scan and the next
  std::chrono::milliseconds telemetryStale{3000};  // HOST: live values not refreshed for longer turn STALE
  WebSocketSettings websocket;
};

inline constexpr int MaxReconnectDoublings = 4;
// A round trip at or above this is reported as lost.
inline constexpr double MaxReportableRTTMs = 3000;
// Random bytes in a latency probe id (written as twice as many hex characters).
inline constexpr std::size_t ProbeIDBytes = 16;

// Final outcomes of the link, published as status "ERROR".
inline constexpr std::string_view ErrInvalidAuthResponse = "Invalid relay authentication response";
inline constexpr std::string_view ErrRelayRejectedRequest = "Relay rejected the request";
inline constexpr std::string_view ErrInvalidLatencyProbe = "Invalid latency probe";
inline constexpr std::string_view ErrUnexpectedLatencyResponse = "Unexpected latency response";
inline constexpr std::string_view ErrInvalidNetworkQuality = "Invalid network quality";
inline constexpr std::string_view ErrUnauthenticatedBinary = "Unauthenticated binary stream";
inline constexpr std::string_view ErrInvalidVehicleIdentity = "Invalid vehicle identity";
inline constexpr std::string_view ErrInvalidDiscoveryStatus = "Invalid discovery status";
inline constexpr std::string_view ErrInvalidDiagnosticControl = "Invalid diagnostic control";
inline constexpr std::string_view ErrInvalidDiagnosticFrame = "Invalid diagnostic frame";
inline constexpr std::string_view ErrInvalidTelemetrySnapshot = "Invalid telemetry snapshot";
// Ends a connection (not the session).
inline constexpr std::string_view ErrOversizedControl = "oversized control";
// An exception reached the root of the session task or of the link's reader:
// the session ends in status "ERROR" with one of these.
inline constexpr std::string_view ErrSessionTaskFailed = "session task failed";
inline constexpr std::string_view ErrRelayReaderFailed = "relay reader failed";

// Test-only points in the relay link where a test may throw, to see that the
// link's tasks end cleanly whatever happens in them. Production sets none.
struct LinkFaults {
  std::function<void(std::string_view type)> beforeMessage;  // linkLoop, before it handles a relay message
  std::function<void()> afterRead;                           // readLoop, after each message it has read
};

// How one connection ended: final outcomes end the session (with an error:
// status "ERROR"; without: the loop has published "ENDED" itself); others
// lead to a reconnect.
struct LinkOutcome {
  bool final = false;
  std::optional<core::Error> error;

  static LinkOutcome reconnect(core::Error e) { return {false, std::move(e)}; }
  static LinkOutcome fatal(std::string_view message) { return {true, core::Error(std::string(message))}; }
  static LinkOutcome finished() { return {true, std::nullopt}; }
};

// The wait before reconnect attempt `attempts` (0-based): base x 2^min(attempts, 4)
// plus `jitterMs` (one random byte).
std::chrono::milliseconds reconnectDelay(std::chrono::milliseconds base, int attempts, std::uint8_t jitterMs);

}  // namespace session
