// Relay control messages: the record every relay text message decodes into,
// the strict decoder with its exact-members rule per type, the encoders of the
// messages the agent sends, and the meaning of the relay's policy closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
#include "core/json.h"
#include "enet/identity.h"
#include "session/state.h"
#include "telemetry/types.h"
#include "transport/wire.h"

namespace session {

// Message types.
namespace msg {
inline constexpr std::string_view Auth = "AUTH";
inline constexpr std::string_view Authenticated = "AUTHENTICATED";
inline constexpr std::string_view PeerStatus = "PEER_STATUS";
inline constexpr std::string_view Error = "ERROR";
inline constexpr std::string_view SessionEnd = "SESSION_END";
inline constexpr std::string_view Ping = "PING";
inline constexpr std::string_view Pong = "PONG";
inline constexpr std::string_view Latency = "LATENCY";
inline constexpr std::string_view LatencyUnavailable = "LATENCY_UNAVAILABLE";
inline constexpr std::string_view LatencyReport = "LATENCY_REPORT";
inline constexpr std::string_view LatencyLost = "LATENCY_LOST";
inline constexpr std::string_view NetworkQuality = "NETWORK_QUALITY";
inline constexpr std::string_view VehicleFound = "VEHICLE_FOUND";
inline constexpr std::string_view VehicleLost = "VEHICLE_LOST";
inline constexpr std::string_view Telemetry = "TELEMETRY";
inline constexpr std::string_view OpenStream = "OPEN_STREAM";
inline constexpr std::string_view StreamOpened = "STREAM_OPENED";
inline constexpr std::string_view StreamFailed = "STREAM_FAILED";
inline constexpr std::string_view CloseStream = "CLOSE_STREAM";
}  // namespace msg

// Protocol version announced in AUTH.
inline constexpr int RelayProtocolVersion = 3;
// Longest relay text message that is decoded at all.
inline constexpr std::size_t MaxControlBytes = 8192;

// JSON member names of relay messages.
namespace member {
inline constexpr std::string_view Network = "network";
inline constexpr std::string_view Telemetry = "telemetry";
inline constexpr std::string_view StreamID = "streamId";
inline constexpr std::string_view VehicleKey = "vehicleKey";
inline constexpr std::string_view Vehicle = "vehicle";
inline constexpr std::string_view Type = "type";
inline constexpr std::string_view ID = "id";
inline constexpr std::string_view Connected = "connected";
inline constexpr std::string_view RTT = "rttMs";
inline constexpr std::string_view Quality = "quality";
inline constexpr std::string_view MeasuredAt = "measuredAt";
inline constexpr std::string_view ExpiresAt = "expiresAt";
inline constexpr std::string_view Reason = "reason";
inline constexpr std::string_view Message = "message";
// Sent in AUTH only.
inline constexpr std::string_view Code = "code";
inline constexpr std::string_view Role = "role";
inline constexpr std::string_view Token = "token";
inline constexpr std::string_view Version = "version";
}  // namespace member

// One relay text message. Which members a message carries depends on its
// type; decodeMessage enforces exactly those.
struct message {
  std::optional<NetworkSnapshot> Network;
  std::optional<telemetry::Snapshot> Telemetry;
  std::uint32_t StreamID = 0;
  std::string VehicleKey;
  std::optional<enet::Identity> Vehicle;
  std::string Type;
  std::string ID;
  bool Connected = false;
  double RTT = 0;
  std::string Quality;
  std::int64_t MeasuredAt = 0;
  std::int64_t ExpiresAt = 0;
  std::string Reason;
  std::string Message;

  bool operator==(const message&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field(member::Network, &message::Network),
        field(member::Telemetry, &message::Telemetry),
        field(member::StreamID, &message::StreamID),
        field(member::VehicleKey, &message::VehicleKey),
        field(member::Vehicle, &message::Vehicle),
        field(member::Type, &message::Type),
        field(member::ID, &message::ID),
        field(member::Connected, &message::Connected),
        field(member::RTT, &message::RTT),
        field(member::Quality, &message::Quality),
        field(member::MeasuredAt, &message::MeasuredAt),
        field(member::ExpiresAt, &message::ExpiresAt),
        field(member::Reason, &message::Reason),
        field(member::Message, &message::Message),
    };
  }
};

inline constexpr std::string_view ErrOversizedMessage = "oversized relay message";
inline constexpr std::string_view ErrNotAnObject = "relay message is not an object";
inline constexpr std::string_view ErrUnknownMessageType = "unknown relay message type";
inline constexpr std::string_view ErrMessageMembers = "relay message members do not match its type";

// Decodes one relay text message (at most MaxControlBytes): the shape check,
// then the record, then the type's exact member list (names in their exact
// letter case, none null, nothing else), then the record again with unknown
// members refused at every level. Types the relay never sends (AUTH,
// LATENCY_REPORT, ...) are unknown.
core::Result<message> decodeMessage(std::string_view text);

// Encoders of the messages sent to the relay. Each gives one whole text
// message: a JSON object with its members in ascending order of name,
// followed by "\n". Stream control messages have their own record.
std::string encodeAuth(std::string_view code, std::string_view role, std::string_view token);
std::string encodePing(std::string_view id);
std::string encodePong(std::string_view id);
// Fails only when rttMs is not finite.
core::Result<std::string> encodeLatencyReport(std::string_view id, double rttMs);
std::string encodeLatencyLost(std::string_view id);
std::string encodeVehicleFound(const enet::Identity& vehicle);
std::string encodeVehicleLost(std::string_view reason);
// A stream control message, members in the record's order.
std::string encodeControl(const transport::Control& control);
// Fails only when a number of the snapshot is not finite.
core::Result<std::string> encodeTelemetry(const telemetry::Snapshot& snapshot,
                                          std::string_view vehicleKey);
std::string encodeSessionEnd();

// ---------------------------------------------------------------------------
// Policy closes

// Websocket close code of a policy violation.
inline constexpr std::uint16_t ClosePolicyViolation = 1008;

// Close reasons the relay gives with a policy close.
namespace closereason {
inline constexpr std::string_view RoleAlreadyConnected = "Role already connected";
inline constexpr std::string_view UnexpectedPong = "Unexpected pong";
inline constexpr std::string_view UnexpectedLatencyReport = "Unexpected latency report";
inline constexpr std::string_view ControlFrameLimit = "Control frame limit";
inline constexpr std::string_view BinaryTrafficLimit = "Binary traffic limit";
inline constexpr std::string_view TelemetryRateLimit = "Telemetry rate limit";
inline constexpr std::string_view InvalidControlTraffic = "Invalid control traffic";
inline constexpr std::string_view AuthenticationFailed = "Authentication failed";
inline constexpr std::string_view AuthenticationTimeout = "Authentication timeout";
inline constexpr std::string_view AuthenticationRequired = "Authentication required";
inline constexpr std::string_view AuthenticatedSessionRequired = "Authenticated session required";
inline constexpr std::string_view InvalidStreamControl = "Invalid stream control";
inline constexpr std::string_view InvalidStreamTraffic = "Invalid stream traffic";
inline constexpr std::string_view IncompatibleProtocolVersion = "Incompatible protocol version";
}  // namespace closereason

// User messages of policy closes.
inline constexpr std::string_view ErrRelayHeartbeatRejected =
    "Relay rejected a connection heartbeat. Update the relay and apps, then create a new session.";
inline constexpr std::string_view ErrRelayTrafficLimit =
    "Session exceeded a relay traffic limit. Create a new session.";
inline constexpr std::string_view ErrRelayAuthenticationRejected =
    "Session authentication rejected. Create a new session.";
inline constexpr std::string_view ErrRelayDiagnosticRejected =
    "Relay rejected diagnostic traffic. Create a new session.";
inline constexpr std::string_view ErrRelayIncompatible =
    "Incompatible relay version. Update relay, Host, Client and Windows helper together.";
inline constexpr std::string_view ErrRelaySessionTrafficRejected =
    "Relay rejected session traffic. Update the relay and apps, then create a new session.";

// The user message for the reason of a policy close; any reason not listed,
// the empty one included, gives the session-traffic message.
core::Error relayPolicyFailure(std::string_view reason);

}  // namespace session
