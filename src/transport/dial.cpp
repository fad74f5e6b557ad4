// The vehicle dialer (see dial.h).
#include "transport/dial.h"

#include <boost/asio/ip/address_v4.hpp>

#include "enet/local.h"
#include "enet/vehicle_transport.h"

namespace transport {

namespace asio = boost::asio;
using asio::ip::tcp;

// Both parameters are taken by value, so the coroutine frame owns them while the dial is
// suspended. Each failure is returned as an error result, and no socket is handed out then.
asio::awaitable<core::Result<tcp::socket>> DialVehicle(std::shared_ptr<core::Scope> ctx,
                                                       enet::Identity identity) {
  core::Result<enet::LocalDialer> dialer = enet::LocalTCPDialer(VehicleConnectTimeout, identity);
  if (!dialer) co_return dialer.error();

  // LocalTCPDialer only accepts valid identities: the protocol is one of the two.
  const std::uint16_t port = identity.Protocol == enet::ProtocolDoIP ? enet::DoIPTransport::Diagnostic
                                                                     : enet::HSFZTransport::Diagnostic;
  // With `ec` passed in, a malformed address or a failed option is reported through it instead of
  // thrown; each call overwrites it, so it is checked straight after.
  boost::system::error_code ec;
  const asio::ip::address_v4 gateway = asio::ip::make_address_v4(identity.GatewayIP, ec);
  if (ec) co_return core::Error("invalid gateway address " + identity.GatewayIP);

  core::Result<tcp::socket> conn = co_await dialer->dial(std::move(ctx), gateway, port);
  if (!conn) co_return conn.error();
  conn->set_option(tcp::no_delay(true), ec);
  if (ec) {
    boost::system::error_code ignored;
    conn->close(ignored);
    co_return core::Error("set no-delay: " + ec.message());
  }
  // A socket can only be moved, and `value()` names the one held in `conn`, so the move is spelled
  // out.
  co_return std::move(conn.value());
}

}  // namespace transport
