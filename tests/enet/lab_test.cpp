// Discovery and the bound dialer on real sockets, in the network-namespace
// lab: the agent side has adapters named like Ethernet ports, the simulated
// gateway answers from the other namespace. Nothing here runs outside it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "enet/discovery.h"
#include "enet/local.h"
#include "support/io.h"
#include "support/lab.h"
#include "transport/dial.h"

namespace {

using namespace std::chrono_literals;
using namespace enet;
namespace asio = boost::asio;
using testsupport::Child;
using testsupport::Lab;
using testsupport::LabLink;
using Clock = std::chrono::steady_clock;

constexpr std::string_view VIN1 = "WBA00000000000001";
const LabLink En7{"en7", {"169.254.3.4/16"}, "gw7", {"169.254.1.1/16"}};
// Most scans here need only a short window: the simulator answers at once.
const DiscoveryTimings Short{std::chrono::milliseconds(1000)};

std::string text(const boost::json::object& ev, std::string_view key) {
  auto it = ev.find(key);
  return it != ev.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

std::int64_t number(const boost::json::object& ev, std::string_view key) {
  auto it = ev.find(key);
  return it != ev.end() && it->value().is_int64() ? it->value().as_int64() : -1;
}

struct TimedResult {
  std::optional<Result> result;
  std::chrono::milliseconds elapsed{0};
};

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testsupport::labUnavailable()) GTEST_SKIP() << *reason;
  }

  void bringUp(std::vector<LabLink> links) {
    lab_ = std::make_unique<Lab>(testsupport::LabPaths{NA_SOURCE_DIR "/tools/lab/lab.sh", NA_BINARY_DIR "/enet-sim"},
                                 std::move(links));
    ASSERT_TRUE(lab_->up()) << lab_->error();
  }

  void startSimulator(std::vector<std::string> args = {}) {
    sim_ = lab_->startSimulator(args);
    ASSERT_NE(sim_, nullptr);
  }

  // One Scan on the agent side of the lab.
  TimedResult scan(DiscoveryTimings timings = Short) {
    TimedResult out;
    lab_->inAgent([&] {
      asio::io_context io;
      auto scope = core::Scope::root(io.get_executor());
      const auto start = Clock::now();
      asio::co_spawn(io, Scan(scope, timings), [&](std::exception_ptr e, Result r) {
        if (!e) out.result = std::move(r);
        out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      });
      EXPECT_TRUE(testsupport::runUntil(io, [&] { return out.result.has_value(); }, 30s)) << "scan did not end";
    });
    return out;
  }

  // Sends a one-byte datagram from the agent side to the gateway's HSFZ port
  // and returns every simulator event before the simulator reports it: the
  // simulator has then seen everything the agent sent earlier.
  std::vector<boost::json::object> eventsUntilMarker(const std::string& gateway = "169.254.1.1") {
    lab_->inAgent([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(HSFZTransport::Discovery);
      ::inet_pton(AF_INET, gateway.c_str(), &to.sin_addr);
      const char marker = 'M';
      EXPECT_EQ(::sendto(fd, &marker, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
      ::close(fd);
    });
    std::vector<boost::json::object> seen;
    auto marker = sim_->waitForEvent(
        [&](const boost::json::object& ev) {
          if (text(ev, "event") == "ignored" && number(ev, "bytes") == 1) return true;
          seen.push_back(ev);
          return false;
        },
        10s);
    EXPECT_TRUE(marker) << "the simulator never saw the marker";
    return seen;
  }

  static std::vector<boost::json::object> only(const std::vector<boost::json::object>& events,
                                               std::string_view event, std::string_view protocol = {}) {
    std::vector<boost::json::object> out;
    for (const auto& ev : events) {
      if (text(ev, "event") == event && (protocol.empty() || text(ev, "protocol") == protocol)) out.push_back(ev);
    }
    return out;
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<Child> sim_;
};

TEST_F(LabTest, OneVehicleOverBothProtocolsIsFoundWithItsDoIPIdentity) {
  ASSERT_NO_FATAL_FAILURE(bringUp({En7}));
  ASSERT_NO_FATAL_FAILURE(startSimulator({"-vin", std::string(VIN1), "-eid", "001A2B3C4D5E", "-gid",
                                          "0A0B0C0D0E0F", "-logical-address", "0x1010", "-sync", "0x10"}));
  auto r = scan();
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->Status, "FOUND");
  EXPECT_EQ(r.result->Hint, "");
  ASSERT_TRUE(r.result->Vehicle);
  const Identity& v = *r.result->Vehicle;
  EXPECT_EQ(v.Protocol, "DOIP");
  EXPECT_EQ(v.VIN, VIN1);
  EXPECT_EQ(v.GatewayIP, "169.254.1.1");
  EXPECT_EQ(v.InterfaceName, "en7");
  EXPECT_EQ(v.InterfaceAddress, "169.254.3.4");
  ASSERT_TRUE(v.DoIP);
  EXPECT_EQ(v.DoIP->LogicalAddress, 0x1010);
  EXPECT_EQ(v.DoIP->GID, "0A0B0C0D0E0F");
  EXPECT_EQ(v.DoIP->SyncStatus, std::optional<std::uint8_t>(0x10));
  EXPECT_TRUE(ValidIdentity(v));

  // Both protocols were asked and answered.
  auto events = eventsUntilMarker();
  EXPECT_EQ(only(events, "answer", "HSFZ").size(), only(events, "request", "HSFZ").size());
  EXPECT_FALSE(only(events, "answer", "HSFZ").empty());
  EXPECT_FALSE(only(events, "answer", "DOIP").empty());
}

TEST_F(LabTest, AnHSFZOnlyGatewayIsFoundWithItsMAC) {
  ASSERT_NO_FATAL_FAILURE(bringUp({En7}));
  ASSERT_NO_FATAL_FAILURE(startSimulator({"-protocols", "hsfz", "-mac", "00:1A:2B:3C:4D:5E"}));
  auto r = scan();
  ASSERT_TRUE(r.result);
  ASSERT_EQ(r.result->Status, "FOUND");
  EXPECT_EQ(r.result->Vehicle->Protocol, "HSFZ");
  EXPECT_EQ(r.result->Vehicle->MAC, "00:1A:2B:3C:4D:5E");
  EXPECT_FALSE(r.result->Vehicle->DoIP);
}

// The gateway misbehaves in one way per case; the scan reports it.
TEST_F(LabTest, GatewayFaults) {
  struct Case {
    std::vector<std::string> args;
    std::string status;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {{"-fault", "second-vehicle"}, "MULTIPLE", ""},
      {{"-fault", "wrong-port"}, "NOT_FOUND", "UNEXPECTED_SOURCE"},
      {{"-fault", "malformed"}, "NOT_FOUND", "UNSUPPORTED_RESPONSE"},
      {{"-fault", "flood", "-flood-count", "64"}, "ERROR", "TRAFFIC_LIMIT"},
      // A flood on one protocol outweighs the vehicle the other one found.
      {{"-fault", "flood", "-flood-count", "64", "-fault-on", "hsfz"}, "ERROR", "TRAFFIC_LIMIT"},
      // Fewer than 64 datagrams per probe are no flood: two requests times 31 answers.
      {{"-fault", "flood", "-flood-count", "31"}, "FOUND", ""},
  };
  ASSERT_NO_FATAL_FAILURE(bringUp({En7}));
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    ASSERT_NO_FATAL_FAILURE(startSimulator(c.args)) << what;
    auto r = scan();
    ASSERT_TRUE(r.result) << what;
    EXPECT_EQ(r.result->Status, c.status) << what;
    EXPECT_EQ(r.result->Hint, c.hint) << what;
    EXPECT_EQ(r.result->Vehicle.has_value(), c.status == "FOUND") << what;
    sim_.reset();
  }
}

TEST_F(LabTest, TheSameVehicleOnTwoInterfacesIsReportedOnTheBetterRankedOne) {
  // en10 ranks before en9 (names in byte order); the gateway has one address on both links.
  ASSERT_NO_FATAL_FAILURE(bringUp({{"en9", {"169.254.3.4/16"}, "gw9", {"169.254.1.1/16"}},
                                   {"en10", {"169.254.3.5/16"}, "gw10", {"169.254.1.1/16"}}}));
  ASSERT_NO_FATAL_FAILURE(startSimulator());
  auto r = scan();
  ASSERT_TRUE(r.result);
  ASSERT_EQ(r.result->Status, "FOUND");
  EXPECT_EQ(r.result->Vehicle->InterfaceName, "en10");
  EXPECT_EQ(r.result->Vehicle->InterfaceAddress, "169.254.3.5");

  // It really answered on both.
  std::map<std::string, int> answeredTo;
  for (const auto& ev : only(eventsUntilMarker(), "answer")) {
    const std::string to = text(ev, "to");
    answeredTo[to.substr(0, to.find(':'))]++;
  }
  EXPECT_GT(answeredTo["169.254.3.4"], 0);
  EXPECT_GT(answeredTo["169.254.3.5"], 0);
}

TEST_F(LabTest, ASilentNetworkIsAskedTwicePerProbeAndGivesNoResponse) {
  ASSERT_NO_FATAL_FAILURE(bringUp({En7}));
  ASSERT_NO_FATAL_FAILURE(startSimulator({"-fault", "silent"}));
  auto r = scan(DiscoveryTimings{});  // the real window
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, (Result{std::nullopt, "NOT_FOUND", "NO_RESPONSE"}));
  // The scan listens for its whole window.
  EXPECT_GE(r.elapsed, DiscoveryTimings{}.window - 50ms);

  auto events = eventsUntilMarker();
  for (std::string_view protocol : {"HSFZ", "DOIP"}) {
    auto requests = only(events, "request", protocol);
    ASSERT_EQ(requests.size(), 2u) << protocol;
    // From the same probe socket, the second halfway through the window.
    EXPECT_EQ(text(requests[0], "from"), text(requests[1], "from"));
    EXPECT_EQ(text(requests[0], "interface"), "gw7");
    const auto gap = number(requests[1], "ms") - number(requests[0], "ms");
    EXPECT_GE(gap, 500) << protocol;
    EXPECT_LT(gap, 1900) << protocol;
  }
}

TEST_F(LabTest, NineQualifiedAddressesAreTooManyAndNothingIsSent) {
  std::vector<std::string> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back("169.254.3." + std::to_string(i) + "/16");
  ASSERT_NO_FATAL_FAILURE(bringUp({{"en7", nine, "gw7", {"169.254.1.1/16"}}}));
  ASSERT_NO_FATAL_FAILURE(startSimulator());
  auto r = scan();
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, (Result{std::nullopt, "TOO_MANY_INTERFACES", ""}));
  EXPECT_TRUE(only(eventsUntilMarker(), "request").empty());

  // With eight the same adapter is scanned.
  ASSERT_EQ(lab_->agentIp({"addr", "del", "169.254.3.9/16", "dev", "en7"}), "");
  r = scan();
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->Status, "FOUND");
  // Eight probes, each sending its request twice.
  EXPECT_EQ(only(eventsUntilMarker(), "request", "HSFZ").size(), 16u);
}

TEST_F(LabTest, NoQualifiedInterfaceGivesNoInterface) {
  // A /32 leaves no room for a gateway; the loopback adapter never qualifies.
  ASSERT_NO_FATAL_FAILURE(bringUp({{"en7", {"169.254.3.4/32"}, "gw7", {"169.254.1.1/16"}}}));
  auto r = scan();
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, (Result{std::nullopt, "NO_INTERFACE", ""}));
}

TEST_F(LabTest, CancellingAScanClosesItsProbesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(bringUp({En7}));
  ASSERT_NO_FATAL_FAILURE(startSimulator({"-fault", "silent"}));
  std::promise<std::shared_ptr<core::Scope>> scopeReady;
  TimedResult out;
  auto agent = lab_->startInAgent([&] {
    asio::io_context io;
    auto scope = core::Scope::root(io.get_executor());
    scopeReady.set_value(scope);
    const auto start = Clock::now();
    asio::co_spawn(io, Scan(scope, DiscoveryTimings{std::chrono::minutes(5)}), [&](std::exception_ptr e, Result r) {
      if (!e) out.result = std::move(r);
      out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    });
    EXPECT_TRUE(testsupport::runUntil(io, [&] { return out.result.has_value(); }, 60s));
  });
  auto scope = scopeReady.get_future().get();
  // Once both requests are out, the caller gives up.
  int requests = 0;
  ASSERT_TRUE(sim_->waitForEvent([&](const boost::json::object& ev) { return text(ev, "event") == "request" && ++requests == 2; }, 10s));
  scope->cancel();
  agent->join();
  ASSERT_TRUE(out.result);
  // Nothing was heard and nothing failed: the ordinary "no answer".
  EXPECT_EQ(*out.result, (Result{std::nullopt, "NOT_FOUND", "NO_RESPONSE"}));
  EXPECT_LT(out.elapsed, std::chrono::minutes(1));
}

// Parses like HSFZ and ends the probe's scope right after the first answer,
// from inside the probe: what the probe heard before its scope ended is kept.
class CancelAfterAnswer final : public VehicleTransport {
 public:
  explicit CancelAfterAnswer(std::shared_ptr<core::Scope> scope) : scope_(std::move(scope)) {}
  std::string_view Name() const override { return hsfz_.Name(); }
  std::uint16_t DiscoveryPort() const override { return hsfz_.DiscoveryPort(); }
  std::uint16_t DiagnosticPort() const override { return hsfz_.DiagnosticPort(); }
  std::vector<std::uint8_t> Request() const override { return hsfz_.Request(); }
  core::Result<Identity> ParseIdentification(std::span<const std::uint8_t> d) const override {
    auto r = hsfz_.ParseIdentification(d);
    scope_->cancel();
    return r;
  }

 private:
  HSFZTransport hsfz_;
  std::shared_ptr<core::Scope> scope_;
};

TEST_F(LabTest, AProbeEndedByItsScopeKeepsWhatItHeard) {
  ASSERT_NO_FATAL_FAILURE(bringUp({En7}));
  ASSERT_NO_FATAL_FAILURE(startSimulator());
  std::optional<ScanResponse> response;
  lab_->inAgent([&] {
    asio::io_context io;
    auto scope = core::Scope::root(io.get_executor());
    auto candidates = Enumerate();
    ASSERT_TRUE(candidates.ok());
    ASSERT_EQ(candidates->size(), 1u);
    const Interface en7 = candidates->front();
    CancelAfterAnswer transport(scope);
    const asio::ip::udp::endpoint destination(Broadcast(en7), transport.DiscoveryPort());
    asio::co_spawn(io,
                   probeTransportInterface(scope, en7, destination, transport,
                                           DiscoveryTimings{std::chrono::minutes(5)},
                                           Clock::now() + std::chrono::minutes(5)),
                   [&](std::exception_ptr, ScanResponse r) { response = std::move(r); });
    EXPECT_TRUE(testsupport::runUntil(io, [&] { return response.has_value(); }, 30s));
  });
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->err);
  ASSERT_EQ(response->vehicles.size(), 1u);
  EXPECT_EQ(response->vehicles[0].InterfaceName, "en7");
  const std::array<ScanResponse, 1> all = {*response};
  EXPECT_EQ(chooseScanResults(all).Status, "FOUND");
}

// A TCP listener on the gateway side that reports the address each
// connection came from.
class GatewayListener {
 public:
  GatewayListener(Lab& lab, std::string address, std::uint16_t port) {
    auto ready = std::make_shared<std::promise<bool>>();
    auto readyFuture = ready->get_future();
    thread_ = lab.startInGateway([this, address, port, ready] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
      const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 4) == 0;
      ready->set_value(ok);
      if (!ok) {
        ::close(fd);
        return;
      }
      pollfd p{fd, POLLIN, 0};
      while (!stop_ && ::poll(&p, 1, 50) >= 0) {
        if (!(p.revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int c = ::accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
        if (c < 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        {
          std::lock_guard lock(mu_);
          peers_.emplace_back(text);
        }
        cv_.notify_all();
        ::close(c);
      }
      ::close(fd);
    });
    EXPECT_TRUE(readyFuture.get()) << "gateway listener on " << address;
  }
  ~GatewayListener() {
    stop_ = true;
    thread_->join();
  }
  // The address of the first connection, once there is one.
  std::optional<std::string> firstPeer(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !peers_.empty(); })) return std::nullopt;
    return peers_.front();
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> peers_;
  std::unique_ptr<testsupport::NamespaceThread> thread_;
};

// What a test learns of a connection made on the agent side.
struct Dialed {
  std::string localAddress;
  bool noDelay = false;
};

// Runs `dial` (scope -> awaitable Result<tcp::socket>) on the agent side; what
// the connection looked like, or the error. The socket is closed before its
// io_context goes away.
template <class Dial>
core::Result<Dialed> connectInAgent(Lab& lab, Dial dial) {
  std::optional<core::Result<Dialed>> out;
  lab.inAgent([&] {
    asio::io_context io;
    auto scope = core::Scope::root(io.get_executor());
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          core::Result<asio::ip::tcp::socket> socket = co_await dial(scope);
          if (!socket) {
            out.emplace(socket.error());
            co_return;
          }
          asio::ip::tcp::no_delay noDelay;
          socket->get_option(noDelay);
          out.emplace(Dialed{socket->local_endpoint().address().to_string(), noDelay.value()});
        },
        asio::detached);
    EXPECT_TRUE(testsupport::runUntil(io, [&] { return out.has_value(); }, 30s));
  });
  if (!out) return core::Error("dial did not finish");
  return std::move(*out);
}

// Dials through `dialer` on the agent side; the connection's local address, or the error.
core::Result<std::string> dialInAgent(Lab& lab, const LocalDialer& dialer, std::string host, std::uint16_t port) {
  auto dialed = connectInAgent(lab, [&](std::shared_ptr<core::Scope> scope) {
    return dialer.dial(std::move(scope), asio::ip::make_address_v4(host), port);
  });
  if (!dialed) return dialed.error();
  return dialed->localAddress;
}

core::Result<LocalDialer> dialerInAgent(Lab& lab, const Identity& identity) {
  std::optional<core::Result<LocalDialer>> out;
  lab.inAgent([&] { out.emplace(LocalTCPDialer(std::chrono::seconds(5), identity)); });
  return std::move(*out);
}

TEST_F(LabTest, LocalDialerConnectsFromTheDiscoveredInterfaceAndNoticesChanges) {
  // en8 leads to a link where nothing answers.
  ASSERT_NO_FATAL_FAILURE(bringUp({En7, {"en8", {"10.8.0.2/24"}, "gw8", {}}}));
  // The test's own listener takes the diagnostic port, so the simulator runs
  // without its TCP services.
  ASSERT_NO_FATAL_FAILURE(startSimulator({"-tcp", "none"}));
  auto found = scan();
  ASSERT_TRUE(found.result);
  ASSERT_EQ(found.result->Status, "FOUND");
  const Identity vehicle = *found.result->Vehicle;

  GatewayListener gateway(*lab_, "169.254.1.1", HSFZTransport::Diagnostic);
  auto dialer = dialerInAgent(*lab_, vehicle);
  ASSERT_TRUE(dialer.ok()) << dialer.error().message();
  EXPECT_EQ(dialer->interfaceName, "en7");
  EXPECT_GE(dialer->index, 1u);
  EXPECT_EQ(dialer->localAddress.to_string(), "169.254.3.4");
  auto local = dialInAgent(*lab_, *dialer, "169.254.1.1", HSFZTransport::Diagnostic);
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(*local, "169.254.3.4");
  EXPECT_EQ(gateway.firstPeer(10s), std::optional<std::string>("169.254.3.4"));

  // Nothing listens there: the error names the connection.
  auto refused = dialInAgent(*lab_, *dialer, "169.254.1.1", 6802);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("169.254.1.1:6802"), std::string::npos) << refused.error().message();

  // The adapter is re-addressed: no dialer for the old identity, and the old
  // dialer no longer connects.
  ASSERT_EQ(lab_->agentIp({"addr", "del", "169.254.3.4/16", "dev", "en7"}), "");
  ASSERT_EQ(lab_->agentIp({"addr", "add", "169.254.3.9/16", "dev", "en7"}), "");
  auto changed = dialerInAgent(*lab_, vehicle);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(), ErrInterfaceAddressChanged);
  EXPECT_FALSE(dialInAgent(*lab_, *dialer, "169.254.1.1", HSFZTransport::Diagnostic).ok());

  // The link goes down, then away.
  ASSERT_EQ(lab_->agentIp({"addr", "add", "169.254.3.4/16", "dev", "en7"}), "");
  ASSERT_TRUE(dialerInAgent(*lab_, vehicle).ok());
  ASSERT_EQ(lab_->agentIp({"link", "set", "en7", "down"}), "");
  auto down = dialerInAgent(*lab_, vehicle);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message(), ErrInterfaceUnavailable);
  ASSERT_EQ(lab_->agentIp({"link", "del", "en7"}), "");
  auto gone = dialerInAgent(*lab_, vehicle);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), ErrInterfaceUnavailable);
}

// The CLIENT's dialer for a diagnostic stream: the gateway's diagnostic port
// of the vehicle's protocol, from the adapter it was found on, no-delay set.
TEST_F(LabTest, VehicleDialerUsesTheDiagnosticPortOfTheVehiclesProtocol) {
  ASSERT_NO_FATAL_FAILURE(bringUp({En7}));
  ASSERT_NO_FATAL_FAILURE(startSimulator({"-tcp", "none"}));  // the test listens itself
  auto found = scan();
  ASSERT_TRUE(found.result);
  ASSERT_EQ(found.result->Status, "FOUND");
  const Identity doip = *found.result->Vehicle;
  ASSERT_EQ(doip.Protocol, ProtocolDoIP);
  Identity hsfz = doip;
  hsfz.Protocol = ProtocolHSFZ;
  hsfz.DoIP.reset();
  ASSERT_TRUE(ValidIdentity(hsfz));

  const auto dialVehicle = [&](const Identity& identity) {
    return connectInAgent(*lab_, [&](std::shared_ptr<core::Scope> scope) {
      return transport::DialVehicle(std::move(scope), identity);
    });
  };
  struct Case {
    const Identity& vehicle;
    std::uint16_t port;
  };
  for (const Case& c : {Case{hsfz, HSFZTransport::Diagnostic}, Case{doip, DoIPTransport::Diagnostic}}) {
    SCOPED_TRACE(c.vehicle.Protocol);
    // Only this protocol's port listens: a dial to the other one is refused.
    GatewayListener gateway(*lab_, "169.254.1.1", c.port);
    auto dialed = dialVehicle(c.vehicle);
    ASSERT_TRUE(dialed.ok()) << dialed.error().message();
    EXPECT_EQ(dialed->localAddress, "169.254.3.4");
    EXPECT_TRUE(dialed->noDelay);
    EXPECT_EQ(gateway.firstPeer(10s), std::optional<std::string>("169.254.3.4"));
  }

  // Nothing listens any more: the dialer's error, naming the connection, comes back.
  auto refused = dialVehicle(doip);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("169.254.1.1:13400"), std::string::npos) << refused.error().message();

  // The adapter is gone: the interface check refuses before anything is sent.
  ASSERT_EQ(lab_->agentIp({"link", "del", "en7"}), "");
  auto gone = dialVehicle(hsfz);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), ErrInterfaceUnavailable);
}

}  // namespace
