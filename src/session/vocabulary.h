// The vocabularies of the public state: the words that state.h does not name
// yet, and the full list of values of each vocabulary member, which the
// public state check tests membership against.
#pragma once

#include <array>
#include <string_view>

#include "enet/discovery.h"
#include "session/state.h"
#include "transport/wire.h"

namespace session {

// Discovery loss reasons: the discoveryStatus values other than IDLE and FOUND
// (DISCONNECTED is discovery::Disconnected). A scan's own outcomes are the
// scan's words; SEARCHING and STALE are the link's.
namespace loss {
inline constexpr std::string_view Searching = "SEARCHING";
inline constexpr std::string_view NotFound = enet::scanstatus::NotFound;
inline constexpr std::string_view Multiple = enet::scanstatus::Multiple;
inline constexpr std::string_view Error = enet::scanstatus::Error;
inline constexpr std::string_view Stale = "STALE";
inline constexpr std::string_view NoInterface = enet::scanstatus::NoInterface;
inline constexpr std::string_view TooManyInterfaces = enet::scanstatus::TooManyInterfaces;
}  // namespace loss

// Detail of a failed discovery (discoveryHint): the scan's hints; empty when
// there is none.
namespace hint = enet::scanhint;

// Phase of relay selection (relaySelection); empty without one.
namespace selection {
inline constexpr std::string_view Waiting = "WAITING";
inline constexpr std::string_view Measuring = "MEASURING";
inline constexpr std::string_view Connecting = "CONNECTING";
inline constexpr std::string_view Selected = "SELECTED";
}  // namespace selection

// Close reasons of diagnostic streams (streamDisconnectReason): the
// transport's; empty before the first stream ends.
namespace streamreason = transport::reason;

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
