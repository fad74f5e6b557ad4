/*
 * Broadcasts identification requests from the candidate interfaces and reduces the answers to one
 * Result. Scan enumerates the interfaces and goes through ScanInterfaces to ScanInterfacesReport,
 * which starts one probeTransportInterface per candidate and protocol and waits for them all. A
 * probe gets its socket from listenDiscovery, feeds datagrams to a ProbeCollector and returns a
 * ScanResponse. chooseScanResults merges the responses, lets choose pick the vehicle and adds the
 * hint. The probes share a child scope and one deadline; inside a probe, the coroutine and its
 * timers share a ProbeShared.
 */
#include "enet/discovery.h"

#include <algorithm>
#include <array>
#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "enet/bind.h"
#include "core/strand.h"

namespace enet {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

const core::ErrorKind Flood{"discovery flood"};

namespace {

// "op udp4 local: reason", the form of every probe error.
std::string probeContext(std::string_view op, const Interface& iface) {
  std::string text(op);
  text += " udp4 ";
  text += iface.Address.to_string();
  return text;
}

core::Error netError(std::string_view op, const Interface& iface, const boost::system::error_code& ec) {
  const std::string what = probeContext(op, iface);
  // Only codes of the system category are errno numbers that systemError can classify. A refused
  // send thus gets the kind PermissionRefused, which chooseScanResults later turns into a hint.
  if (ec.category() == boost::system::system_category()) return systemError(what, ec.value());
  return core::Error(what + ": " + ec.message());
}

bool isLoopback(const asio::ip::address_v4& a) { return a.is_loopback(); }

// What the timers of a probe share with it. The timer handlers run on the
// probe's strand and may run after the probe has returned, so they hold this
// rather than pointing into the coroutine.
struct ProbeShared {
  // Also held by the scope's hook, whose posted close may run after the probe has returned.
  std::shared_ptr<udp::socket> socket;
  // An asynchronous send needs its bytes alive until it completes, and the second send may outlast
  // the coroutine.
  std::vector<std::uint8_t> request;
  udp::endpoint destination;
  // Set before the receive is cancelled, so the loop also stops when the timer fires while no
  // receive is pending.
  bool expired = false;
};

}  // namespace

bool AcceptableSource(const Interface& iface, std::uint16_t discoveryPort, const udp::endpoint& source) {
  if (source.port() != discoveryPort) return false;
  if (!source.address().is_v4()) return false;
  const asio::ip::address_v4 from = source.address().to_v4();
  const std::uint32_t mask = iface.Network.netmask().to_uint();
  const std::uint32_t network = iface.Network.network().to_uint();
  if ((from.to_uint() & mask) != network) return false;
  if (from == iface.Address && !isLoopback(iface.Address)) return false;
  if (from.to_uint() == network) return false;
  if (from.to_uint() == (network | ~mask)) return false;
  return ValidIPv4(from.to_string()) || isLoopback(from);
}

ProbeCollector::ProbeCollector(const Interface& iface, const VehicleTransport& transport,
                               std::size_t maxDatagrams)
    : iface_(iface), transport_(transport), maxDatagrams_(maxDatagrams) {}

bool ProbeCollector::add(const udp::endpoint& source, std::span<const std::uint8_t> datagram) {
  // The count goes up before any check, so stray and unparsable datagrams use the allowance too.
  // With a limit of 64 the 64th datagram is still handled, but the call returns false and finish()
  // then reports a flood.
  if (flooded()) return false;
  ++datagrams_;
  if (!AcceptableSource(iface_, transport_.DiscoveryPort(), source)) {
    response_.unexpectedSource = true;
  } else if (auto identity = transport_.ParseIdentification(datagram); !identity) {
    response_.unsupported = true;
  } else {
    // The parser sees only the payload, so the gateway address is the datagram's sender. to_v4()
    // cannot throw here because AcceptableSource has already rejected other address families.
    identity->GatewayIP = source.address().to_v4().to_string();
    identity->InterfaceName = iface_.Name;
    identity->InterfaceAddress = iface_.Address.to_string();
    response_.vehicles.push_back(std::move(*identity));
  }
  return !flooded();
}

// Moves the collected response out, so the collector must not be used afterwards.
ScanResponse ProbeCollector::finish() && {
  if (flooded()) {
    ScanResponse out;
    out.err = floodError(iface_);
    return out;
  }
  return std::move(response_);
}

core::Error floodError(const Interface& iface) {
  return core::Error(std::string(ErrFlood), &Flood).wrap(probeContext("discovery", iface));
}

Result choose(const std::vector<Identity>& identities, bool forceError) {
  const Result multiple{std::nullopt, std::string(scanstatus::Multiple), ""};
  std::optional<Identity> hsfz;
  std::optional<Identity> doip;
  for (const Identity& id : identities) {
    // Anything that is not DoIP goes into the HSFZ slot.
    std::optional<Identity>& kept = id.Protocol == ProtocolDoIP ? doip : hsfz;
    if (!kept) {
      kept = id;
      continue;
    }
    // The same vehicle seen again through another interface is not a second one.
    Identity again = id;
    // With both interface fields made equal, the comparison covers the rest: the same VIN behind
    // another GatewayIP still counts as a second vehicle.
    again.InterfaceName = kept->InterfaceName;
    again.InterfaceAddress = kept->InterfaceAddress;
    if (again != *kept) return multiple;
  }
  // The two identities differ at least in Protocol, so a whole comparison would fail for one
  // vehicle that answers both requests.
  if (hsfz && doip && (hsfz->VIN != doip->VIN || hsfz->GatewayIP != doip->GatewayIP)) return multiple;
  // Tested after the MULTIPLE returns, so conflicting vehicles are reported even when an error is
  // forced.
  if (forceError) return Result{std::nullopt, std::string(scanstatus::Error), ""};
  if (doip) return Result{doip, std::string(scanstatus::Found), ""};
  if (hsfz) return Result{hsfz, std::string(scanstatus::Found), ""};
  return Result{std::nullopt, std::string(scanstatus::NotFound), ""};
}

Result chooseScanResults(std::span<const ScanResponse> responses) {
  std::vector<Identity> all;
  bool anyError = false, flood = false, permission = false, unsupported = false, unexpected = false;
  for (const ScanResponse& r : responses) {
    all.insert(all.end(), r.vehicles.begin(), r.vehicles.end());
    if (r.err) {
      anyError = true;
      flood = flood || r.err->is(Flood);
      permission = permission || r.err->is(PermissionRefused);
    }
    unsupported = unsupported || r.unsupported;
    unexpected = unexpected || r.unexpectedSource;
  }
  // A flood in one probe overrides a vehicle heard by another. Any other error counts only when no
  // probe heard a vehicle: one failed socket and one good answer elsewhere still give FOUND.
  const bool force = flood || (anyError && all.empty());
  Result out = choose(all, force);
  if (out.Status == scanstatus::Error) {
    // Several probes can fail for different reasons; a flood outranks a permission refusal, and
    // SOCKET_ERROR covers the rest.
    out.Hint = flood        ? scanhint::TrafficLimit
               : permission ? scanhint::NetworkPermission
                            : scanhint::SocketError;
  } else if (out.Status == scanstatus::NotFound) {
    // An unparsable answer outranks a stray datagram, because it came from an acceptable source.
    out.Hint = unsupported  ? scanhint::UnsupportedResponse
               : unexpected ? scanhint::UnexpectedSource
                            : scanhint::NoResponse;
  }
  return out;
}

core::Result<udp::socket> listenDiscovery(const asio::any_io_executor& executor, const Interface& iface) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) return netError("listen", iface, ec);
  // interfaceControl refuses index 0, so a loopback candidate without an index has to skip it. Any
  // other address with index 0 fails here.
  if (!(iface.Index == 0 && isLoopback(iface.Address))) {
    if (auto bound = interfaceControl(socket.native_handle(), static_cast<int>(iface.Index)); !bound) {
      return bound.error().wrap(probeContext("listen", iface));
    }
  }
  // Without this option the system refuses to send to a broadcast address.
  socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return netError("listen", iface, ec);
  // Port 0 lets the system choose a free port, so the HSFZ and DoIP probes on one address do not
  // collide.
  socket.bind(udp::endpoint(iface.Address, 0), ec);
  if (ec) return netError("listen", iface, ec);
  return socket;
}

// `transport` is held by reference and must outlive the coroutine, which the statics in
// ScanTransports do. The caller must start the probe on a strand, since the timers and the posted
// close touch `shared` without a lock. Once the deadline timer runs, each co_return goes through
// `finish`.
asio::awaitable<ScanResponse> probeTransportInterface(std::shared_ptr<core::Scope> scope, Interface iface,
                                                      udp::endpoint destination,
                                                      const VehicleTransport& transport,
                                                      DiscoveryTimings timings,
                                                      Clock::time_point scanDeadline) {
  // Cancellation of this coroutine ends its pending receive; it must not
  // turn every later wait into an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  ScanResponse failed;
  if (scope->ended()) {
    failed.err = scope->err().error();
    co_return failed;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto opened = listenDiscovery(executor, iface);
  if (!opened) {
    failed.err = opened.error();
    co_return failed;
  }
  auto shared = std::make_shared<ProbeShared>();
  shared->socket = std::make_shared<udp::socket>(std::move(*opened));
  shared->request = transport.Request();
  shared->destination = destination;

  // The scope's end closes the socket at once, from whichever thread ends it.
  core::HookGuard closeOnEnd(scope, [executor, socket = shared->socket] {
    // A socket object must not be used from two threads at once, so the close is posted to the
    // probe's strand.
    asio::post(executor, [socket] {
      boost::system::error_code ignored;
      socket->close(ignored);
    });
  });

  // A probe that starts 50 ms into a 2000 ms scan listens for 1950 ms, because the scan's deadline
  // comes before its own window ends.
  const Clock::time_point deadline = std::min(Clock::now() + timings.window, scanDeadline);
  asio::steady_timer deadlineTimer(executor, deadline);
  deadlineTimer.async_wait([shared](boost::system::error_code ec) {
    // An error means that the timer was cancelled. A handler already queued at that moment still
    // runs without one, and its cancel on the closed socket merely fills `ignored`.
    if (ec) return;
    shared->expired = true;
    boost::system::error_code ignored;
    shared->socket->cancel(ignored);
  });

  // Stops the deadline timer, closes the socket and detaches the scope's hook. The resend timer is
  // created later, so the exits that follow it cancel it themselves.
  auto finish = [&](ScanResponse out) {
    deadlineTimer.cancel();
    boost::system::error_code ignored;
    shared->socket->close(ignored);
    closeOnEnd.reset();
    return out;
  };

  auto [sendError, sent] = co_await shared->socket->async_send_to(
      asio::buffer(shared->request), destination, asio::as_tuple(asio::use_awaitable));
  (void)sent;
  if (sendError) {
    failed.err = netError("write", iface, sendError);
    co_return finish(std::move(failed));
  }

  // Once more halfway to the deadline, in case the first request was lost.
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  // With 2000 ms left this fires after 1000 ms. A deadline already past gives a negative half,
  // which is raised to 0.
  asio::steady_timer resendTimer(executor, std::chrono::nanoseconds(std::max<std::int64_t>(remaining.count() / 2, 0)));
  resendTimer.async_wait([shared](boost::system::error_code ec) {
    if (ec || shared->expired || !shared->socket->is_open()) return;
    // The empty handler keeps the socket and the request alive until the send completes. Its
    // outcome is ignored, since the first request may have been heard.
    shared->socket->async_send_to(asio::buffer(shared->request), shared->destination,
                                  [shared](boost::system::error_code, std::size_t) {});
  });

  ProbeCollector collector(iface, transport, timings.maxDatagrams);
  // At the default 257 bytes, an overlong datagram is cut to 257 and still exceeds the DoIP
  // parser's limit of 256. A 256-byte buffer would hide the excess.
  std::vector<std::uint8_t> buffer(timings.receiveBuffer);
  for (;;) {
    // Cancelling the socket ends only a pending receive, so the end conditions are tested again
    // before each new one.
    if (shared->expired || scope->ended() || Clock::now() >= deadline) break;
    udp::endpoint source;
    auto [ec, n] = co_await shared->socket->async_receive_from(asio::buffer(buffer), source,
                                                               asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Errors caused by the probe's own cancel or close are its normal end; any other is a read
      // failure.
      const bool ended = shared->expired || scope->ended() || Clock::now() >= deadline ||
                         ec == asio::error::operation_aborted || !shared->socket->is_open();
      if (ended) break;
      // The flags stay with the error, but a probe whose read failed contributes no vehicle.
      ScanResponse out = collector.collected();
      out.vehicles.clear();
      out.err = netError("read", iface, ec);
      resendTimer.cancel();
      co_return finish(std::move(out));
    }
    if (!collector.add(source, std::span<const std::uint8_t>(buffer.data(), n))) break;
  }
  resendTimer.cancel();
  co_return finish(std::move(collector).finish());
}

const std::array<const VehicleTransport*, 2>& ScanTransports() {
  // Statics stay alive until the program exits, so probes can keep references to them. The array
  // order fixes j in the slot numbering.
  static const HSFZTransport hsfz;
  static const DoIPTransport doip;
  static const std::array<const VehicleTransport*, 2> transports = {&hsfz, &doip};
  return transports;
}

asio::awaitable<Result> ScanInterfaces(std::shared_ptr<core::Scope> scope, std::vector<Interface> candidates,
                                       DiscoveryTimings timings) {
  co_return (co_await ScanInterfacesReport(std::move(scope), std::move(candidates), timings)).result;
}

asio::awaitable<ScanReport> ScanInterfacesReport(std::shared_ptr<core::Scope> scope,
                                                 std::vector<Interface> candidates, DiscoveryTimings timings) {
  ScanReport report;
  report.candidates = candidates;
  if (candidates.empty()) {
    report.result = Result{std::nullopt, std::string(scanstatus::NoInterface), ""};
    co_return report;
  }
  if (candidates.size() > MaxScanInterfaces) {
    report.result = Result{std::nullopt, std::string(scanstatus::TooManyInterfaces), ""};
    co_return report;
  }

  const std::array<const VehicleTransport*, 2>& transports = ScanTransports();

  auto probes = scope->childWithDeadline(timings.window);
  const Clock::time_point scanDeadline = Clock::now() + timings.window;
  const auto executor = co_await asio::this_coro::executor;

  // Slot 2*i + j: candidate i (in rank order), protocol j (HSFZ first).
  using Op =
      decltype(core::spawn(asio::make_strand(executor), std::declval<asio::awaitable<ScanResponse>>(), asio::deferred));
  // Deferred operations do not run until the group starts them, so nothing is sent while the
  // vector is being filled.
  std::vector<Op> ops;
  ops.reserve(candidates.size() * transports.size());
  for (const Interface& candidate : candidates) {
    for (const VehicleTransport* transport : transports) {
      const udp::endpoint destination(Broadcast(candidate), transport->DiscoveryPort());
      ops.push_back(core::spawn(
          asio::make_strand(executor),
          probeTransportInterface(probes, candidate, destination, *transport, timings, scanDeadline), asio::deferred));
    }
  }

  // wait_for_all lets each probe finish, whatever the others do. Exceptions and responses are
  // indexed like `ops`, not by order of completion.
  auto [order, exceptions, responses] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (std::size_t i = 0; i < responses.size(); ++i) {
    if (!exceptions[i]) continue;
    // A probe that threw (out of memory, say) counts as a failed probe.
    responses[i] = ScanResponse{};
    try {
      std::rethrow_exception(exceptions[i]);
    } catch (const std::exception& e) {
      responses[i].err = core::Error(std::string("discovery udp4: ") + e.what());
    } catch (...) {
      responses[i].err = core::Error("discovery udp4: probe failed");
    }
  }
  // The probes have all returned; this ends the child scope without waiting for its deadline or
  // touching the caller's scope.
  probes->cancel();
  report.result = chooseScanResults(responses);
  report.responses = std::move(responses);
  co_return report;
}

asio::awaitable<Result> Scan(std::shared_ptr<core::Scope> scope, DiscoveryTimings timings) {
  auto candidates = Enumerate();
  if (!candidates) {
    // A failed enumeration is treated as one failed probe, so it also becomes ERROR with a hint:
    // NETWORK_PERMISSION for a permission refusal, otherwise SOCKET_ERROR.
    ScanResponse failed;
    failed.err = candidates.error();
    const std::array<ScanResponse, 1> only = {std::move(failed)};
    co_return chooseScanResults(only);
  }
  co_return co_await ScanInterfaces(std::move(scope), std::move(*candidates), timings);
}

}  // namespace enet
