// The CLIENT's connection to the vehicle gateway for a diagnostic stream.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"
#include "core/scope.h"
#include "enet/identity.h"

namespace transport {

// Connect time limit of the vehicle dialer. The manager also bounds the whole
// dial (see ManagerTimings::Dial).
inline constexpr std::chrono::milliseconds VehicleConnectTimeout{5000};

// Connects over IPv4 to the gateway's diagnostic port for its protocol (6801
// for HSFZ, 13400 for DoIP), leaving through the interface the vehicle was
// found on, within `ctx`; sets no-delay on the connection. The errors of the
// interface dialer come back as they are. The manager's default dial function.
boost::asio::awaitable<core::Result<boost::asio::ip::tcp::socket>> DialVehicle(
    std::shared_ptr<core::Scope> ctx, enet::Identity identity);

}  // namespace transport
