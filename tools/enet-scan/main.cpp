// enet-scan: runs one vehicle discovery scan, exactly as the CLIENT does
// (enet::ScanInterfaces on the system's qualified interfaces), and explains it
// in plain text for a technician: every adapter with why it was skipped or
// which addresses were scanned, what answered on each probe (VIN, protocol,
// gateway), then the scan's status, vehicle and hint.
//
// Exit status: 0 when a vehicle was found, 1 otherwise, 2 for bad options.
// It broadcasts on every qualified adapter: run it on the computer cabled to
// the car (or in the network-namespace lab), never anywhere else.
#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/scope.h"
#include "enet/discovery.h"
#include "enet/identity.h"
#include "enet/interfaces.h"

namespace {

namespace asio = boost::asio;
using namespace enet;

// Every successful scan that does not end in scanstatus::Found maps to ExitNotFound, several
// vehicles included. The help option shares the value 0 with ExitFound.
constexpr int ExitFound = 0;
constexpr int ExitNotFound = 1;
constexpr int ExitUsage = 2;

// Printed on standard output for the help options and on standard error after an unknown argument.
// Its ports, window and exit codes are literal text, so a change to the discovery settings or to
// the constants above has to be repeated here.
constexpr std::string_view Usage = R"(Usage of enet-scan:
  enet-scan        runs one vehicle discovery scan on this computer's Ethernet adapters
  -h, -help        prints this text
It broadcasts HSFZ (UDP 6811) and DoIP (UDP 13400) identification requests on every
qualified adapter, listens for 2 seconds and explains what it heard.
Exit status: 0 when a vehicle was found, 1 otherwise, 2 for bad options.
)";

// What each status and hint means, for the person at the car.
const std::map<std::string_view, std::string_view> StatusText = {
    {scanstatus::Found, "one vehicle answered"},
    {scanstatus::NotFound, "no usable answer arrived"},
    {scanstatus::Multiple, "the answers name more than one vehicle or gateway; connect one vehicle at a time"},
    {scanstatus::Error, "discovery failed on this computer"},
    {scanstatus::NoInterface, "no adapter qualifies (see the adapters above); nothing was sent"},
    {scanstatus::TooManyInterfaces,
     "more than 8 qualified addresses; nothing was sent. Disable the adapters that do not lead to the car"},
};

// A hint without an entry here is still printed by its bare code, because printResult adds the
// explanation only when lookup finds one.
const std::map<std::string_view, std::string_view> HintText = {
    {scanhint::TrafficLimit, "64 datagrams reached one probe within the window: something floods the network"},
    {scanhint::NetworkPermission, "the operating system refused network access to this program"},
    {scanhint::SocketError, "a socket could not be opened, bound or used (see the failures above)"},
    {scanhint::UnsupportedResponse, "an answer arrived that could not be read: the gateway may not be supported"},
    {scanhint::UnexpectedSource,
     "datagrams came from an address or port that a gateway does not use (another device on the link?)"},
    {scanhint::NoResponse,
     "nothing answered: check the cable, that the ignition is on, and the adapter's address "
     "(usually a link-local 169.254.x.x one)"},
};

// Returns an empty view for an unknown key, which callers take as "no explanation". The view
// refers to the table's own value, so nothing is copied and the table must outlive it.
std::string_view lookup(const std::map<std::string_view, std::string_view>& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? std::string_view() : it->second;
}

// Pads to at least four digits: 0x10 becomes "0x0010". The buffer has room for five digits and the
// terminator, and snprintf cuts a longer value instead of writing past the end.
std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

// "VIN ..., protocol ..., gateway ..." and the protocol's details.
std::string describe(const Identity& v) {
  // Shared by the probe lines and the final vehicle line, so both name a vehicle in the same way.
  // The MAC is left out when empty and the DoIP details when the identity has none.
  std::string text = "VIN " + v.VIN + ", protocol " + v.Protocol + ", gateway " + v.GatewayIP;
  if (!v.MAC.empty()) text += ", MAC " + v.MAC;
  if (v.DoIP) {
    text += ", logical address " + hex4(v.DoIP->LogicalAddress) + ", EID " + v.DoIP->EID + ", GID " + v.DoIP->GID;
  }
  return text;
}

// Filters on two levels: a disqualified adapter gets one line with its reason and its addresses
// are not listed, while a qualifying one has each address judged separately.
void printAdapters(const std::vector<SystemInterface>& adapters) {
  std::cout << "Adapters:\n";
  if (adapters.empty()) std::cout << "  (none)\n";
  for (const SystemInterface& a : adapters) {
    // An empty reason means the adapter qualifies; AddressRejection below is read in the same way
    // for one address.
    const std::string why = Disqualification(a);
    if (!why.empty()) {
      std::cout << "  " << a.Name << ": skipped: " << why << '\n';
      continue;
    }
    std::cout << "  " << a.Name << ": qualifies\n";
    if (a.Addresses.empty()) std::cout << "    no addresses: nothing to scan on it\n";
    for (const std::string& address : a.Addresses) {
      const std::string rejected = AddressRejection(address);
      std::cout << "    " << address << ": " << (rejected.empty() ? "scanned" : "skipped: " + rejected) << '\n';
    }
  }
}

// One probe: the distinct identities it heard (with how often), its failure
// and the answers it dropped.
void printProbe(const VehicleTransport& transport, const ScanResponse& r) {
  std::cout << "    " << transport.Name() << " (UDP " << transport.DiscoveryPort() << "): ";
  // Groups equal identities in order of first arrival by a linear search, which needs only
  // operator==. Answers A, A, B become (A, 2), (B, 1), printed as "several answers" with "(2
  // times)" after A.
  std::vector<std::pair<Identity, int>> distinct;
  for (const Identity& v : r.vehicles) {
    auto it = std::find_if(distinct.begin(), distinct.end(), [&](const auto& d) { return d.first == v; });
    if (it == distinct.end()) {
      distinct.emplace_back(v, 1);
    } else {
      ++it->second;
    }
  }
  // A failure takes the place of the answer summary, but the identities collected before it are
  // still listed by the loop below.
  if (r.err) {
    std::cout << "failed: " << r.err->message() << '\n';
  } else if (distinct.empty()) {
    std::cout << "no answer\n";
  } else {
    std::cout << (distinct.size() == 1 ? "answered\n" : "several answers\n");
  }
  for (const auto& [v, times] : distinct) {
    std::cout << "      " << describe(v);
    if (times > 1) std::cout << " (" << times << " times)";
    std::cout << '\n';
  }
  // These two notes do not depend on the summary, so "no answer" may be followed by either of them
  // and then tells the technician that something did arrive.
  if (r.unsupported) std::cout << "      an answer that could not be read was ignored\n";
  if (r.unexpectedSource) std::cout << "      datagrams from an unexpected address or port were ignored\n";
}

void printProbes(const ScanReport& report) {
  if (report.responses.empty()) return;  // nothing was sent
  const auto& transports = ScanTransports();
  std::cout << "Probes (" << report.candidates.size() << " address" << (report.candidates.size() == 1 ? "" : "es")
            << ", both protocols on each):\n";
  for (std::size_t i = 0; i < report.candidates.size(); ++i) {
    const Interface& c = report.candidates[i];
    std::cout << "  " << c.Name << ' ' << c.Address.to_string() << '/' << c.Network.prefix_length()
              << ", broadcast to " << Broadcast(c).to_string() << ":\n";
    for (std::size_t j = 0; j < transports.size(); ++j) {
      // Responses lie candidate by candidate, with one slot per transport in ScanTransports()
      // order. With two transports, candidate 1 and transport 1 give slot 1 * 2 + 1 = 3. The
      // bounds check below leaves out probes for which the report holds no response.
      const std::size_t slot = i * transports.size() + j;
      if (slot < report.responses.size()) printProbe(*transports[j], report.responses[slot]);
    }
  }
}

// Prints the raw status and hint codes first and the explanation in parentheses, so an unknown
// code stays visible. Used both after a scan and when the adapter list could not be read.
void printResult(const Result& result) {
  std::cout << "Result: " << result.Status;
  if (auto text = lookup(StatusText, result.Status); !text.empty()) std::cout << " (" << text << ")";
  std::cout << '\n';
  if (result.Vehicle) {
    const Identity& v = *result.Vehicle;
    std::cout << "Vehicle: " << describe(v) << ", on " << v.InterfaceName << " (" << v.InterfaceAddress << ")\n";
  } else {
    std::cout << "Vehicle: none\n";
  }
  std::cout << "Hint: " << (result.Hint.empty() ? "none" : result.Hint);
  if (auto text = lookup(HintText, result.Hint); !text.empty()) std::cout << " (" << text << ")";
  std::cout << '\n';
}

// The scan of `candidates` on an io_context of its own.
std::optional<ScanReport> scan(std::vector<Interface> candidates) {
  // Declared before the scope, which uses its executor, so that it is destroyed after it.
  asio::io_context io;
  auto scope = core::Scope::root(io.get_executor());
  std::optional<ScanReport> report;
  // This only queues the coroutine; it makes progress inside io.run(). The handler captures
  // `report` by reference, which holds because run() is called below in the same function.
  asio::co_spawn(io, ScanInterfacesReport(scope, std::move(candidates)),
                 [&](std::exception_ptr e, ScanReport r) {
                   // A thrown exception ends here as a message on standard error and leaves
                   // `report` empty, which main turns into ExitNotFound.
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       std::cerr << "enet-scan: the scan failed: " << ex.what() << '\n';
                     } catch (...) {
                       std::cerr << "enet-scan: the scan failed\n";
                     }
                     return;
                   }
                   report = std::move(r);
                 });
  // Blocks until the io_context has no work left, so the handler has finished before `report` is
  // returned.
  io.run();
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  // Each path through the body returns, so the first argument decides the outcome and a scan
  // starts only when there are none.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      std::cout << Usage;
      return ExitFound;
    }
    std::cerr << "enet-scan: unknown argument: " << arg << '\n' << Usage;
    return ExitUsage;
  }

  std::cout << "enet-scan: one vehicle discovery scan (HSFZ and DoIP identification, "
            << DiscoveryTimings{}.window.count() << " ms)\n";
  auto adapters = SystemInterfaces();
  if (!adapters) {
    // As Scan does when the interface list cannot be read.
    std::cout << "Adapters: the interface list cannot be read: " << adapters.error().message() << '\n';
    // The failure is wrapped as a single probe response and passed through chooseScanResults, so
    // its status and hint come from the same rules as those of a real scan.
    ScanResponse failed;
    failed.err = adapters.error();
    const std::array<ScanResponse, 1> only = {std::move(failed)};
    printResult(chooseScanResults(only));
    return ExitNotFound;
  }
  printAdapters(*adapters);
  // Shows the adapter list before the scan blocks for its listening window, and ahead of anything
  // scan() writes to standard error.
  std::cout.flush();

  auto report = scan(RankedCandidates(*adapters));
  // scan() has already reported the reason, so nothing more is printed.
  if (!report) return ExitNotFound;
  printProbes(*report);
  printResult(report->result);
  return report->result.Status == scanstatus::Found ? ExitFound : ExitNotFound;
}
