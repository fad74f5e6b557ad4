// TCP connections to the vehicle, leaving through the interface on which the
// vehicle was found.
//
// A discovered Identity names the local interface and address that reached the
// gateway. Every later connection to the car (diagnostic streams, the
// diagnostic channel, the terminal-15 request) is made through a LocalDialer,
// so it can neither leak out through another network nor silently follow a
// re-addressed interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"
#include "core/scope.h"
#include "enet/identity.h"

namespace enet {

inline constexpr std::string_view ErrInvalidLocalIdentity = "invalid local identity";
inline constexpr std::string_view ErrInterfaceUnavailable = "discovered interface unavailable";
inline constexpr std::string_view ErrInterfaceAddressChanged = "discovered interface address changed";

// A TCP dialer whose connections leave through the interface a vehicle was found on.
struct LocalDialer {
  std::string interfaceName;
  unsigned index = 0;                       // the interface's index when the dialer was made
  boost::asio::ip::address_v4 localAddress; // the interface address; any local port
  std::chrono::milliseconds timeout{0};     // connect time limit

  // Connects over IPv4 to `host`:`port`, bound to the interface before connecting, within
  // `scope` and the time limit. No-delay and other options are the caller's.
  boost::asio::awaitable<core::Result<boost::asio::ip::tcp::socket>> dial(
      std::shared_ptr<core::Scope> scope, boost::asio::ip::address_v4 host, std::uint16_t port) const;
};

// Fails with "invalid local identity" for an identity that does not pass
// ValidIdentity, "discovered interface unavailable" when its interface is gone,
// down or a loopback, and "discovered interface address changed" when the
// interface no longer has the identity's InterfaceAddress.
core::Result<LocalDialer> LocalTCPDialer(std::chrono::milliseconds timeout, const Identity& identity);

}  // namespace enet
