// The diagnostic channel against the gateway simulator in the network-namespace
// lab: the vehicle is found by a scan, the channel leaves through the adapter it
// was found on, activates routing (DoIP) and reads DIDs of two ECUs. Then the
// agent's standard OBD-II provider over the same channel: it finds the
// powertrain ECU, reads the configured voltage and engine speed, and survives
// ECUs and gateways that stay silent, hang up, stall or answer garbage.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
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
#include "telemetry/standard_obd.h"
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
    sim_.reset();  // the previous simulator frees its ports first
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

  // One read of the OBD provider under the telemetry service's 1 s deadline.
  Reading readObd(StandardObdProvider& provider, const enet::Identity& vehicle) {
    auto r = inAgent<Reading>([&](std::shared_ptr<core::Scope> root) {
      auto limited = root->childWithDeadline(1000ms);
      return provider.Read(limited, vehicle);
    });
    return r.value_or(Reading{Unknown(), core::Error("no reading")});
  }

  // The agent's provider, logging into `logs`.
  static std::unique_ptr<StandardObdProvider> obdProvider(std::vector<std::string>& logs) {
    auto p = NewStandardObdProvider();
    p->Logf = [&logs](std::string_view line) { logs.emplace_back(line); };
    return p;
  }

  // The vehicle the scan found, as an HSFZ vehicle when `protocol` says so.
  static enet::Identity as(enet::Identity vehicle, std::string_view protocol) {
    if (protocol == enet::ProtocolHSFZ) {
      vehicle.Protocol = protocol;
      vehicle.DoIP.reset();
    }
    return vehicle;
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

TEST_F(DiagnosticLab, StandardObdFindsTheDmeAndReadsItOverBothProtocols) {
  const std::string config = testsupport::carConfig(
      "obd-dme.json", R"({"ecus":[{"address":"0x10","dids":{"F197":"5A4757"}},)"
                      R"({"address":"0x12","obd":{"rpm":1500,"voltage":13.8}}],"terminal15":"on"})");
  ASSERT_NO_FATAL_FAILURE(startSimulator({"-vin", std::string(VIN), "-config", config}));
  const enet::Identity found = discover();
  ASSERT_EQ(found.Protocol, "DOIP");

  for (std::string_view protocol : {enet::ProtocolHSFZ, enet::ProtocolDoIP}) {
    SCOPED_TRACE(protocol);
    const enet::Identity vehicle = as(found, protocol);
    std::vector<std::string> logs;
    auto obd = obdProvider(logs);

    Reading first = readObd(*obd, vehicle);
    ASSERT_TRUE(first.Err.ok()) << first.Err.error().message();
    EXPECT_FALSE(first.Sample.BatteryVoltage) << "the first read only discovers";
    EXPECT_TRUE(obd->initialised());
    ASSERT_GE(logs.size(), 3u);
    EXPECT_EQ(logs[0], "OBD-II capability discovery (" + std::string(protocol) + ")");
    EXPECT_EQ(logs[1], "Mode 01 PID 0x0C: SUPPORTED; powertrain ECU: DME/DDE candidate 0x0012");
    EXPECT_EQ(logs[2], "Mode 01 PID 0x42: SUPPORTED; powertrain ECU: DME/DDE candidate 0x0012");

    Reading second = readObd(*obd, vehicle);
    ASSERT_TRUE(second.Err.ok()) << second.Err.error().message();
    EXPECT_EQ(second.Sample.BatteryVoltage, 13.8);
    EXPECT_EQ(second.Sample.Support->Battery, "AVAILABLE");
    Reading third = readObd(*obd, vehicle);
    EXPECT_EQ(third.Sample.EngineState, "RUNNING") << "1500 rpm, confirmed by the second reading";
    EXPECT_EQ(third.Sample.Support->Engine, "AVAILABLE");
    EXPECT_TRUE(third.Sample.Valid());
    if (protocol == enet::ProtocolHSFZ) {
      // The ignition comes from the gateway's terminal 15 (an HSFZ service).
      EXPECT_EQ(third.Sample.Ignition, "ON");
      EXPECT_EQ(third.Sample.Sources.Ignition.Source, "HSFZ_KL15");
    }
  }
}

TEST_F(DiagnosticLab, StandardObdWithMisbehavingEcusAndGateways) {
  struct Case {
    std::string name;
    std::string config;
    std::string_view protocol;
    std::string status;     // Support.Battery of the second read
    std::string candidate;  // why the primary candidate 0x12 failed
  };
  const std::vector<Case> cases = {
      {"the DME at the secondary address", R"({"ecus":[{"address":"0x13","obd":{"voltage":12.5}}]})", "HSFZ",
       "AVAILABLE", "CONNECTION_ERROR"},
      {"a silent DME", R"({"ecus":[{"address":"0x12","obd":{"voltage":12.5},"faults":{"silent":true}}]})", "HSFZ",
       "CONNECTION_ERROR", "TIMEOUT"},
      {"a gateway that hangs up", R"({"connectionFaults":{"hsfz":{"kind":"hangup"}}})", "HSFZ", "CONNECTION_ERROR",
       "CONNECTION_ERROR"},
      {"a gateway that answers garbage", R"({"connectionFaults":{"doip":{"kind":"garbage","after":1}}})", "DOIP",
       "INVALID_RESPONSE", "INVALID_RESPONSE"},
      {"a gateway that stalls", R"({"connectionFaults":{"doip":{"kind":"stall","after":1}}})", "DOIP", "TIMEOUT",
       "TIMEOUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(
        startSimulator({"-vin", std::string(VIN), "-config", testsupport::carConfig("obd-fault.json", c.config)}));
    const enet::Identity vehicle = as(discover(), c.protocol);
    std::vector<std::string> logs;
    auto obd = obdProvider(logs);
    Reading first = readObd(*obd, vehicle);
    ASSERT_TRUE(first.Err.ok()) << first.Err.error().message();
    Reading second = readObd(*obd, vehicle);
    ASSERT_TRUE(second.Err.ok()) << second.Err.error().message();
    EXPECT_EQ(second.Sample.Support->Battery, c.status);
    EXPECT_EQ(second.Sample.BatteryVoltage.has_value(), c.status == "AVAILABLE");
    EXPECT_TRUE(second.Sample.Valid());
    EXPECT_NE(std::find(logs.begin(), logs.end(), "OBD-II candidate 0x0012 unavailable: " + c.candidate), logs.end());
  }
}

}  // namespace
