// enet-sim: a simulated vehicle gateway for the network-namespace lab. It
// answers HSFZ identification on UDP 6811 and DoIP identification on UDP
// 13400 (on every interface of its namespace, each answer leaving through the
// link its request came in on), reports every request and answer as a JSON
// line on stdout (see events.h), and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "events.h"
#include "identification.h"
#include "vehicle.h"

namespace {

namespace asio = boost::asio;

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

constexpr std::string_view Usage = R"(Usage of enet-sim:
  -bind ADDR          IPv4 address the services listen on (default 0.0.0.0)
  -hsfz-port N        HSFZ identification port (default 6811; 0: any free port)
  -doip-port N        DoIP identification port (default 13400; 0: any free port)
  -protocols LIST     which identification services run: hsfz,doip (default), hsfz or doip
  -vin VIN            the vehicle's VIN (default WBA00000000000001)
  -mac HEX12          gateway MAC in the HSFZ answer, 12 hex digits or with colons; "none" leaves it out
  -diag-address HEX   the two hex digits after DIAGADR (default 10)
  -doip-version N     DoIP protocol version of the answer (default 2)
  -logical-address N  DoIP logical address (default 0x1000)
  -eid HEX12          DoIP EID (default 001A2B3C4D5E)
  -gid HEX12          DoIP GID (default 001A2B3C4D5E)
  -further-action N   DoIP further action byte (default 0)
  -sync none|N        DoIP VIN/GID sync status; none gives a 40-byte answer (default none)
  -fault NAME         none, silent, malformed, wrong-port, second-vehicle or flood (default none)
  -fault-on LIST      which services the fault applies to: hsfz,doip (default), hsfz or doip
  -flood-count N      answers per request with -fault flood (default 64)
  -second-vin VIN     VIN of the second vehicle with -fault second-vehicle (default WBA00000000000002)
Numbers may be decimal or 0x-prefixed hexadecimal.
)";

int bad(std::string_view message) {
  std::cerr << "enet-sim: " << message << '\n' << Usage;
  return ExitUsage;
}

std::optional<std::uint64_t> parseNumber(std::string_view v, std::uint64_t max) {
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  }
  if (v.empty() || v.size() > 16) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (n > max) return std::nullopt;
  return n;
}

// Twelve hexadecimal digits, optionally in colon-separated pairs.
std::optional<std::string> parseHex12(std::string_view v) {
  std::string digits;
  for (char c : v) {
    if (c == ':') continue;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
    digits.push_back(c);
  }
  if (digits.size() != 12) return std::nullopt;
  return digits;
}

std::vector<std::uint8_t> hexBytes(std::string_view digits) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(*parseNumber("0x" + std::string(digits.substr(i, 2)), 0xFF)));
  }
  return out;
}

struct Options {
  asio::ip::address_v4 bind = asio::ip::address_v4::any();
  std::uint16_t hsfzPort = 6811;
  std::uint16_t doipPort = 13400;
  bool hsfz = true;
  bool doip = true;
  enetsim::Vehicle vehicle;
  enetsim::Behaviour behaviour;
};

// Parses "-name value" and "-name=value"; the usage status on a bad option.
std::optional<int> parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      std::cout << Usage;
      return 0;
    }
    if (arg.size() < 2 || arg[0] != '-') return bad("unexpected argument " + std::string(arg));
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string name(arg);
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return bad("flag needs an argument: -" + name);
    }
    const auto invalid = [&] { return bad("invalid value \"" + value + "\" for -" + name); };
    if (name == "bind") {
      boost::system::error_code ec;
      o.bind = asio::ip::make_address_v4(value, ec);
      if (ec) return invalid();
    } else if (name == "hsfz-port" || name == "doip-port") {
      auto n = parseNumber(value, 0xFFFF);
      if (!n) return invalid();
      (name == "hsfz-port" ? o.hsfzPort : o.doipPort) = static_cast<std::uint16_t>(*n);
    } else if (name == "protocols") {
      o.hsfz = value.find("hsfz") != std::string::npos;
      o.doip = value.find("doip") != std::string::npos;
      if (!o.hsfz && !o.doip) return invalid();
    } else if (name == "vin" || name == "second-vin") {
      if (value.size() != 17) return invalid();
      (name == "vin" ? o.vehicle.vin : o.behaviour.secondVin) = value;
    } else if (name == "mac") {
      if (value == "none") {
        o.vehicle.mac.clear();
      } else if (auto d = parseHex12(value)) {
        o.vehicle.mac = *d;
      } else {
        return invalid();
      }
    } else if (name == "diag-address") {
      auto n = parseNumber("0x" + value, 0xFF);
      if (!n) return invalid();
      o.vehicle.diagAddress = static_cast<std::uint8_t>(*n);
    } else if (name == "doip-version" || name == "further-action") {
      auto n = parseNumber(value, 0xFF);
      if (!n) return invalid();
      (name == "doip-version" ? o.vehicle.doipVersion : o.vehicle.furtherAction) = static_cast<std::uint8_t>(*n);
    } else if (name == "logical-address") {
      auto n = parseNumber(value, 0xFFFF);
      if (!n) return invalid();
      o.vehicle.logicalAddress = static_cast<std::uint16_t>(*n);
    } else if (name == "eid" || name == "gid") {
      auto d = parseHex12(value);
      if (!d) return invalid();
      (name == "eid" ? o.vehicle.eid : o.vehicle.gid) = hexBytes(*d);
    } else if (name == "sync") {
      if (value == "none") {
        o.vehicle.syncStatus.reset();
      } else if (auto n = parseNumber(value, 0xFF)) {
        o.vehicle.syncStatus = static_cast<std::uint8_t>(*n);
      } else {
        return invalid();
      }
    } else if (name == "fault") {
      auto f = enetsim::parseFault(value);
      if (!f) return invalid();
      o.behaviour.fault = *f;
    } else if (name == "fault-on") {
      o.behaviour.faultHSFZ = value.find("hsfz") != std::string::npos;
      o.behaviour.faultDoIP = value.find("doip") != std::string::npos;
      if (!o.behaviour.faultHSFZ && !o.behaviour.faultDoIP) return invalid();
    } else if (name == "flood-count") {
      auto n = parseNumber(value, 10000);
      if (!n) return invalid();
      o.behaviour.floodCount = static_cast<int>(*n);
    } else {
      return bad("flag provided but not defined: -" + name);
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (auto status = parse(argc, argv, options)) return *status;

  asio::io_context io;
  enetsim::EventLog log;
  std::vector<std::unique_ptr<enetsim::IdentificationService>> services;
  if (options.hsfz) {
    services.push_back(std::make_unique<enetsim::HSFZIdentificationService>(
        io, log, options.vehicle, options.behaviour, options.bind, options.hsfzPort));
  }
  if (options.doip) {
    services.push_back(std::make_unique<enetsim::DoIPIdentificationService>(
        io, log, options.vehicle, options.behaviour, options.bind, options.doipPort));
  }
  std::vector<enetsim::EventLog::Member> ready;
  for (auto& s : services) {
    if (auto failure = s->start()) {
      std::cerr << "enet-sim: " << *failure << '\n';
      return ExitFailure;
    }
    ready.emplace_back(s->name() == "HSFZ" ? "hsfzPort" : "doipPort", static_cast<std::int64_t>(s->port()));
  }
  ready.emplace_back("fault", std::string(enetsim::faultName(options.behaviour.fault)));
  log.write("ready", std::move(ready));

  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](boost::system::error_code, int) { io.stop(); });
  io.run();
  return 0;
}
