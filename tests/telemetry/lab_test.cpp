// The ignition reading against the gateway simulator in the network-namespace
// lab: the terminal-15 request leaves through the vehicle's adapter, and every
// way the gateway can answer (or not) ends in a sample or a named error.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scope.h"
#include "enet/identity.h"
#include "support/io.h"
#include "support/lab.h"
#include "support/vehicle.h"
#include "telemetry/hsfz.h"
#include "telemetry/registry.h"
#include "test_profiles.h"

namespace {

using namespace telemetry;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using testsupport::Lab;

const testsupport::LabLink En7{"en7", {"169.254.3.4/16"}, "gw7", {"169.254.1.1/16"}};

class TelemetryLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testsupport::labUnavailable()) GTEST_SKIP() << *reason;
    lab = std::make_unique<Lab>(testsupport::LabPaths{NA_SOURCE_DIR "/tools/lab/lab.sh", NA_BINARY_DIR "/enet-sim"},
                                std::vector{En7});
    ASSERT_TRUE(lab->up()) << lab->error();
  }

  // One read by `provider` on a thread inside the agent's namespace.
  Reading readInLab(BMWTelemetryProvider& provider, const enet::Identity& vehicle) {
    std::optional<Reading> out;
    lab->inAgent([&] {
      asio::io_context io;
      auto root = core::Scope::root(io.get_executor());
      std::exception_ptr failure;
      asio::co_spawn(io, provider.Read(root, vehicle), [&](std::exception_ptr e, Reading r) {
        failure = e;
        if (!e) out.emplace(std::move(r));
      });
      EXPECT_TRUE(testsupport::runUntil(io, [&] { return out.has_value() || failure; }));
      EXPECT_FALSE(failure);
    });
    return out.value_or(Reading{Unknown(), core::Error("no reading")});
  }

  std::unique_ptr<Lab> lab;
};

TEST_F(TelemetryLab, TerminalFifteenFromTheSimulator) {
  ASSERT_TRUE(enet::ValidIdentity(testsupport::labVehicle()));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string ignition;  // empty: the read fails
    std::string reason;    // errorReason of the failure
  };
  const std::vector<Case> cases = {
      {"on", {"-terminal15", "on"}, "ON", ""},
      {"off", {"-terminal15", "off"}, "OFF", ""},
      {"unknown state", {"-terminal15", "0x08"}, "", "CONNECTION_ERROR"},
      {"silent",
       {"-config", testsupport::carConfig("kl15-silent.json", R"({"connectionFaults":{"terminal15":{"kind":"silent"}}})")},
       "", "TIMEOUT"},
      {"garbage",
       {"-config", testsupport::carConfig("kl15-garbage.json", R"({"connectionFaults":{"terminal15":{"kind":"garbage"}}})")},
       "", "CONNECTION_ERROR"},
      {"hangup",
       {"-config", testsupport::carConfig("kl15-hangup.json", R"({"connectionFaults":{"terminal15":{"kind":"hangup"}}})")},
       "", "CONNECTION_ERROR"},
      {"nothing listens", {"-tcp", "none"}, "", "CONNECTION_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (c.args.front() != "-tcp") args.insert(args.end(), {"-tcp", "kl15"});
    auto sim = lab->startSimulator(args);
    ASSERT_NE(sim, nullptr);
    HSFZProvider provider;
    Reading r = readInLab(provider, testsupport::labVehicle());
    if (c.ignition.empty()) {
      ASSERT_FALSE(r.Err.ok()) << r.Sample.Ignition;
      EXPECT_EQ(errorReason(r.Err.error()), c.reason) << r.Err.error().message();
      EXPECT_EQ(r.Sample, Unknown());
    } else {
      ASSERT_TRUE(r.Err.ok()) << r.Err.error().message();
      EXPECT_EQ(r.Sample.Ignition, c.ignition);
      EXPECT_EQ(r.Sample.EngineState, "UNKNOWN");
    }
  }
}

// The provider the agent builds: no profile is usable automatically, so a
// read gives the gateway's ignition and says the other signals are unsupported.
TEST_F(TelemetryLab, TheAgentsProviderReadsTheIgnition) {
  auto sim = lab->startSimulator({"-tcp", "kl15", "-terminal15", "off"});
  ASSERT_NE(sim, nullptr);
  auto provider = NewProfileProviderWithOptions(false);
  ASSERT_TRUE(provider.ok());
  Reading r = readInLab(**provider, testsupport::labVehicle());
  ASSERT_TRUE(r.Err.ok()) << r.Err.error().message();
  EXPECT_EQ(r.Sample.Ignition, "OFF");
  EXPECT_EQ(r.Sample.Source, "HSFZ_KL15");
  EXPECT_EQ(*r.Sample.Support, (Support{"", false, "UNSUPPORTED", "AVAILABLE", "UNSUPPORTED"}));

  auto refused = NewProfileProviderWithOptions(true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "experimental telemetry requires a developer build (-tags telemetryprobe)");
}

// A profile made for the simulated car: discovery matches it by the VIN, and
// every read checks the VIN again and reads the three signals over the
// diagnostic channel, next to the gateway's terminal 15.
TEST_F(TelemetryLab, AProfileForTheCarReadsItsSignalsThroughTheChannel) {
  const enet::Identity car = testsupport::labVehicle();
  const std::string config = testsupport::carConfig("profiled-car.json", R"({
    "terminal15": "on",
    "ecus": [{"address": "0x12", "dids": {
      "F190": "5742413030303030303030303030303031", "5815": "7D", "4807": "0D48", "1234": "01"}}]})");
  auto sim = lab->startSimulator({"-tcp", "hsfz,kl15", "-config", config});
  ASSERT_NE(sim, nullptr);

  auto provider = NewProfileProvider();
  const telemetry::Bytes vin(car.VIN.begin(), car.VIN.end());
  auto other = compileProfile(false, telemetrytest::verifiedProfile("f-other-v1", telemetry::Bytes{'W', 'B', 'Y'}));
  auto mine = compileProfile(false, telemetrytest::verifiedProfile("f-lab-v1", vin));
  ASSERT_TRUE(other && mine);
  provider->profiles = {*other, *mine};

  Reading first = readInLab(*provider, car);
  ASSERT_TRUE(first.Err.ok()) << first.Err.error().message();
  ASSERT_TRUE(provider->selected());
  EXPECT_EQ(provider->selected()->ID, "f-lab-v1");
  EXPECT_EQ(first.Sample.Source, "BMW_DIAGNOSTICS");
  ASSERT_TRUE(first.Sample.BatteryVoltage);
  EXPECT_DOUBLE_EQ(*first.Sample.BatteryVoltage, 12.5);
  EXPECT_EQ(first.Sample.Ignition, "ON");

  Reading second = readInLab(*provider, car);
  ASSERT_TRUE(second.Err.ok()) << second.Err.error().message();
  EXPECT_EQ(second.Sample.EngineState, "RUNNING");  // 850 rpm, seen twice
  EXPECT_EQ(*second.Sample.Support, (Support{"f-lab-v1", false, "AVAILABLE", "AVAILABLE", "AVAILABLE"}));
  EXPECT_TRUE(second.Sample.Valid());
}

}  // namespace
