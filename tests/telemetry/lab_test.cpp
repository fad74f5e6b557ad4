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

}  // namespace
