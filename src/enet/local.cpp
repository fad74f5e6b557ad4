/*
 * Ties outgoing TCP connections to the one network interface named by a discovered identity.
 * LocalTCPDialer checks the identity against the interfaces present at the time of the call and
 * copies what it finds into a LocalDialer. dial works from those copies and does not list the
 * interfaces again. Its order is fixed: open, tie to the interface, bind the local address,
 * connect, because both bindings must be in place before the connection is made.
 */
#include "enet/local.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "enet/bind.h"
#include "enet/interfaces.h"

namespace enet {

namespace asio = boost::asio;
using asio::ip::tcp;

core::Result<LocalDialer> LocalTCPDialer(std::chrono::milliseconds timeout, const Identity& identity) {
  if (!ValidIdentity(identity)) return core::Error(std::string(ErrInvalidLocalIdentity));
  auto system = SystemInterfaces();
  if (!system) return system.error();
  const SystemInterface* found = nullptr;
  for (const SystemInterface& s : *system) {
    if (s.Name == identity.InterfaceName) {
      found = &s;
      break;
    }
  }
  if (found == nullptr || !found->Up || found->Loopback) {
    return core::Error(std::string(ErrInterfaceUnavailable));
  }
  // An address may carry a prefix length: "a.b.c.d/16" is compared as "a.b.c.d", and without a
  // slash the whole text is kept. The comparison is textual, so the identity must spell the
  // address the same way.
  for (const std::string& text : found->Addresses) {
    const std::string_view ip = std::string_view(text).substr(0, text.find('/'));
    if (ip != identity.InterfaceAddress) continue;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(ip, ec);
    if (ec) continue;
    LocalDialer dialer;
    dialer.interfaceName = found->Name;
    dialer.index = found->Index;
    dialer.localAddress = address;
    dialer.timeout = timeout;
    return dialer;
  }
  return core::Error(std::string(ErrInterfaceAddressChanged));
}

asio::awaitable<core::Result<tcp::socket>> LocalDialer::dial(std::shared_ptr<core::Scope> scope,
                                                             asio::ip::address_v4 host,
                                                             std::uint16_t port) const {
  const tcp::endpoint remote(host, port);
  const std::string what = "dial tcp4 " + localAddress.to_string() + "->" + host.to_string() + ":" +
                           std::to_string(port);
  // Operating system codes go to systemError by number; codes of other categories are reported by
  // their message text.
  auto fail = [&](const boost::system::error_code& ec) -> core::Error {
    if (ec.category() == boost::system::system_category()) return systemError(what, ec.value());
    return core::Error(what + ": " + ec.message());
  };

  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (ec) co_return fail(ec);
  if (auto bound = interfaceControl(socket.native_handle(), static_cast<int>(index)); !bound) {
    co_return bound.error().wrap(what);
  }
  // Port 0 lets the system choose a free local port.
  socket.bind(tcp::endpoint(localAddress, 0), ec);
  if (ec) co_return fail(ec);

  // The time limit is a scope of its own, so the caller's end and the limit
  // both abandon the connect the same way.
  auto limit = timeout.count() > 0 ? scope->childWithDeadline(timeout) : scope->child();
  auto connected = co_await core::within(
      limit, socket.async_connect(remote, asio::as_tuple(asio::use_awaitable)));
  limit->cancel();
  // Failure has two layers: the outer result belongs to the wait, the inner code to the connect
  // itself, which as_tuple delivers as a value instead of throwing.
  if (!connected) co_return connected.error().wrap(what);
  if (auto [connectError] = *connected; connectError) co_return fail(connectError);
  co_return std::move(socket);
}

}  // namespace enet
