// Finding the vehicle: one scan of the qualified Ethernet interfaces.
//
// A scan broadcasts the HSFZ and the DoIP identification request on every
// qualified interface address at once (one probe per address and protocol),
// listens for a fixed window, and reduces everything it heard to one Result:
// the vehicle, or a status and a hint that tell the user why there is none.
// It holds no state between calls; each probe owns one socket, one receive
// buffer and at most `maxDatagrams` datagrams' worth of identities.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.h"
#include "core/scope.h"
#include "enet/identity.h"
#include "enet/interfaces.h"
#include "enet/vehicle_transport.h"

namespace enet {

// The limits of one scan. Production always uses the defaults; tests and
// benchmarks may shorten the window.
struct DiscoveryTimings {
  std::chrono::milliseconds window{2000};  // how long every probe listens
  std::size_t maxDatagrams = 64;           // datagrams one probe reads before it gives up
  std::size_t receiveBuffer = 257;         // one byte more than the longest valid answer
};

// The outcome of a scan.
namespace scanstatus {
inline constexpr std::string_view Found = "FOUND";
inline constexpr std::string_view NotFound = "NOT_FOUND";
inline constexpr std::string_view Multiple = "MULTIPLE";
inline constexpr std::string_view Error = "ERROR";
inline constexpr std::string_view NoInterface = "NO_INTERFACE";
inline constexpr std::string_view TooManyInterfaces = "TOO_MANY_INTERFACES";
}  // namespace scanstatus

// Why a scan found nothing; only with Error and NotFound.
namespace scanhint {
inline constexpr std::string_view TrafficLimit = "TRAFFIC_LIMIT";
inline constexpr std::string_view NetworkPermission = "NETWORK_PERMISSION";
inline constexpr std::string_view SocketError = "SOCKET_ERROR";
inline constexpr std::string_view UnsupportedResponse = "UNSUPPORTED_RESPONSE";
inline constexpr std::string_view UnexpectedSource = "UNEXPECTED_SOURCE";
inline constexpr std::string_view NoResponse = "NO_RESPONSE";
}  // namespace scanhint

// A probe read its whole datagram allowance within the window. Probes report
// it wrapped ("discovery udp4 ...: discovery datagram limit exceeded"); it is
// recognised by kind.
extern const core::ErrorKind Flood;
inline constexpr std::string_view ErrFlood = "discovery datagram limit exceeded";

struct Result {
  std::optional<Identity> Vehicle;  // only with Found
  std::string Status;
  std::string Hint;

  bool operator==(const Result&) const = default;
};

// The outcome of one probe: one protocol on one interface address.
struct ScanResponse {
  std::vector<Identity> vehicles;  // acceptable answers in arrival order, duplicates included
  std::optional<core::Error> err;
  bool unsupported = false;        // an answer from an acceptable source did not parse
  bool unexpectedSource = false;   // a datagram came from an unacceptable source
};

// Whether an answer from `source` can come from a gateway on `iface`: sent
// from the discovery port, from inside the interface's network, not from the
// interface itself (unless it is a loopback address), not from the network or
// broadcast address, and from a valid unicast (or loopback) address.
bool AcceptableSource(const Interface& iface, std::uint16_t discoveryPort,
                      const boost::asio::ip::udp::endpoint& source);

// What a probe does with each datagram it receives, without the socket:
// counts it, checks its source, parses it, and fills in the gateway and
// interface of an identity. Memory stays bounded by the datagram limit.
class ProbeCollector {
 public:
  ProbeCollector(const Interface& iface, const VehicleTransport& transport,
                 std::size_t maxDatagrams = DiscoveryTimings{}.maxDatagrams);

  // Handles one datagram; false when the limit is now reached and the probe
  // must stop reading.
  bool add(const boost::asio::ip::udp::endpoint& source, std::span<const std::uint8_t> datagram);

  std::size_t datagrams() const { return datagrams_; }
  bool flooded() const { return datagrams_ >= maxDatagrams_; }
  // What was collected so far (without the flood rule).
  const ScanResponse& collected() const { return response_; }
  // The probe's outcome: after a flood only the flood error, with no
  // identities and both flags cleared.
  ScanResponse finish() &&;

 private:
  const Interface& iface_;
  const VehicleTransport& transport_;
  std::size_t maxDatagrams_;
  std::size_t datagrams_ = 0;
  ScanResponse response_;
};

// The flood error as a probe on `iface` reports it.
core::Error floodError(const Interface& iface);

// Reduces the identities of all probes to one vehicle: one identity kept per
// protocol (a later one that differs in more than its interface means
// MULTIPLE), both protocols must agree on VIN and gateway (the DoIP identity
// is reported), then a forced error beats a found vehicle. The hint is left
// empty.
Result choose(const std::vector<Identity>& identities, bool forceError);

// Combines the probes' outcomes in slot order and sets the hint.
Result chooseScanResults(std::span<const ScanResponse> responses);

// One probe: sends `transport`'s request to `destination` from a socket bound
// to the interface, sends it once more halfway to the deadline, and collects
// answers until the deadline (`scanDeadline`, at most `timings.window` from
// now), the end of `scope`, or the datagram limit.
boost::asio::awaitable<ScanResponse> probeTransportInterface(
    std::shared_ptr<core::Scope> scope, Interface iface, boost::asio::ip::udp::endpoint destination,
    const VehicleTransport& transport, DiscoveryTimings timings,
    std::chrono::steady_clock::time_point scanDeadline);

// The UDP socket of a probe: IPv4, bound to the interface (skipped for a
// loopback address with index 0), broadcast allowed, bound to the interface
// address with an ephemeral port.
core::Result<boost::asio::ip::udp::socket> listenDiscovery(const boost::asio::any_io_executor& executor,
                                                           const Interface& iface);

// Scans the given ranked candidates: NO_INTERFACE and TOO_MANY_INTERFACES
// without sending anything, otherwise all probes under a child of `scope` that
// ends after the window. Ending `scope` early closes every socket at once; what
// was heard until then is still combined.
boost::asio::awaitable<Result> ScanInterfaces(std::shared_ptr<core::Scope> scope,
                                              std::vector<Interface> candidates,
                                              DiscoveryTimings timings = {});

// A scan with what each probe heard, for tools that explain a scan
// (tools/enet-scan); ScanInterfaces gives its `result`.
struct ScanReport {
  std::vector<Interface> candidates;    // as given, in rank order
  std::vector<ScanResponse> responses;  // slot 2*i + j: candidate i, ScanTransports()[j]; empty when nothing was sent
  Result result;
};

// The protocols of a scan's probes in slot order: HSFZ, then DoIP.
const std::array<const VehicleTransport*, 2>& ScanTransports();

// ScanInterfaces, keeping every probe's outcome.
boost::asio::awaitable<ScanReport> ScanInterfacesReport(std::shared_ptr<core::Scope> scope,
                                                        std::vector<Interface> candidates,
                                                        DiscoveryTimings timings = {});

// The whole discovery on the system's interfaces.
boost::asio::awaitable<Result> Scan(std::shared_ptr<core::Scope> scope, DiscoveryTimings timings = {});

}  // namespace enet
