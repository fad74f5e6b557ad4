// The vocabularies of the public state: the words that state.h does not name
// yet, and the full list of values of each vocabulary member, which the
// public state check tests membership against.
#pragma once

#include <array>
#include <string_view>

#include "session/state.h"

namespace session {

// Discovery loss reasons: the discoveryStatus values other than IDLE and FOUND
// (DISCONNECTED is discovery::Disconnected).
namespace loss {
inline constexpr std::string_view Searching = "SEARCHING";
inline constexpr std::string_view NotFound = "NOT_FOUND";
inline constexpr std::string_view Multiple = "MULTIPLE";
inline constexpr std::string_view Error = "ERROR";
inline constexpr std::string_view Stale = "STALE";
inline constexpr std::string_view NoInterface = "NO_INTERFACE";
inline constexpr std::string_view TooManyInterfaces = "TOO_MANY_INTERFACES";
}  // namespace loss

// Detail of a failed discovery (discoveryHint); empty when there is none.
namespace hint {
inline constexpr std::string_view NetworkPermission = "NETWORK_PERMISSION";
inline constexpr std::string_view SocketError = "SOCKET_ERROR";
inline constexpr std::string_view UnsupportedResponse = "UNSUPPORTED_RESPONSE";
inline constexpr std::string_view UnexpectedSource = "UNEXPECTED_SOURCE";
inline constexpr std::string_view NoResponse = "NO_RESPONSE";
inline constexpr std::string_view TrafficLimit = "TRAFFIC_LIMIT";
}  // namespace hint

// Phase of relay selection (relaySelection); empty without one.
namespace selection {
inline constexpr std::string_view Waiting = "WAITING";
inline constexpr std::string_view Measuring = "MEASURING";
inline constexpr std::string_view Connecting = "CONNECTING";
inline constexpr std::string_view Selected = "SELECTED";
}  // namespace selection

// Close reasons of diagnostic streams (streamDisconnectReason); empty before
// the first stream ends.
namespace streamreason {
inline constexpr std::string_view Eof = "EOF";
inline constexpr std::string_view TCPError = "TCP_ERROR";
inline constexpr std::string_view OpenFailed = "OPEN_FAILED";
inline constexpr std::string_view Timeout = "TIMEOUT";
inline constexpr std::string_view VehicleChanged = "VEHICLE_CHANGED";
inline constexpr std::string_view LinkLost = "LINK_LOST";
inline constexpr std::string_view Capacity = "CAPACITY";
inline constexpr std::string_view ProtocolError = "PROTOCOL_ERROR";
}  // namespace streamreason

// The values of each vocabulary member of State.
namespace vocabulary {

inline constexpr std::array<std::string_view, 7> Status = {
    status::Idle,         status::Connecting, status::Waiting, status::Connected,
    status::Reconnecting, status::Ended,      status::Error,
};

inline constexpr std::array<std::string_view, 5> BridgeStatus = {
    bridge::Inactive, bridge::Unsupported,         bridge::Unavailable,
    bridge::Ready,    bridge::DiagnosticConnected,
};

inline constexpr std::array<std::string_view, 8> DiscoveryLoss = {
    loss::Error,       loss::Stale,
    loss::Multiple,    loss::NotFound,
    loss::Searching,   discovery::Disconnected,
    loss::NoInterface, loss::TooManyInterfaces,
};

inline constexpr std::array<std::string_view, 10> DiscoveryStatus = {
    discovery::Idle,   discovery::Found,
    loss::Searching,   loss::NotFound,
    loss::Multiple,    loss::Error,
    loss::Stale,       discovery::Disconnected,
    loss::NoInterface, loss::TooManyInterfaces,
};

inline constexpr std::array<std::string_view, 7> DiscoveryHint = {
    "",
    hint::NetworkPermission,
    hint::SocketError,
    hint::UnsupportedResponse,
    hint::UnexpectedSource,
    hint::NoResponse,
    hint::TrafficLimit,
};

inline constexpr std::array<std::string_view, 5> RelaySelection = {
    "", selection::Waiting, selection::Measuring, selection::Connecting, selection::Selected,
};

inline constexpr std::array<std::string_view, 5> LastDisconnect = {
    "",
    disconnect::EndedLocally,
    disconnect::ConnectionLost,
    disconnect::Expired,
    disconnect::EndedOrExpired,
};

inline constexpr std::array<std::string_view, 9> StreamDisconnectReason = {
    "",
    streamreason::Eof,
    streamreason::TCPError,
    streamreason::OpenFailed,
    streamreason::Timeout,
    streamreason::VehicleChanged,
    streamreason::LinkLost,
    streamreason::Capacity,
    streamreason::ProtocolError,
};

}  // namespace vocabulary

}  // namespace session
