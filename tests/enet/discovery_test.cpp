// What a scan makes of the datagrams it receives, without sockets: source
// acceptance, parsing, the datagram limit, and combining the probes into one
// result with its hint.
#include "enet/discovery.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "enet/bind.h"
#include "enet/doip.h"
#include "support/io.h"

namespace {

using namespace enet;
namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// The two differ only in their last character, so telling vehicles apart requires comparing the
// whole VIN.
constexpr std::string_view VIN1 = "WBA00000000000001";
constexpr std::string_view VIN2 = "WBA00000000000002";

Interface iface(std::string name, std::string cidr, unsigned index = 7) {
  auto network = asio::ip::make_network_v4(cidr);
  return Interface{std::move(name), index, network.address(), network.canonical()};
}

udp::endpoint from(std::string_view address, std::uint16_t port) {
  return udp::endpoint(asio::ip::make_address(address), port);
}

// The MAC digits stand between the BMWMAC and BMWVIN labels without separators; parsing is
// expected to return them as 00:1A:2B:3C:4D:5E.
Bytes hsfzAnswer(std::string_view vin = VIN1) {
  const std::string text = "DIAGADR10BMWMAC001A2B3C4D5EBMWVIN" + std::string(vin);
  return EncodeHSFZFrame(HSFZControlIdentification, Bytes(text.begin(), text.end()));
}

// The payload is the VIN followed by fixed bytes, in which 00 1A 2B 3C 4D 5E occurs twice. That is
// the MAC used in hsfzAnswer(), so answers over both protocols can describe one vehicle.
Bytes doipAnswer(std::string_view vin = VIN1) {
  Bytes p(vin.begin(), vin.end());
  for (std::uint8_t b : {0x10, 0x00, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00}) {
    p.push_back(b);
  }
  return EncodeDoIPFrame(2, DoIPVehicleAnnouncement, p);
}

// Builds an identity by running a real answer through the protocol's parser, then sets the three
// fields that a payload cannot supply: the gateway and the receiving interface's name and address.
// Any protocol other than HSFZ is treated as DoIP.
Identity found(std::string_view protocol, std::string_view vin, std::string gateway, std::string ifname,
               std::string ifaddr) {
  const HSFZTransport hsfz;
  const DoIPTransport doip;
  auto parsed = protocol == ProtocolHSFZ ? hsfz.ParseIdentification(hsfzAnswer(vin))
                                         : doip.ParseIdentification(doipAnswer(vin));
  Identity id = std::move(parsed.value());
  id.GatewayIP = std::move(gateway);
  id.InterfaceName = std::move(ifname);
  id.InterfaceAddress = std::move(ifaddr);
  return id;
}

TEST(AcceptableSource, OnlyGatewaysOnTheInterfacesNetworkFromTheDiscoveryPort) {
  const Interface en7 = iface("en7", "169.254.3.4/16");
  struct Case {
    std::string address;
    std::uint16_t port;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"169.254.1.1", 6811, true},
      {"169.254.255.254", 6811, true},
      {"169.254.1.1", 6812, false},     // another port
      {"169.254.1.1", 13400, false},    // the other protocol's port
      {"10.0.0.1", 6811, false},        // outside the network
      {"169.254.3.4", 6811, false},     // the interface itself
      {"169.254.0.0", 6811, false},     // network address
      {"169.254.255.255", 6811, false}, // broadcast address
      {"fe80::1", 6811, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptableSource(en7, 6811, from(c.address, c.port)), c.accepted) << c.address << ":" << c.port;
  }
  // Loopback: the interface's own address is acceptable, and loopback sources pass.
  const Interface lo = iface("lo", "127.0.0.1/8", 0);
  EXPECT_TRUE(AcceptableSource(lo, 6811, from("127.0.0.1", 6811)));
  EXPECT_TRUE(AcceptableSource(lo, 6811, from("127.0.0.2", 6811)));
  // A network whose addresses fail the unicast rule gives no acceptable source.
  const Interface zero = iface("en8", "0.0.0.8/24");
  EXPECT_FALSE(AcceptableSource(zero, 6811, from("0.0.0.1", 6811)));
}

TEST(ProbeCollector, FillsGatewayAndInterfaceAndMarksBadAnswers) {
  const Interface en7 = iface("en7", "169.254.3.4/16");
  const HSFZTransport hsfz;
  ProbeCollector c(en7, hsfz);
  // The return value of add() says whether to go on reading, not whether the datagram was good:
  // the three bad ones below also return true.
  EXPECT_TRUE(c.add(from("169.254.1.1", 6811), hsfzAnswer()));
  EXPECT_FALSE(c.collected().unexpectedSource);
  EXPECT_FALSE(c.collected().unsupported);
  // Right host and a well-formed answer, but the wrong port. It sets only the source flag and
  // yields no identity, which is why one vehicle is expected at the end.
  EXPECT_TRUE(c.add(from("169.254.1.1", 40000), hsfzAnswer()));
  EXPECT_TRUE(c.collected().unexpectedSource);
  EXPECT_FALSE(c.collected().unsupported);
  EXPECT_TRUE(c.add(from("169.254.1.1", 6811), doipAnswer()));  // the other protocol does not parse here
  // The flags accumulate across datagrams and are separate from err, so a probe with bad answers
  // still finishes without an error.
  EXPECT_TRUE(c.collected().unsupported);
  EXPECT_TRUE(c.add(from("169.254.1.1", 6811), Bytes(257, 'A')));  // a truncated giant
  // Every datagram is counted, rejected or not; otherwise junk could never reach the limit.
  EXPECT_EQ(c.datagrams(), 4u);

  // finish() is called on an rvalue and gives up the collected response, so the checks on
  // collected() and datagrams() have to come before it.
  ScanResponse r = std::move(c).finish();
  EXPECT_FALSE(r.err);
  ASSERT_EQ(r.vehicles.size(), 1u);
  const Identity& id = r.vehicles[0];
  EXPECT_EQ(id.VIN, VIN1);
  EXPECT_EQ(id.Protocol, ProtocolHSFZ);
  EXPECT_EQ(id.MAC, "00:1A:2B:3C:4D:5E");
  // The gateway is taken from the datagram's source address, and the interface fields from the
  // Interface given to the constructor.
  EXPECT_EQ(id.GatewayIP, "169.254.1.1");
  EXPECT_EQ(id.InterfaceName, "en7");
  EXPECT_EQ(id.InterfaceAddress, "169.254.3.4");
  EXPECT_TRUE(ValidIdentity(id));
}

TEST(ProbeCollector, TheSixtyFourthDatagramIsAFloodWhateverItCarries) {
  const Interface en7 = iface("en7", "169.254.3.4/16");
  const DoIPTransport doip;
  {
    ProbeCollector c(en7, doip);
    // The collector does not merge duplicates: 63 equal answers give 63 identities. Merging them
    // is left to choose().
    for (int i = 0; i < 63; ++i) ASSERT_TRUE(c.add(from("169.254.1.1", 13400), doipAnswer())) << i;
    ScanResponse r = std::move(c).finish();
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.vehicles.size(), 63u);
  }
  // Sixty-four datagrams of junk from a bad source: identities and flags are
  // dropped, only the flood error remains, and nothing more is read.
  ProbeCollector c(en7, doip);
  // One good answer comes first, so there is an identity for the flood to discard.
  ASSERT_TRUE(c.add(from("169.254.1.1", 13400), doipAnswer()));
  // i runs from 1 to 62, which with the answer above makes 63 datagrams. The next one, although
  // empty, is the 64th and trips the limit.
  for (int i = 1; i < 63; ++i) ASSERT_TRUE(c.add(from("10.9.9.9", 1), Bytes{1, 2, 3})) << i;
  EXPECT_FALSE(c.add(from("169.254.1.1", 13400), Bytes{}));
  // Once flooded, even a valid answer is refused and not counted, so datagrams() stays at 64.
  EXPECT_FALSE(c.add(from("169.254.1.1", 13400), doipAnswer()));
  EXPECT_EQ(c.datagrams(), 64u);
  ScanResponse r = std::move(c).finish();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->is(Flood));
  EXPECT_NE(r.err->message().find(ErrFlood), std::string::npos);
  // rfind() with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.err->message().rfind("discovery udp4 ", 0), 0u) << r.err->message();
  EXPECT_TRUE(r.vehicles.empty());
  EXPECT_FALSE(r.unsupported);
  EXPECT_FALSE(r.unexpectedSource);
}

// This helper and the two after it set one aspect of a response and leave the rest at its
// defaults, so each table row shows only what matters to it.
ScanResponse withVehicles(std::vector<Identity> ids) {
  ScanResponse r;
  r.vehicles = std::move(ids);
  return r;
}

ScanResponse withError(core::Error err) {
  ScanResponse r;
  r.err = std::move(err);
  return r;
}

ScanResponse withFlags(bool unsupported, bool unexpected) {
  ScanResponse r;
  r.unsupported = unsupported;
  r.unexpectedSource = unexpected;
  return r;
}

TEST(ChooseScanResults, Table) {
  // The digit in these names is the interface, en7 or en8. The first four identities share VIN,
  // MAC and gateway and so count as one vehicle, while each of the other three changes one of
  // those.
  const Identity hsfz7 = found(ProtocolHSFZ, VIN1, "169.254.1.1", "en7", "169.254.3.4");
  const Identity doip7 = found(ProtocolDoIP, VIN1, "169.254.1.1", "en7", "169.254.3.4");
  const Identity hsfz8 = found(ProtocolHSFZ, VIN1, "169.254.1.1", "en8", "169.254.3.5");
  const Identity doip8 = found(ProtocolDoIP, VIN1, "169.254.1.1", "en8", "169.254.3.5");
  const Identity otherVIN = found(ProtocolDoIP, VIN2, "169.254.1.1", "en7", "169.254.3.4");
  const Identity otherGateway = found(ProtocolHSFZ, VIN1, "169.254.1.2", "en7", "169.254.3.4");
  Identity otherMAC = hsfz8;
  otherMAC.MAC = "00:1A:2B:3C:4D:5F";
  // The extra wrap() checks that a flood is still recognised below added context, by its kind and
  // not by its outermost text.
  const core::Error flood = floodError(iface("en7", "169.254.3.4/16")).wrap("again");
  // The kind on this error is what leads to NETWORK_PERMISSION. `broken` has none and falls back
  // to SOCKET_ERROR.
  const core::Error refused("listen udp4 169.254.3.4: Operation not permitted", &PermissionRefused);
  const core::Error broken("write udp4 169.254.3.4: Network is unreachable");

  struct Case {
    const char* what;
    // Order matters: when several interfaces report the same vehicle, the earlier slot is
    // preferred.
    std::vector<ScanResponse> responses;
    std::string status;
    std::string hint;
    std::optional<Identity> vehicle;
  };
  // The rows fix an order of precedence: MULTIPLE, then a flood, then FOUND, then other errors,
  // then NOT_FOUND. So doip7 with a flood is an ERROR, but doip7 and otherVIN with a flood is
  // MULTIPLE. Among equal vehicles DoIP is preferred before slot order counts: hsfz7, doip7,
  // hsfz8, doip8 gives doip7.
  const std::vector<Case> cases = {
      {"nothing heard", {ScanResponse{}, ScanResponse{}}, "NOT_FOUND", "NO_RESPONSE", std::nullopt},
      {"both protocols, DoIP reported", {withVehicles({hsfz7}), withVehicles({doip7})}, "FOUND", "", doip7},
      {"HSFZ only", {withVehicles({hsfz7, hsfz7}), ScanResponse{}}, "FOUND", "", hsfz7},
      {"two interfaces, the first slot wins",
       {withVehicles({hsfz7}), withVehicles({doip7}), withVehicles({hsfz8}), withVehicles({doip8})},
       "FOUND", "", doip7},
      {"different VINs across protocols", {withVehicles({hsfz7}), withVehicles({otherVIN})}, "MULTIPLE", "",
       std::nullopt},
      {"different VINs in one protocol", {withVehicles({doip7, otherVIN})}, "MULTIPLE", "", std::nullopt},
      {"different gateways across protocols", {withVehicles({otherGateway}), withVehicles({doip7})}, "MULTIPLE",
       "", std::nullopt},
      {"another MAC on another interface", {withVehicles({hsfz7}), withVehicles({otherMAC})}, "MULTIPLE", "",
       std::nullopt},
      {"flood beats a found vehicle", {withVehicles({doip7}), withError(flood)}, "ERROR", "TRAFFIC_LIMIT",
       std::nullopt},
      {"multiple beats a flood", {withVehicles({doip7, otherVIN}), withError(flood)}, "MULTIPLE", "",
       std::nullopt},
      {"a failed probe does not hide a vehicle", {withError(broken), withVehicles({hsfz7})}, "FOUND", "", hsfz7},
      {"all failed, one refused", {withError(broken), withError(refused)}, "ERROR", "NETWORK_PERMISSION",
       std::nullopt},
      {"all failed", {withError(broken), withFlags(true, true)}, "ERROR", "SOCKET_ERROR", std::nullopt},
      {"flood hint before permission", {withError(refused), withError(flood)}, "ERROR", "TRAFFIC_LIMIT",
       std::nullopt},
      {"unsupported before unexpected source", {withFlags(false, true), withFlags(true, false)}, "NOT_FOUND",
       "UNSUPPORTED_RESPONSE", std::nullopt},
      {"unexpected source", {withFlags(false, true), ScanResponse{}}, "NOT_FOUND", "UNEXPECTED_SOURCE",
       std::nullopt},
      {"flags do not matter once found", {withFlags(true, true), withVehicles({hsfz7})}, "FOUND", "", hsfz7},
  };
  for (const auto& c : cases) {
    Result r = chooseScanResults(c.responses);
    EXPECT_EQ(r.Status, c.status) << c.what;
    EXPECT_EQ(r.Hint, c.hint) << c.what;
    // Both sides are optionals, so this also checks that no vehicle is reported for MULTIPLE,
    // ERROR and NOT_FOUND.
    EXPECT_EQ(r.Vehicle, c.vehicle) << c.what;
  }
}

TEST(Choose, ForcedErrorAndDuplicatesOfOneVehicle) {
  const Identity hsfz7 = found(ProtocolHSFZ, VIN1, "169.254.1.1", "en7", "169.254.3.4");
  const Identity hsfz8 = found(ProtocolHSFZ, VIN1, "169.254.1.1", "en8", "169.254.3.5");
  // en8 is listed first on purpose, so neither the interface name nor its address can explain the
  // choice.
  Result r = choose({hsfz8, hsfz7}, false);
  EXPECT_EQ(r.Status, "FOUND");
  EXPECT_EQ(r.Vehicle, hsfz8);  // the first seen keeps its interface
  // The flag forces ERROR although exactly one vehicle was found. The hint stays empty here,
  // whereas chooseScanResults() fills it for the errors in the table above.
  r = choose({hsfz7}, true);
  EXPECT_EQ(r.Status, "ERROR");
  EXPECT_FALSE(r.Vehicle);
  EXPECT_EQ(r.Hint, "");
  EXPECT_EQ(choose({}, false).Status, "NOT_FOUND");
}

// Lists that a scan refuses before it sends anything (so these run anywhere).
TEST(ScanInterfaces, NoCandidateOrTooManySendNothing) {
  asio::io_context io;
  auto scope = core::Scope::root(io.get_executor());
  // Optionals let the wait below tell a scan that has not completed from one that returned a
  // result. The vector gets its full size now because the handlers write to its elements by index.
  std::vector<std::optional<Result>> results(2);
  std::vector<Interface> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back(iface("en7", "169.254.3." + std::to_string(i) + "/16"));
  asio::co_spawn(io, ScanInterfaces(scope, {}), [&](std::exception_ptr, Result r) { results[0] = r; });
  asio::co_spawn(io, ScanInterfaces(scope, nine), [&](std::exception_ptr, Result r) { results[1] = r; });
  ASSERT_TRUE(testsupport::runUntil(io, [&] { return results[0] && results[1]; }));
  // The status alone explains a refused list; the hint, the last field, stays empty.
  EXPECT_EQ(*results[0], (Result{std::nullopt, "NO_INTERFACE", ""}));
  EXPECT_EQ(*results[1], (Result{std::nullopt, "TOO_MANY_INTERFACES", ""}));

  // The report of the same scans: the candidates as given, no probe outcome.
  std::optional<ScanReport> report;
  asio::co_spawn(io, ScanInterfacesReport(scope, nine), [&](std::exception_ptr, ScanReport r) { report = r; });
  ASSERT_TRUE(testsupport::runUntil(io, [&] { return report.has_value(); }));
  EXPECT_EQ(report->result, *results[1]);
  // The refused candidates are still reported in full and in order, while the empty responses show
  // that no probe was made.
  EXPECT_EQ(report->candidates, nine);
  EXPECT_TRUE(report->responses.empty());
}

TEST(ScanTransports, HSFZThenDoIP) {
  // The order is part of the contract checked here, and it matches the table above, where each
  // interface's HSFZ response comes before its DoIP one.
  ASSERT_EQ(ScanTransports().size(), 2u);
  EXPECT_EQ(ScanTransports()[0]->Name(), "HSFZ");
  EXPECT_EQ(ScanTransports()[1]->Name(), "DOIP");
}

}  // namespace
