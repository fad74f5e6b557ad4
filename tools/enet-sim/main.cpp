// enet-sim: a simulated vehicle gateway for the network-namespace lab. It
// answers HSFZ identification on UDP 6811 and DoIP identification on UDP
// 13400 (on every interface of its namespace, each answer leaving through the
// link its request came in on), serves diagnostic messages on TCP 6801 (HSFZ)
// and 13400 (DoIP) and the terminal-15 status on TCP 6811, reports every
// request and answer as a JSON line on stdout (see events.h and README.md),
// and runs until SIGINT or SIGTERM.
#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "events.h"
#include "simulator.h"

namespace {

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  enetsim::CommandLine line = enetsim::parseCommandLine(args);
  if (line.help) {
    std::cout << enetsim::Usage;
    return 0;
  }
  if (!line.options) {
    std::cerr << "enet-sim: " << line.error << '\n' << enetsim::Usage;
    return ExitUsage;
  }

  boost::asio::io_context io;
  enetsim::EventLog log;
  enetsim::Simulator simulator(io, log, std::move(*line.options));
  if (auto failure = simulator.start()) {
    std::cerr << "enet-sim: " << *failure << '\n';
    return ExitFailure;
  }
  boost::asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](boost::system::error_code, int) { io.stop(); });
  io.run();
  return 0;
}
