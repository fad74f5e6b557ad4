// One service of the simulated gateway. The gateway is a set of services on
// one io_context: today the two UDP identification services; the TCP services
// (diagnostic messages, routing activation, terminal-15, OBD values) are
// further Service classes started the same way.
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
