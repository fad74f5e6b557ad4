// The public state: the one record through which the agent tells the parent
// process what it is doing, with the network-quality records nested in it and
// the state operations shared by the session code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.h"
#include "enet/identity.h"
#include "telemetry/types.h"
#include "transport/stats.h"

namespace session {

// Vocabulary of the public state.
namespace status {
inline constexpr std::string_view Idle = "IDLE";
inline constexpr std::string_view Connecting = "CONNECTING";
inline constexpr std::string_view Waiting = "WAITING";
inline constexpr std::string_view Connected = "CONNECTED";
inline constexpr std::string_view Reconnecting = "RECONNECTING";
inline constexpr std::string_view Ended = "ENDED";
inline constexpr std::string_view Error = "ERROR";
}  // namespace status

namespace bridge {
inline constexpr std::string_view Inactive = "INACTIVE";
inline constexpr std::string_view Unsupported = "UNSUPPORTED";
inline constexpr std::string_view Unavailable = "UNAVAILABLE";
inline constexpr std::string_view Ready = "READY";
inline constexpr std::string_view DiagnosticConnected = "DIAGNOSTIC_CONNECTED";
}  // namespace bridge

namespace discovery {
inline constexpr std::string_view Idle = "IDLE";
inline constexpr std::string_view Found = "FOUND";
inline constexpr std::string_view Disconnected = "DISCONNECTED";
}  // namespace discovery

namespace disconnect {
inline constexpr std::string_view EndedLocally = "Session ended locally";
inline constexpr std::string_view ConnectionLost = "Relay connection lost";
inline constexpr std::string_view Expired = "Session expired";
inline constexpr std::string_view EndedOrExpired = "Session ended or expired";
}  // namespace disconnect

inline constexpr std::string_view RoleHost = "HOST";
inline constexpr std::string_view RoleClient = "CLIENT";

// True for the four statuses during which a new session cannot start.
bool activeStatus(std::string_view s);

struct LatencySample {
  std::int64_t Timestamp = 0;
  std::optional<double> RTT;
  std::optional<double> Jitter;

  bool operator==(const LatencySample&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("timestamp", &LatencySample::Timestamp),
        field("rttMs", &LatencySample::RTT),
        field("jitterMs", &LatencySample::Jitter),
    };
  }
};

struct NetworkQuality {
  std::optional<double> Current;
  std::optional<double> Median;
  std::optional<double> P95;
  std::optional<double> Jitter;
  double Loss = 0;
  std::string State;  // "STABLE" or "UNSTABLE"

  bool operator==(const NetworkQuality&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("currentRttMs", &NetworkQuality::Current),
        field("medianRttMs", &NetworkQuality::Median),
        field("p95RttMs", &NetworkQuality::P95),
        field("jitterMs", &NetworkQuality::Jitter),
        field("packetLossPercent", &NetworkQuality::Loss),
        field("state", &NetworkQuality::State),
    };
  }
};

struct NetworkSnapshot {
  std::int64_t Timestamp = 0;
  NetworkQuality Quality;
  core::json::List<LatencySample> Samples;

  bool operator==(const NetworkSnapshot&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("timestamp", &NetworkSnapshot::Timestamp),
        field("quality", &NetworkSnapshot::Quality),
        field("samples", &NetworkSnapshot::Samples),
    };
  }
};

struct State {
  std::optional<std::int64_t> TelemetryReceivedAt;
  std::optional<NetworkSnapshot> Network;
  std::string RelayID;
  std::string RelayName;
  std::string RelaySelection;
  std::string HelperStatus;
  std::string HelperPairingCode;
  transport::Stats Stats;
  telemetry::Snapshot Telemetry = telemetry::Empty(telemetry::status::Idle);
  std::string BridgeStatus{bridge::Inactive};
  std::optional<enet::Identity> Vehicle;
  std::string DiscoveryStatus{discovery::Idle};
  std::string DiscoveryHint;
  std::string Role;
  std::string Status{status::Idle};
  std::string Code;
  bool PeerConnected = false;
  std::optional<double> RTT;
  std::optional<std::string> Quality;
  std::optional<std::int64_t> MeasuredAt;
  std::optional<std::int64_t> StartedAt;
  std::optional<std::int64_t> ExpiresAt;
  std::string LastDisconnect;
  std::string Error;

  bool operator==(const State&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("telemetryReceivedAt", &State::TelemetryReceivedAt),
        field("network", &State::Network),
        field("relayId", &State::RelayID),
        field("relayName", &State::RelayName),
        field("relaySelection", &State::RelaySelection),
        field("helperStatus", &State::HelperStatus),
        field("helperPairingCode", &State::HelperPairingCode),
        embed(&State::Stats),
        field("telemetry", &State::Telemetry),
        field("bridgeStatus", &State::BridgeStatus),
        field("vehicle", &State::Vehicle),
        field("discoveryStatus", &State::DiscoveryStatus),
        field("discoveryHint", &State::DiscoveryHint, Omit::Empty),
        field("role", &State::Role),
        field("status", &State::Status),
        field("code", &State::Code),
        field("peerConnected", &State::PeerConnected),
        field("rttMs", &State::RTT),
        field("quality", &State::Quality),
        field("measuredAt", &State::MeasuredAt),
        field("startedAt", &State::StartedAt),
        field("expiresAt", &State::ExpiresAt),
        field("lastDisconnect", &State::LastDisconnect),
        field("error", &State::Error),
    };
  }
};

// The state of a new agent in the given role.
State initialState(std::string_view role);

// The control channel's STATE event for `s`, without its line end; empty when
// the writer fails.
std::string EncodeStateEvent(const State& s);

// The relay's grant of a session or match.
struct Credentials {
  std::string Code;
  std::string Role;
  std::string Token;
  std::int64_t ExpiresAt = 0;

  bool operator==(const Credentials&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("code", &Credentials::Code),
        field("role", &Credentials::Role),
        field("token", &Credentials::Token),
        field("expiresAt", &Credentials::ExpiresAt),
    };
  }
};

// State operations, each applied to the authoritative copy inside one update.
void clearLatency(State& s);
void clearVehicle(State& s);
void markEnded(State& s, std::string_view reason);
void markFailed(State& s, std::string_view message);
void markReconnecting(State& s);
void markPeer(State& s, bool connected);
void markAuthenticated(State& s);
void resetForSession(State& s);
void markGranted(State& s, const Credentials& c, std::int64_t nowMs);

}  // namespace session

namespace session {

// A session code: "VANT-" and six characters from A-H, J-N, P-Z and 2-9
// (^VANT-[A-HJ-NP-Z2-9]{6}$).
bool ValidSessionCode(std::string_view code);
// A relay token: 64 lower-case hexadecimal characters (^[a-f0-9]{64}$).
bool validToken(std::string_view token);

}  // namespace session
