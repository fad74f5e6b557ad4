// The field tool enet-scan, run as a process inside the agent namespace of
// the network-namespace lab against the gateway simulator. It broadcasts, so
// it never runs anywhere else: without the lab these tests are skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/lab.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ExitStatus;
using testsupport::Lab;
using testsupport::LabLink;

// Each test lays one link between two namespaces, runs the scanner to its end and compares its
// exit code and printed text. The fixture owns the lab and the simulator, and a ScanRun carries
// what one run left behind. bringUp must come first, because startSimulator and scan both go
// through lab_. A fatal assertion leaves only the helper it stands in, so the tests wrap the
// helper calls to stop there as well.
constexpr auto Wait = 30s;  // a scan takes 2 s; only reached when something is wrong
constexpr std::string_view VIN1 = "WBA00000000000001";
const LabLink En7{"en7", {"169.254.3.4/16"}, "gw7", {"169.254.1.1/16"}};
const std::string ScanProgram = NA_BINARY_DIR "/enet-scan";

// exit stays empty when the child could not be started. exitedWith is then false for every code,
// and describe prints "none".
struct ScanRun {
  std::optional<ExitStatus> exit;
  std::string out;
  std::string err;

  bool exitedWith(int code) const { return exit && exit->exitedWith(code); }
  bool says(std::string_view text) const { return out.find(text) != std::string::npos; }
  std::string describe() const {
    return "exit: " + (exit ? exit->describe() : std::string("none")) + "\nstdout:\n" + out + "stderr:\n" + err;
  }
};

class EnetScanLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp and googletest then passes over the test body, so lab_ is not touched.
    // A missing binary is checked afterwards and fails, because with a usable lab it means a
    // broken build.
    if (auto reason = testsupport::labUnavailable()) GTEST_SKIP() << *reason;
    ASSERT_EQ(::access(ScanProgram.c_str(), X_OK), 0) << "no enet-scan at " << ScanProgram;
  }

  void bringUp(std::vector<LabLink> links) {
    lab_ = std::make_unique<Lab>(testsupport::LabPaths{NA_SOURCE_DIR "/tools/lab/lab.sh", NA_BINARY_DIR "/enet-sim"},
                                 std::move(links));
    ASSERT_TRUE(lab_->up()) << lab_->error();
  }

  void startSimulator(std::vector<std::string> args = {}) {
    // The new simulator is started before the assignment lets go of the old handle. A test that
    // starts several must reset sim_ in between.
    sim_ = lab_->startSimulator(args);
    ASSERT_NE(sim_, nullptr);
  }

  // enet-scan in the agent namespace, to its end.
  ScanRun scan(std::vector<std::string> args = {}) {
    ScanRun run;
    auto child = lab_->startInAgentNamespace(ScanProgram, args);
    if (!child) return run;
    child->closeStdin();
    // Each line gets its line end back, so an expected text may end in one or span several lines.
    // If the read yields nothing, out stays empty and the checks on it fail with describe.
    for (const auto& line : child->readAllLines(Wait).value_or(std::vector<std::string>{})) run.out += line + "\n";
    run.err = child->readStderr(Wait);
    run.exit = child->waitExit(Wait);
    return run;
  }

  // Members are destroyed in reverse order, so the simulator handle goes before the lab it runs
  // in. Keep lab_ declared first.
  std::unique_ptr<Lab> lab_;
  std::unique_ptr<Child> sim_;
};

TEST_F(EnetScanLabTest, PrintsTheVehicleAndWhatAnsweredOnEachProtocol) {
  ASSERT_NO_FATAL_FAILURE(bringUp({En7}));
  ASSERT_NO_FATAL_FAILURE(startSimulator({"-vin", std::string(VIN1), "-mac", "00:1A:2B:3C:4D:5E", "-logical-address",
                                          "0x1010", "-sync", "0x10"}));
  const ScanRun run = scan();
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  const std::string vin(VIN1);
  // Each text is searched for on its own, so the order of the sections is not checked. Texts that
  // stop before the line end leave the rest of that line open.
  for (const std::string& text : {
           // The adapters: the lab's en7 is scanned, the namespace's loopback is not.
           std::string("  en7: qualifies\n    169.254.3.4/16: scanned\n"),
           std::string("  lo: skipped: a loopback adapter\n"),
           // Each protocol's probe, with what answered.
           std::string("  en7 169.254.3.4/16, broadcast to 169.254.255.255:\n"),
           std::string("    HSFZ (UDP 6811): answered\n      VIN " + vin +
                       ", protocol HSFZ, gateway 169.254.1.1, MAC 00:1A:2B:3C:4D:5E"),
           std::string("    DOIP (UDP 13400): answered\n      VIN " + vin +
                       ", protocol DOIP, gateway 169.254.1.1, logical address 0x1010"),
           // The scan's outcome: the DoIP identity is the one reported.
           std::string("Result: FOUND (one vehicle answered)\n"),
           std::string("Vehicle: VIN " + vin + ", protocol DOIP, gateway 169.254.1.1"),
           std::string(", on en7 (169.254.3.4)\n"),
           std::string("Hint: none\n"),
       }) {
    EXPECT_TRUE(run.says(text)) << "missing:\n" << text << "\n" << run.describe();
  }
  EXPECT_EQ(run.err, "");
}

// A gateway that says nothing usable: no vehicle, a hint that says why, exit 1.
TEST_F(EnetScanLabTest, NoVehicleGivesTheHintAndExitOne) {
  // The hints end at or soon after the opening bracket, which pins the code but not the whole
  // explanation.
  struct Case {
    std::vector<std::string> simulator;
    std::string hint;
    std::string probeLine;  // what the probes say about it
  };
  const std::vector<Case> cases = {
      {{"-fault", "silent"}, "Hint: NO_RESPONSE (nothing answered", "    HSFZ (UDP 6811): no answer\n"},
      {{"-fault", "wrong-port"}, "Hint: UNEXPECTED_SOURCE (", "datagrams from an unexpected address or port were ignored"},
      {{"-fault", "malformed"}, "Hint: UNSUPPORTED_RESPONSE (", "an answer that could not be read was ignored"},
  };
  ASSERT_NO_FATAL_FAILURE(bringUp({En7}));
  for (const Case& c : cases) {
    // The last argument is the name of the fault, which tells the rounds apart in a failure.
    SCOPED_TRACE(c.simulator.back());
    ASSERT_NO_FATAL_FAILURE(startSimulator(c.simulator));
    const ScanRun run = scan();
    EXPECT_TRUE(run.exitedWith(1)) << run.describe();
    EXPECT_TRUE(run.says("Result: NOT_FOUND (no usable answer arrived)\n")) << run.describe();
    EXPECT_TRUE(run.says("Vehicle: none\n")) << run.describe();
    EXPECT_TRUE(run.says(c.hint)) << run.describe();
    EXPECT_TRUE(run.says(c.probeLine)) << run.describe();
    // Ends this round's simulator before the next one starts, so two faults do not answer the same
    // scan.
    sim_.reset();
  }
}

TEST_F(EnetScanLabTest, SaysWhyNothingQualifies) {
  // A /32 leaves no room for a gateway; then the adapter goes down.
  ASSERT_NO_FATAL_FAILURE(bringUp({{"en7", {"169.254.3.4/32"}, "gw7", {"169.254.1.1/16"}}}));
  ScanRun run = scan();
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  EXPECT_TRUE(run.says("  en7: qualifies\n    169.254.3.4/32: skipped: its prefix is outside /1 to /30")) << run.describe();
  EXPECT_TRUE(run.says("Result: NO_INTERFACE (")) << run.describe();
  // Without a usable address the probe section is left out altogether, not printed empty.
  EXPECT_FALSE(run.says("Probes")) << run.describe();

  // An empty text counts as success here. With the link down the adapter itself is refused, so the
  // reason moves from the address line to the adapter line.
  ASSERT_EQ(lab_->agentIp({"link", "set", "en7", "down"}), "");
  run = scan();
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  EXPECT_TRUE(run.says("  en7: skipped: down\n")) << run.describe();
  EXPECT_TRUE(run.says("Result: NO_INTERFACE (")) << run.describe();
}

TEST_F(EnetScanLabTest, BadOptionsExitTwoWithTheUsage) {
  ASSERT_NO_FATAL_FAILURE(bringUp({En7}));
  // One unknown option and one stray argument: both must be refused, with the usage on stderr and
  // nothing on stdout. Asking for help is no error, so there the usage is on stdout and the exit
  // code is 0.
  for (std::string arg : {"-nope", "en7"}) {
    SCOPED_TRACE(arg);
    const ScanRun run = scan({arg});
    EXPECT_TRUE(run.exitedWith(2)) << run.describe();
    EXPECT_EQ(run.out, "") << run.describe();
    EXPECT_NE(run.err.find("Usage of enet-scan:"), std::string::npos) << run.describe();
  }
  const ScanRun help = scan({"-help"});
  EXPECT_TRUE(help.exitedWith(0)) << help.describe();
  EXPECT_TRUE(help.says("Usage of enet-scan:")) << help.describe();
}

}  // namespace
