// The whole simulated car on one io_context: the UDP identification services
// and the TCP services (diagnostic messages over HSFZ and DoIP, terminal 15),
// configured from the command line or a configuration file. The enet-sim
// program is this plus a signal handler; a test can start one in-process on
// 127.0.0.1 with every port 0 and read the bound ports from ports() or from
// the "ready" event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "core/error.h"
#include "events.h"
#include "gateway.h"
#include "service.h"
#include "vehicle.h"

namespace enetsim {

struct Options {
  boost::asio::ip::address_v4 bind = boost::asio::ip::address_v4::any();
  // UDP identification.
  std::uint16_t hsfzPort = 6811;
  std::uint16_t doipPort = 13400;
  bool hsfz = true;
  bool doip = true;
  // TCP services.
  std::uint16_t hsfzDiagPort = 6801;
  std::uint16_t doipDiagPort = 13400;
  std::uint16_t terminal15Port = 6811;
  bool hsfzDiag = true;
  bool doipDiag = true;
  bool terminal15 = true;

  Vehicle vehicle;
  Behaviour behaviour;  // faults of the identification services
  Gateway gateway = defaultGateway(vehicle);
};

extern const std::string_view Usage;

// The outcome of a command line: options, a request for the usage text, or
// the reason it was refused.
struct CommandLine {
  std::optional<Options> options;
  bool help = false;
  std::string error;
};
// `args` without the program name.
CommandLine parseCommandLine(std::span<const std::string_view> args);

class Simulator {
 public:
  Simulator(boost::asio::io_context& io, EventLog& log, Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens every service's socket and writes the "ready" event; the reason
  // when a service cannot start.
  std::optional<std::string> start();

  // The bound ports (0 for a service that does not run), valid after start().
  struct Ports {
    std::uint16_t hsfz = 0, doip = 0;                          // UDP identification
    std::uint16_t hsfzDiag = 0, doipDiag = 0, terminal15 = 0;  // TCP
  };
  Ports ports() const { return ports_; }
  const Options& options() const { return options_; }

 private:
  struct Parts;
  Options options_;
  EventLog& log_;
  boost::asio::io_context& io_;
  std::unique_ptr<Parts> parts_;
  Ports ports_;
};

}  // namespace enetsim
