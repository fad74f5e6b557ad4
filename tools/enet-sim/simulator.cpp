/*
 * Turns the command line into Options and runs the services they select. parseCommandLine() fills
 * the options flag by flag and builds the gateway last, because the gateway depends on the
 * vehicle. Simulator keeps the options and a Parts object with the TCP context and the services;
 * start() creates the selected services, opens them one after another, records their bound ports
 * and writes the "ready" event. The first failure at either stage comes back as text for the
 * caller to print.
 */
#include "simulator.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "config.h"
#include "identification.h"
#include "tcp.h"

namespace enetsim {

namespace asio = boost::asio;

// The defaults quoted here are plain text; the values in force are set where the options are
// declared, so a changed default or a new flag needs an edit here too.
const std::string_view Usage = R"(Usage of enet-sim:
  -bind ADDR          IPv4 address the services listen on (default 0.0.0.0)
  -hsfz-port N        HSFZ identification port, UDP (default 6811; 0: any free port)
  -doip-port N        DoIP identification port, UDP (default 13400; 0: any free port)
  -protocols LIST     which identification services run: hsfz,doip (default), hsfz or doip
  -tcp LIST           which TCP services run: hsfz,doip,kl15 (default), any of them, or none
  -hsfz-diag-port N   HSFZ diagnostic port, TCP (default 6801; 0: any free port)
  -doip-diag-port N   DoIP diagnostic port, TCP (default 13400; 0: any free port)
  -kl15-port N        terminal-15 status port, TCP (default 6811; 0: any free port)
  -config FILE        ECUs, DIDs, OBD values, terminal 15, activation and faults (JSON; README.md)
  -terminal15 S       terminal-15 status: on, off or a status byte (overrides the config)
  -activation-response N  DoIP routing activation response code (default 0x10; overrides the config)
  -vin VIN            the vehicle's VIN (default WBA00000000000001)
  -mac HEX12          gateway MAC in the HSFZ answer, 12 hex digits or with colons; "none" leaves it out
  -diag-address HEX   the two hex digits after DIAGADR (default 10)
  -doip-version N     DoIP protocol version of the answer (default 2)
  -logical-address N  DoIP logical address (default 0x1000)
  -eid HEX12          DoIP EID (default 001A2B3C4D5E)
  -gid HEX12          DoIP GID (default 001A2B3C4D5E)
  -further-action N   DoIP further action byte (default 0)
  -sync none|N        DoIP VIN/GID sync status; none gives a 40-byte answer (default none)
  -fault NAME         identification: none, silent, malformed, wrong-port, second-vehicle or flood (default none)
  -fault-on LIST      which services the fault applies to: hsfz,doip (default), hsfz or doip
  -flood-count N      answers per request with -fault flood (default 64)
  -second-vin VIN     VIN of the second vehicle with -fault second-vehicle (default WBA00000000000002)
Numbers may be decimal or 0x-prefixed hexadecimal.
)";

namespace {

// Reads decimal, or hexadecimal after 0x, and gives nullopt for empty input, a foreign character
// or a value above max. A bare "0x" is too short to count as a prefix, so it is read as decimal
// and refused at the x.
std::optional<std::uint64_t> parseNumber(std::string_view v, std::uint64_t max) {
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  }
  // Sixteen hexadecimal digits just fill 64 bits and sixteen decimal digits stay well below that,
  // so the sum below cannot overflow before it is compared with max.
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
  // 00:1A:2B:3C:4D:5E and 001A2B3C4D5E both give the same twelve digits, with their case kept.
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

// Whether every comma-separated word of `list` is one of `allowed`.
bool wordsIn(std::string_view list, std::initializer_list<std::string_view> allowed) {
  // An empty list passes, since it has no wrong word; -tcp checks for an empty value itself.
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view word = list.substr(0, comma);
    if (std::find(allowed.begin(), allowed.end(), word) == allowed.end()) return false;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return true;
}

// Compares whole words, so "hsfz" is found in "hsfz,kl15" but not in "hsfzx".
bool hasWord(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (list.substr(0, comma) == word) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

}  // namespace

// Stops at the first bad flag or at a help flag, leaving options unset; options are set only at
// the very end, after every argument was accepted. A flag given twice keeps its last value.
CommandLine parseCommandLine(std::span<const std::string_view> args) {
  CommandLine out;
  Options o;
  std::optional<std::string> configPath;
  // Held back until the gateway exists, so that these flags override the configuration file
  // wherever they stand on the line.
  std::optional<std::uint8_t> terminal15, activation;
  const auto bad = [&](std::string message) {
    out.error = std::move(message);
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      out.help = true;
      return out;
    }
    if (arg.size() < 2 || arg[0] != '-') return bad("unexpected argument " + std::string(arg));
    // One or two dashes mean the same: -vin and --vin both leave "vin".
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string name(arg);
    std::string value;
    // Splits at the first '=', so the value may contain more of them. The value is copied out
    // before name is cut short.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like: in "-vin -mac" the VIN is "-mac", which
      // the length check then refuses.
      value = args[++i];
    } else {
      return bad("flag needs an argument: -" + name);
    }
    const auto invalid = [&] { return bad("invalid value \"" + value + "\" for -" + name); };
    if (name == "bind") {
      boost::system::error_code ec;
      o.bind = asio::ip::make_address_v4(value, ec);
      if (ec) return invalid();
    } else if (name == "hsfz-port" || name == "doip-port" || name == "hsfz-diag-port" || name == "doip-diag-port" ||
               name == "kl15-port") {
      auto n = parseNumber(value, 0xFFFF);
      if (!n) return invalid();
      const auto port = static_cast<std::uint16_t>(*n);
      if (name == "hsfz-port") o.hsfzPort = port;
      else if (name == "doip-port") o.doipPort = port;
      else if (name == "hsfz-diag-port") o.hsfzDiagPort = port;
      else if (name == "doip-diag-port") o.doipDiagPort = port;
      else o.terminal15Port = port;
    } else if (name == "protocols") {
      o.hsfz = value.find("hsfz") != std::string::npos;
      o.doip = value.find("doip") != std::string::npos;
      if (!o.hsfz && !o.doip) return invalid();
    } else if (name == "tcp") {
      if (value != "none" && (value.empty() || !wordsIn(value, {"hsfz", "doip", "kl15"}))) return invalid();
      // "none" matches none of the three words, so it turns every TCP service off.
      o.hsfzDiag = hasWord(value, "hsfz");
      o.doipDiag = hasWord(value, "doip");
      o.terminal15 = hasWord(value, "kl15");
    } else if (name == "config") {
      configPath = value;
    } else if (name == "terminal15") {
      if (value == "on") terminal15 = 0x04;
      else if (value == "off") terminal15 = 0x00;
      else if (auto n = parseNumber(value, 0xFF)) terminal15 = static_cast<std::uint8_t>(*n);
      else return invalid();
    } else if (name == "activation-response") {
      auto n = parseNumber(value, 0xFF);
      if (!n) return invalid();
      activation = static_cast<std::uint8_t>(*n);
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
      // The value is always hexadecimal, so "10" means 0x10, which is 16. A value with its own
      // prefix becomes "0x0x10" and is refused at the second x.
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
      // parseHex12() leaves exactly twelve hexadecimal digits, which is what the unchecked
      // dereference below relies on.
      auto d = parseHex12(value);
      if (!d) return invalid();
      (name == "eid" ? o.vehicle.eid : o.vehicle.gid) = *wire::parseHex(*d);
    } else if (name == "sync") {
      if (value == "none") {
        o.vehicle.syncStatus.reset();
      } else if (auto n = parseNumber(value, 0xFF)) {
        o.vehicle.syncStatus = static_cast<std::uint8_t>(*n);
      } else {
        return invalid();
      }
    } else if (name == "fault") {
      auto f = parseFault(value);
      if (!f) return invalid();
      o.behaviour.fault = *f;
    } else if (name == "fault-on") {
      o.behaviour.faultHSFZ = value.find("hsfz") != std::string::npos;
      o.behaviour.faultDoIP = value.find("doip") != std::string::npos;
      if (!o.behaviour.faultHSFZ && !o.behaviour.faultDoIP) return invalid();
    } else if (name == "flood-count") {
      // The limit matters because serve() in the identification service builds all answers to a
      // request in memory before it sends the first.
      auto n = parseNumber(value, 10000);
      if (!n) return invalid();
      o.behaviour.floodCount = static_cast<int>(*n);
    } else {
      return bad("flag provided but not defined: -" + name);
    }
  }
  // The gateway last: its default DIDs carry the VIN given anywhere on the line.
  if (configPath) {
    auto g = loadConfig(*configPath, o.vehicle);
    if (!g) return bad(g.error().message());
    o.gateway = std::move(*g);
  } else {
    o.gateway = defaultGateway(o.vehicle);
  }
  if (terminal15) o.gateway.terminal15 = *terminal15;
  if (activation) o.gateway.activationResponse = *activation;
  out.options = std::move(o);
  return out;
}

// Lives behind a pointer so that the header needs none of the service types. tcp is declared
// before the services that are built from it and is therefore destroyed after them.
struct Simulator::Parts {
  explicit Parts(EventLog& log, const Options& o) : tcp{log, o.vehicle, o.gateway} {}
  TcpContext tcp;
  std::unique_ptr<IdentificationService> hsfz, doip;
  std::unique_ptr<TcpService> hsfzDiag, doipDiag, terminal15;
};

// Parts must be built from options_, since the parameter has been moved from by then; options_ is
// declared before parts_ and so is ready in time.
Simulator::Simulator(asio::io_context& io, EventLog& log, Options options)
    : options_(std::move(options)), log_(log), io_(io), parts_(std::make_unique<Parts>(log, options_)) {}

// Defined here because deleting Parts needs its full type, which the header does not have.
Simulator::~Simulator() = default;

// Creates all selected services before opening the first. If one fails, those opened earlier stay
// open until the Simulator is destroyed, and no "ready" event is written.
std::optional<std::string> Simulator::start() {
  Parts& p = *parts_;
  const Options& o = options_;
  if (o.hsfz) p.hsfz = std::make_unique<HSFZIdentificationService>(io_, log_, o.vehicle, o.behaviour, o.bind, o.hsfzPort);
  if (o.doip) p.doip = std::make_unique<DoIPIdentificationService>(io_, log_, o.vehicle, o.behaviour, o.bind, o.doipPort);
  if (o.hsfzDiag) p.hsfzDiag = std::make_unique<HSFZDiagnosticService>(io_, p.tcp, o.bind, o.hsfzDiagPort);
  if (o.doipDiag) p.doipDiag = std::make_unique<DoIPDiagnosticService>(io_, p.tcp, o.bind, o.doipDiagPort);
  if (o.terminal15) p.terminal15 = std::make_unique<Terminal15Service>(io_, p.tcp, o.bind, o.terminal15Port);

  std::vector<EventLog::Member> ready;
  // A service that was not created is no failure: its port stays 0 and it gets no member in
  // "ready". The port is read after start(), because only then is a requested port 0 replaced by
  // the real one.
  const auto open = [&](auto& service, std::uint16_t& port, std::string_view member) -> std::optional<std::string> {
    if (!service) return std::nullopt;
    if (auto failure = service->start()) return failure;
    port = service->port();
    ready.emplace_back(std::string(member), static_cast<std::int64_t>(port));
    return std::nullopt;
  };
  if (auto f = open(p.hsfz, ports_.hsfz, "hsfzPort")) return f;
  if (auto f = open(p.doip, ports_.doip, "doipPort")) return f;
  if (auto f = open(p.hsfzDiag, ports_.hsfzDiag, "hsfzDiagPort")) return f;
  if (auto f = open(p.doipDiag, ports_.doipDiag, "doipDiagPort")) return f;
  if (auto f = open(p.terminal15, ports_.terminal15, "kl15Port")) return f;
  ready.emplace_back("fault", std::string(faultName(o.behaviour.fault)));
  // Written last, so a reader who sees "ready" can connect to every port it lists.
  log_.write("ready", std::move(ready));
  return std::nullopt;
}

}  // namespace enetsim
