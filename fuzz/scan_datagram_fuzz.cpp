// What one discovery probe does with the datagrams it receives, for any
// sequence of datagrams from any sources: each is counted, checked and parsed
// without reading past it, memory stays bounded by the datagram limit, every
// identity kept is a valid one from an acceptable gateway, and the probe's
// outcome combines into a consistent scan result.
//
// Input: one byte choosing the protocol, then records of a source selector
// byte, a length byte and that many datagram bytes (cut short at the end).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "enet/discovery.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

const enet::Interface& en7() {
  static const enet::Interface iface = [] {
    auto n = asio::ip::make_network_v4("169.254.3.4/16");
    return enet::Interface{"en7", 7, n.address(), n.canonical()};
  }();
  return iface;
}

// A source: one of the interesting fixed ones, or any IPv4 address and port
// from the selector and the first datagram bytes.
udp::endpoint source(std::uint8_t selector, std::span<const std::uint8_t> bytes, std::uint16_t port) {
  static const std::array<const char*, 7> fixed = {
      "169.254.1.1",      // a gateway
      "169.254.3.4",      // the interface itself
      "169.254.0.0",      // network address
      "169.254.255.255",  // broadcast
      "10.0.0.1",         // outside
      "169.254.200.17",   // another gateway
      "127.0.0.1",        // loopback, outside the network
  };
  const std::uint16_t srcPort = (selector & 0x08) ? static_cast<std::uint16_t>(port + 1) : port;
  if (!(selector & 0x80)) {
    return udp::endpoint(asio::ip::make_address_v4(fixed[(selector & 0x07) % fixed.size()]), srcPort);
  }
  std::uint32_t a = 0xA9FE0000u;  // in the network, host part from the input
  if (bytes.size() >= 2) a |= static_cast<std::uint32_t>(bytes[0]) << 8 | bytes[1];
  if (selector & 0x40) a ^= static_cast<std::uint32_t>(selector) << 24;  // anywhere
  return udp::endpoint(asio::ip::address_v4(a), srcPort);
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const enet::HSFZTransport hsfz;
  static const enet::DoIPTransport doip;
  const enet::VehicleTransport& transport =
      (data[0] & 1) ? static_cast<const enet::VehicleTransport&>(doip) : hsfz;
  const std::uint16_t port = transport.DiscoveryPort();
  const enet::DiscoveryTimings timings;

  enet::ProbeCollector collector(en7(), transport, timings.maxDatagrams);
  std::size_t fed = 0;
  std::size_t acceptedAndParsed = 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (rest.size() >= 2) {
    const std::uint8_t selector = rest[0];
    const std::size_t n = std::min<std::size_t>(rest[1], rest.size() - 2);
    // The socket never delivers more than the receive buffer holds.
    const auto datagram = rest.subspan(2, std::min(n, timings.receiveBuffer));
    rest = rest.subspan(2 + n);
    const udp::endpoint from = source(selector, datagram, port);
    const bool acceptable = enet::AcceptableSource(en7(), port, from);
    const bool parses = transport.ParseIdentification(datagram).ok();
    const std::size_t before = collector.collected().vehicles.size();
    const bool more = collector.add(from, datagram);
    ++fed;
    check(collector.datagrams() == std::min(fed, timings.maxDatagrams));
    check(more == (fed < timings.maxDatagrams));
    if (fed <= timings.maxDatagrams) {
      const std::size_t after = collector.collected().vehicles.size();
      check(after == before + ((acceptable && parses) ? 1 : 0));
      if (acceptable && parses) {
        ++acceptedAndParsed;
        check(collector.collected().vehicles.back().GatewayIP == from.address().to_string());
      }
    }
    if (!more) break;
  }
  check(collector.collected().vehicles.size() == acceptedAndParsed);
  check(collector.collected().vehicles.size() <= timings.maxDatagrams);

  const bool flooded = collector.flooded();
  enet::ScanResponse response = std::move(collector).finish();
  if (flooded) {
    check(response.err && response.err->is(enet::Flood));
    check(response.vehicles.empty() && !response.unsupported && !response.unexpectedSource);
  } else {
    check(!response.err);
    for (const enet::Identity& id : response.vehicles) {
      check(enet::ValidIdentity(id));
      check(id.InterfaceName == "en7" && id.InterfaceAddress == "169.254.3.4");
      check(id.Protocol == transport.Name());
    }
  }

  const std::array<enet::ScanResponse, 1> all = {response};
  const enet::Result r = enet::chooseScanResults(all);
  if (r.Status == enet::scanstatus::Found) {
    check(r.Vehicle && enet::ValidIdentity(*r.Vehicle) && r.Hint.empty());
  } else if (r.Status == enet::scanstatus::Error) {
    check(flooded && !r.Vehicle && r.Hint == enet::scanhint::TrafficLimit);
  } else if (r.Status == enet::scanstatus::Multiple) {
    check(!r.Vehicle && r.Hint.empty() && response.vehicles.size() >= 2);
  } else {
    check(r.Status == enet::scanstatus::NotFound && !r.Vehicle && response.vehicles.empty());
    check(r.Hint == enet::scanhint::UnsupportedResponse || r.Hint == enet::scanhint::UnexpectedSource ||
          r.Hint == enet::scanhint::NoResponse);
  }
  return 0;
}
