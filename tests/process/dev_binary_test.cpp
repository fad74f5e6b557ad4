// build/network-agent-dev against build/network-agent: the same entry, the
// same control channel, one more option (-dev-bridge-port) that only the
// development binary accepts. Agents get a relay on 127.0.0.1 port 9 and start
// no session, so nothing leaves the machine and no bridge is started.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ChildSpec;
using testsupport::ExitStatus;
using testsupport::member;
using testsupport::parseEvent;

constexpr auto Wait = 20s;  // only reached when something is wrong
// Added by withArgs to each command line built from it. None of the inputs below asks for a
// session, so the address has to pass the agent's checks at start and nothing more.
const std::string Relay = "https://127.0.0.1:9";
// Searched for as a substring of the usage text on stderr, so a changed wording of the option's
// help has to be changed here too.
const std::string PortHelp = "Listening port of the loopback gateway bridge on 127.0.0.1";

// What one finished run left behind. An empty `exit` means no status was collected within the
// limit: exitedWith() is then false for any code and describe() prints "none", so a hung program
// shows up as a failed status check with its output attached.
struct Outcome {
  std::optional<ExitStatus> exit;
  std::vector<std::string> out;
  std::string err;

  bool exitedWith(int code) const { return exit && exit->exitedWith(code); }
  std::string describe() const {
    std::string text = "exit: " + (exit ? exit->describe() : std::string("none")) + "\nstdout:\n";
    for (const auto& l : out) text += "  " + l + "\n";
    return text + "stderr:\n" + err;
  }
};

// Runs `program` with `args` and `input` on stdin to its end.
Outcome run(const std::string& program, std::vector<std::string> args, std::string_view input = "") {
  ChildSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  Child child(std::move(spec));
  (void)child.write(input, Wait);
  // End of input is what makes an agent without a session finish. It has to come before
  // readAllLines(), which collects stdout to its end and would otherwise sit out the whole limit.
  child.closeStdin();
  Outcome r;
  // A read that gives no value becomes an empty list, so tests that expect output check the number
  // of lines before they index into it.
  r.out = child.readAllLines(Wait).value_or(std::vector<std::string>{});
  r.err = child.readStderr(Wait);
  r.exit = child.waitExit(Wait);
  return r;
}

// Puts `more` behind a complete, valid set of options. The position matters for the case with a
// bare "-dev-bridge-port": as the last argument it has nothing after it that could be taken for
// its value.
std::vector<std::string> withArgs(std::vector<std::string> more) {
  std::vector<std::string> args = {"-role", "HOST", "-relay", Relay};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(DevBinary, StartsWithItsPortOptionAndWritesTheInitialState) {
  // Both spellings of an option are covered, value as the next argument and value after "=",
  // together with 65535, the highest port number there is.
  const std::vector<std::vector<std::string>> cases = {
      {},                                 // the default port
      {"-dev-bridge-port", "16801"},
      {"-dev-bridge-port=6801"},
      {"-dev-bridge-port", "65535"},
  };
  // The product's first STATE event, byte for byte: the dev binary differs in nothing else.
  const Outcome product = run(NA_AGENT_BINARY, withArgs({}));
  ASSERT_TRUE(product.exitedWith(0)) << product.describe();
  // Guards out[0], which every case below is compared with.
  ASSERT_EQ(product.out.size(), 1u) << product.describe();
  for (const auto& more : cases) {
    // back() on the empty default case would be undefined, hence the fixed label for it.
    SCOPED_TRACE(more.empty() ? std::string("default") : more.back());
    const Outcome dev = run(NA_AGENT_DEV_BINARY, withArgs(more));
    EXPECT_TRUE(dev.exitedWith(0)) << dev.describe();
    ASSERT_EQ(dev.out.size(), 1u) << dev.describe();
    EXPECT_EQ(dev.out[0], product.out[0]);
    auto ev = parseEvent(dev.out[0]);
    ASSERT_TRUE(ev);
    EXPECT_EQ(member(*ev, {"state", "status"}), "IDLE");
    EXPECT_EQ(member(*ev, {"state", "bridgeStatus"}), "INACTIVE");
    EXPECT_EQ(dev.err, "");
  }
}

TEST(DevBinary, CommandsGetTheSameResultsAsFromTheProduct) {
  // A blank line, a command that works without a session and a type the agent does not know:
  // skipping, success and refusal are compared in one run.
  const std::string input = "\n{\"id\":\"7\",\"type\":\"END_SESSION\"}\n{\"id\":\"8\",\"type\":\"NOPE\"}\n";
  const Outcome product = run(NA_AGENT_BINARY, withArgs({}), input);
  const Outcome dev = run(NA_AGENT_DEV_BINARY, withArgs({"-dev-bridge-port", "16802"}), input);
  EXPECT_TRUE(product.exitedWith(0)) << product.describe();
  EXPECT_TRUE(dev.exitedWith(0)) << dev.describe();
  // Keeps the comparison below from passing on two equally empty outputs. Three lines are the
  // least to expect: the initial state and one result for each of the two ids.
  EXPECT_GE(dev.out.size(), 3u) << dev.describe();
  EXPECT_EQ(dev.out, product.out);
}

TEST(DevBinary, ABadPortExitsTwoWithTheUsage) {
  // The numbers sit just outside 1 to 65535 on both sides (0, -1, 65536). The others are not plain
  // decimal: letters, a trailing "x", a hex prefix, an empty value and no value.
  const std::vector<std::vector<std::string>> cases = {
      {"-dev-bridge-port", "0"},     {"-dev-bridge-port", "65536"}, {"-dev-bridge-port", "abc"},
      {"-dev-bridge-port", "-1"},    {"-dev-bridge-port="},         {"-dev-bridge-port", "6801x"},
      {"-dev-bridge-port", "0x10"},  {"-dev-bridge-port"},  // no value at all
  };
  for (const auto& more : cases) {
    SCOPED_TRACE(more.back());
    const Outcome dev = run(NA_AGENT_DEV_BINARY, withArgs(more));
    // Status 2 stands for a command line that cannot be parsed. A command line that parses but
    // cannot be started with ends in 1, as StartupFailuresAreTheProducts expects.
    EXPECT_TRUE(dev.exitedWith(2)) << dev.describe();
    EXPECT_TRUE(dev.out.empty()) << dev.describe();
    EXPECT_NE(dev.err.find("Usage of network-agent-dev:"), std::string::npos) << dev.err;
    EXPECT_NE(dev.err.find("-dev-bridge-port port"), std::string::npos) << dev.err;
    EXPECT_NE(dev.err.find(PortHelp), std::string::npos) << dev.err;
    // The agent's own options are all still there.
    for (std::string_view option : {"-role", "-relay", "-relay-catalog", "-allow-local-http", "-bridge-helper",
                                    "-allow-experimental-telemetry"}) {
      EXPECT_NE(dev.err.find(option), std::string::npos) << option;
    }
  }
}

TEST(DevBinary, HelpListsThePortOption) {
  // Run without -role and -relay: help has to work before any required option is checked. The text
  // goes to stderr here as well, but the status is 0, unlike the same usage after a bad port.
  const Outcome dev = run(NA_AGENT_DEV_BINARY, {"-help"});
  EXPECT_TRUE(dev.exitedWith(0)) << dev.describe();
  EXPECT_NE(dev.err.find("-dev-bridge-port port"), std::string::npos) << dev.err;
  EXPECT_NE(dev.err.find("default 6801"), std::string::npos) << dev.err;
}

TEST(DevBinary, TheProductRefusesTheDevOption) {
  for (const auto& more : std::vector<std::vector<std::string>>{{"-dev-bridge-port", "6801"}, {"-dev-bridge-port=6801"}}) {
    SCOPED_TRACE(more.front());
    const Outcome product = run(NA_AGENT_BINARY, withArgs(more));
    EXPECT_TRUE(product.exitedWith(2)) << product.describe();
    EXPECT_TRUE(product.out.empty()) << product.describe();
    EXPECT_NE(product.err.find("flag provided but not defined: -dev-bridge-port"), std::string::npos) << product.err;
    EXPECT_NE(product.err.find("Usage of network-agent:"), std::string::npos) << product.err;
    // The refusal itself names "-dev-bridge-port", so the search is for the name followed by "
    // port", the form of its entry in the usage. That entry must be absent from the product's
    // list.
    EXPECT_EQ(product.err.find("dev-bridge-port port"), std::string::npos) << product.err;
  }
}

TEST(DevBinary, StartupFailuresAreTheProducts) {
  // Both command lines parse and then fail at start: the role in lower case, and -bridge-helper on
  // an agent with otherwise valid options.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-role", "host", "-relay", Relay, "-dev-bridge-port", "6801"},
           {"-role", "HOST", "-relay", Relay, "-bridge-helper"}}) {
    SCOPED_TRACE(args[1]);
    std::vector<std::string> productArgs;
    // Copies the arguments up to the development option, which the product would refuse with
    // status 2 before reaching the failure under test. The first case shrinks to its role and
    // relay; the second has no such option and is passed on whole.
    for (const auto& a : args) {
      if (a == "-dev-bridge-port") break;
      productArgs.push_back(a);
    }
    const Outcome product = run(NA_AGENT_BINARY, productArgs);
    const Outcome dev = run(NA_AGENT_DEV_BINARY, args);
    EXPECT_TRUE(dev.exitedWith(1)) << dev.describe();
    EXPECT_TRUE(product.exitedWith(1)) << product.describe();
    // Compared as whole texts, so a message that named its own program would break the equality.
    EXPECT_EQ(dev.err, product.err);
    EXPECT_TRUE(dev.out.empty());
  }
}

}  // namespace
