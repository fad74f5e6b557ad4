// The diagnostic channel against the gateway simulator in the network-namespace
// lab: the vehicle is found by a scan, the channel leaves through the adapter it
// was found on, activates routing (DoIP) and reads DIDs of two ECUs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scope.h"
#include "fake_gateway.h"
#include "enet/discovery.h"
#include "support/io.h"
#include "support/lab.h"
#include "telemetry/diagnostic.h"
#include "telemetry/transport.h"
#include "telemetry/types.h"

namespace {

using namespace telemetry;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using testsupport::Lab;

const testsupport::LabLink En7{"en7", {"169.254.3.4/16"}, "gw7", {"169.254.1.1/16"}};
constexpr std::string_view VIN = "WBA00000000000001";

// An event member as text or number ("" or -1 when absent).
std::string text(const boost::json::object& ev, std::string_view key) {
  const boost::json::value* v = ev.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The simulator's plain car: the DME at 0x12 (F190 = the VIN, F197 = "DME")
// behind the gateway ECU 0x10 (F197 = "ZGW").
EcuProfile carProfile(std::string protocol) {
  EcuProfile p = telemetrytest::profileFor(std::move(protocol), 0xF197, 3);
  p.Identity = {Identification{0xF190, Bytes(VIN.begin(), VIN.end()), 0},
                Identification{0xF197, Bytes{'Z', 'G', 'W'}, 0x10}};
  return p;
}

class DiagnosticLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testsupport::labUnavailable()) GTEST_SKIP() << *reason;
    lab_ = std::make_unique<Lab>(testsupport::LabPaths{NA_SOURCE_DIR "/tools/lab/lab.sh", NA_BINARY_DIR "/enet-sim"},
                                 std::vector{En7});
    ASSERT_TRUE(lab_->up()) << lab_->error();
  }

  void startSimulator(std::vector<std::string> args) {
    sim_ = lab_->startSimulator(args);
    ASSERT_NE(sim_, nullptr);
  }

  // Runs `body` on an io_context on a thread inside the agent's namespace.
  template <class T>
  std::optional<T> inAgent(std::function<asio::awaitable<T>(std::shared_ptr<core::Scope>)> body) {
    std::optional<T> out;
    lab_->inAgent([&] {
      asio::io_context io;
      auto root = core::Scope::root(io.get_executor());
      std::exception_ptr failure;
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { out.emplace(co_await body(root)); },
          [&](std::exception_ptr e) { failure = e; });
      EXPECT_TRUE(testsupport::runUntil(io, [&] { return out.has_value() || failure; }, 30s));
      EXPECT_FALSE(failure);
    });
    return out;
  }

  enet::Identity discover() {
    auto found = inAgent<enet::Result>([](std::shared_ptr<core::Scope> scope) {
      return enet::Scan(std::move(scope), enet::DiscoveryTimings{1000ms});
    });
    EXPECT_TRUE(found && found->Vehicle) << (found ? found->Status : "no scan");
    return found && found->Vehicle ? *found->Vehicle : enet::Identity{};
  }

  struct Reads {
    core::Status opened;
    std::vector<core::Result<Bytes>> values;  // the profile ECU's F197, then the gateway's F197
    core::Status closed;
  };

  Reads readCar(const enet::Identity& vehicle, const EcuProfile& profile) {
    auto reads = inAgent<Reads>([&](std::shared_ptr<core::Scope> root) -> asio::awaitable<Reads> {
      Reads r;
      auto reader = co_await openDiagnostic(root, vehicle, profile);
      if (!reader) {
        r.opened = reader.error();
        co_return r;
      }
      r.values.push_back(co_await (*reader)->ReadDID(0xF197, 3));
      r.values.push_back(co_await readProfileDID(**reader, 0x10, 0xF197, 3, profile));
      r.closed = co_await (*reader)->Close();
      co_return r;
    });
    return reads.value_or(Reads{core::Error("did not run"), {}, {}});
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<testsupport::Child> sim_;
};

TEST_F(DiagnosticLab, ReadsThroughTheDiscoveredInterfaceOverBothProtocols) {
  // A version-3 gateway: the channel speaks the version the vehicle announced.
  ASSERT_NO_FATAL_FAILURE(startSimulator({"-vin", std::string(VIN), "-doip-version", "3"}));
  const enet::Identity doip = discover();
  ASSERT_EQ(doip.Protocol, "DOIP");
  ASSERT_EQ(doip.DoIP->Version, 3);
  enet::Identity hsfz = doip;
  hsfz.Protocol = "HSFZ";
  hsfz.DoIP.reset();

  for (const enet::Identity* vehicle : std::vector<const enet::Identity*>{&doip, &hsfz}) {
    SCOPED_TRACE(vehicle->Protocol);
    Reads r = readCar(*vehicle, carProfile(vehicle->Protocol));
    ASSERT_TRUE(r.opened.ok()) << r.opened.message();
    ASSERT_EQ(r.values.size(), 2u);
    ASSERT_TRUE(r.values[0].ok()) << r.values[0].error().message();
    EXPECT_EQ(*r.values[0], (Bytes{'D', 'M', 'E'}));
    ASSERT_TRUE(r.values[1].ok()) << r.values[1].error().message();
    EXPECT_EQ(*r.values[1], (Bytes{'Z', 'G', 'W'}));
    EXPECT_TRUE(r.closed.ok()) << r.closed.message();

    // The connection came from the adapter the car was found on.
    auto connected = sim_->waitForEvent(
        [&](const boost::json::object& ev) {
          return text(ev, "event") == "connected" && text(ev, "protocol") == vehicle->Protocol;
        },
        5s);
    ASSERT_TRUE(connected);
    EXPECT_EQ(text(*connected, "peer").substr(0, text(*connected, "peer").find(':')), "169.254.3.4");
    if (vehicle == &doip) {
      auto activation = sim_->waitForEvent(
          [](const boost::json::object& ev) { return text(ev, "kind") == "routingActivation"; }, 5s);
      ASSERT_TRUE(activation);
      EXPECT_EQ(activation->at("source"), 0x0EF4);
    }
  }
}

TEST_F(DiagnosticLab, RefusalsAndAMisbehavingGateway) {
  ASSERT_NO_FATAL_FAILURE(startSimulator({"-vin", std::string(VIN), "-config",
                                          testsupport::carConfig("channel-garbage.json",
                                                                 R"({"connectionFaults":{"doip":{"kind":"garbage","after":1}}})")}));
  const enet::Identity doip = discover();
  ASSERT_EQ(doip.Protocol, "DOIP");

  // A profile that is not usable, or not of the vehicle's protocol: refused before dialing.
  EcuProfile unqualified = carProfile("DOIP");
  unqualified.Qualified = false;
  for (const EcuProfile& p : {unqualified, carProfile("HSFZ")}) {
    Reads r = readCar(doip, p);
    ASSERT_FALSE(r.opened.ok());
    EXPECT_TRUE(r.opened.error().is(ConnectionRefused)) << r.opened.message();
  }

  // Routing is activated, then the gateway answers the request with garbage
  // that claims a length of 0xFFFFFFFF: never read, an invalid response.
  Reads r = readCar(doip, carProfile("DOIP"));
  ASSERT_TRUE(r.opened.ok()) << r.opened.message();
  ASSERT_FALSE(r.values.empty());
  ASSERT_FALSE(r.values[0].ok());
  EXPECT_TRUE(r.values[0].error().is(InvalidResponse)) << r.values[0].error().message();
}

}  // namespace
