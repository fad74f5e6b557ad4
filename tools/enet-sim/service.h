// One service of the simulated gateway. The gateway is a set of services on
// one io_context (simulator.h): the two UDP identification services
// (identification.h) and the TCP services for diagnostic messages over HSFZ
// and DoIP and for the terminal-15 status (tcp.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace enetsim {

class Service {
 public:
  virtual ~Service() = default;
  virtual std::string_view name() const = 0;
  // Opens the service's sockets and starts serving; the reason when it cannot.
  virtual std::optional<std::string> start() = 0;
};

}  // namespace enetsim
