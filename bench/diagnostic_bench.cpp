// One telemetry polling pass through the diagnostic channel against the same
// bytes sent by a bare blocking TCP client, both from the agent side of the
// network-namespace lab to the gateway simulator (DoIP, version 2):
//
//   channel:  openDiagnostic (the bound dialer, routing activation), ReadDID
//             0xF190 (17 bytes) and ReadDID 0xF197 (3 bytes) at ECU 0x12, Close
//   baseline: connect from the same address, the same activation request, the
//             same two diagnostic requests, read frames up to each answer, close
//
// Passes alternate between the two. Per pass: wall-clock time and the CPU time
// of the agent-side thread (user + system). The figures are the medians, with
// the channel's median over the baseline's.
//
//   build/bench/diagnostic_bench [PASSES]   (default 400; needs root for the lab)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scope.h"
#include "enet/discovery.h"
#include "enet/local.h"
#include "enet/vehicle_transport.h"
#include "figures.h"
#include "support/io.h"
#include "support/lab.h"
#include "telemetry/diagnostic.h"
#include "telemetry/types.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using telemetry::Bytes;

// Sets up the lab link and a simulator, finds the vehicle by a scan, then measures channel passes
// and bare socket passes in turn on one thread. The channel side runs as a coroutine on an
// io_context that the loop drives by hand; the bare side builds and reads its frames directly.
// Both fill a Samples record, from which the medians and ratios are printed. A separate loop
// afterwards measures the interface lookup alone.
constexpr const char* VIN = "WBA00000000000001";
const testsupport::LabLink En7{"en7", {"169.254.3.4/16"}, "gw7", {"169.254.1.1/16"}};
constexpr std::uint16_t Tester = 0x0EF4;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "diagnostic_bench: " << why << "\n";
  std::exit(1);
}

// User plus system CPU time of this thread, precise to the nanosecond.
double threadCpuSeconds() {
  // Counts only the calling thread, so both readings of a pass must be taken on the thread that
  // does its work. The simulator's own CPU time stays out of the figure.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

telemetry::EcuProfile profile() {
  telemetry::EcuProfile p;
  p.ID = "BMW_BENCH";
  p.Protocol = "DOIP";
  p.Evidence = "bench";
  p.Qualified = true;
  p.Tester = Tester;
  p.ECU = 0x12;
  // Takes exactly the 17 characters of VIN, without the terminating zero, to match the length that
  // the channel pass asks for.
  p.Identity = {telemetry::Identification{0xF190, Bytes(VIN, VIN + 17), 0}};
  telemetry::Measurement battery;
  battery.DID = 0xF197;
  battery.Size = 3;
  battery.Scale = 1;
  p.Battery = battery;
  return p;
}

// ---------------------------------------------------------------------------
// The baseline: blocking sockets, the same frames.

Bytes doipFrame(std::uint16_t type, const Bytes& payload) {
  // The header is 8 bytes: version 2, its bitwise inverse 0xFD, then the type and payload length,
  // both big-endian. A routing activation request with 7 payload bytes starts 02 FD 00 05 00 00 00
  // 07.
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes f(8 + payload.size());
  f[0] = 0x02;
  f[1] = 0xFD;
  f[2] = static_cast<std::uint8_t>(type >> 8);
  f[3] = static_cast<std::uint8_t>(type);
  for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), f.begin() + 8);
  return f;
}

void sendAll(int fd, const Bytes& b) {
  std::size_t off = 0;
  // send may accept only part of the buffer, so the loop continues from the offset reached.
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // process.
  while (off < b.size()) {
    const ssize_t w = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) die(std::string("send: ") + std::strerror(errno));
    off += static_cast<std::size_t>(w);
  }
}

void readExactly(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // TCP keeps no frame boundaries, so one recv can return less than a header or payload. A
    // return of 0 means the peer closed, which is fatal here because a frame is still owed.
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) die("recv: the gateway ended the connection");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// One frame: its type and payload.
std::pair<std::uint16_t, Bytes> readFrame(int fd) {
  std::uint8_t h[8];
  readExactly(fd, h, 8);
  // The first byte is widened to unsigned before the shift by 24, since a promoted int could
  // overflow into its sign bit.
  const std::uint32_t n = static_cast<std::uint32_t>(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7];
  // Checked before the buffer is allocated, so a corrupt length cannot ask for gigabytes.
  if (n > 4096) die("oversized frame");
  Bytes payload(n);
  if (n > 0) readExactly(fd, payload.data(), n);
  return {static_cast<std::uint16_t>(h[2] << 8 | h[3]), std::move(payload)};
}

void barePass() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  // Without TCP_NODELAY, Nagle's algorithm could hold back a small request until earlier data is
  // acknowledged, which would distort the wall time.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, En7.agentInterface.c_str(),
               static_cast<socklen_t>(En7.agentInterface.size()));
  // The port stays zero, so bind fixes only the source address and the kernel picks a free port
  // for each pass.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, "169.254.3.4", &from.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) die("bind");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(enet::DoIPTransport::Diagnostic);
  ::inet_pton(AF_INET, "169.254.1.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("connect");

  // The tester address goes out high byte first, 0x0E then 0xF4, followed by activation type 0 and
  // four reserved zero bytes.
  sendAll(fd, doipFrame(0x0005, {Tester >> 8, Tester & 0xFF, 0, 0, 0, 0, 0}));
  auto [type, activation] = readFrame(fd);
  // The response code follows two 2-byte addresses, hence index 4 and at least 5 bytes; 0x10 means
  // the activation was accepted.
  if (type != 0x0006 || activation.size() < 5 || activation[4] != 0x10) die("routing activation refused");
  for (std::uint16_t did : {0xF190, 0xF197}) {
    // Payload order is source address, target address, service 0x22 and the identifier. For 0xF190
    // that is 0E F4 00 12 22 F1 90.
    sendAll(fd, doipFrame(0x8001, {Tester >> 8, Tester & 0xFF, 0x00, 0x12, 0x22, static_cast<std::uint8_t>(did >> 8),
                                   static_cast<std::uint8_t>(did)}));
    // The gateway may send other frames first, such as the acknowledgement of the request, so
    // frames of other types are read and dropped until a diagnostic message arrives.
    for (;;) {
      auto [t, p] = readFrame(fd);
      if (t == 0x8001) {
        // Index 4 is the first byte after the two addresses. A positive reply carries the
        // request's service plus 0x40: 0x22 becomes 0x62.
        if (p.size() < 5 || p[4] != 0x62) die("negative answer");
        break;
      }
    }
  }
  ::close(fd);
}

// ---------------------------------------------------------------------------
// The channel

asio::awaitable<core::Status> channelPass(std::shared_ptr<core::Scope> root, const enet::Identity& vehicle,
                                          const telemetry::EcuProfile& p) {
  // vehicle and p are references held across suspensions, so the caller must keep both alive until
  // the coroutine completes.
  auto reader = co_await telemetry::openDiagnostic(root, vehicle, p);
  if (!reader) co_return reader.error();
  auto vin = co_await (*reader)->ReadDID(0xF190, 17);
  auto name = co_await (*reader)->ReadDID(0xF197, 3);
  // Close is awaited before the read results are examined, so a failed read still closes the
  // channel. The first read's error is then preferred over the second's, and either over the
  // result of closing.
  auto closed = co_await (*reader)->Close();
  if (!vin) co_return vin.error();
  if (!name) co_return name.error();
  co_return closed;
}

// Times in the two vectors are in different units: milliseconds for wall time, microseconds for
// CPU. The lookup measurement fills only cpuUs.
struct Samples {
  std::vector<double> wallMs;
  std::vector<double> cpuUs;
};

void report(const char* what, const Samples& s) {
  std::printf("%-9s wall median %.3f ms (p10 %.3f, p90 %.3f)   CPU median %.1f us/pass\n", what,
              benchfigures::median(s.wallMs), benchfigures::quantile(s.wallMs, 0.1),
              benchfigures::quantile(s.wallMs, 0.9), benchfigures::median(s.cpuUs));
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 400;
  if (passes < 1) die("usage: diagnostic_bench [PASSES]");
  if (auto reason = testsupport::labUnavailable()) die("no lab: " + *reason);
  testsupport::Lab lab(testsupport::LabPaths{NA_SOURCE_DIR "/tools/lab/lab.sh", NA_BINARY_DIR "/enet-sim"}, {En7});
  if (!lab.up()) die(lab.error());
  auto sim = lab.startSimulator({"-vin", VIN, "-tcp", "doip"});
  if (!sim) die("the simulator did not start");

  Samples channel;
  Samples bare;
  std::string failure;
  lab.inAgent([&] {
    asio::io_context io;
    auto root = core::Scope::root(io.get_executor());
    std::optional<enet::Result> found;
    asio::co_spawn(io, enet::Scan(root, enet::DiscoveryTimings{1000ms}), [&](std::exception_ptr, enet::Result r) {
      found = std::move(r);
    });
    testsupport::runUntil(io, [&] { return found.has_value(); }, 30s);
    // The bare pass speaks only DoIP, so a vehicle found with another protocol would leave nothing
    // comparable to measure.
    if (!found || !found->Vehicle || found->Vehicle->Protocol != "DOIP") {
      failure = "no DoIP vehicle found";
      return;
    }
    const enet::Identity vehicle = *found->Vehicle;
    const telemetry::EcuProfile p = profile();

    // Twenty extra passes run first and are not recorded: with 400 requested, i runs from 0 to 419
    // and samples start at i = 20. A failure ends the loop after the current iteration.
    for (int i = 0; i < passes + 20 && failure.empty(); ++i) {
      const bool measured = i >= 20;  // the first passes warm caches and the simulator
      {
        const double cpu0 = threadCpuSeconds();
        const auto t0 = Clock::now();
        std::optional<core::Status> done;
        asio::co_spawn(io, channelPass(root, vehicle, p), [&](std::exception_ptr e, core::Status s) {
          // An exception from the coroutine is turned into an error status, so done is set either
          // way and the loop below can end.
          done = e ? core::Status(core::Error("threw")) : std::move(s);
        });
        // An io_context that ran out of work stays stopped, and run_one would then return at once
        // without running the new coroutine. restart clears that state and keeps the handlers
        // already queued.
        io.restart();
        while (!done) io.run_one();
        // Taken as soon as the completion handler has set done, without waiting for the io_context
        // to drain.
        const auto t1 = Clock::now();
        const double cpu1 = threadCpuSeconds();
        if (!done->ok()) failure = "channel pass: " + done->message();
        if (measured) {
          channel.wallMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          channel.cpuUs.push_back((cpu1 - cpu0) * 1e6);
        }
      }
      {
        const double cpu0 = threadCpuSeconds();
        const auto t0 = Clock::now();
        barePass();
        const auto t1 = Clock::now();
        const double cpu1 = threadCpuSeconds();
        if (measured) {
          bare.wallMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          bare.cpuUs.push_back((cpu1 - cpu0) * 1e6);
        }
      }
    }
  });
  if (!failure.empty()) die(failure);
  // The part of the channel's pass that looks up the discovered interface.
  Samples lookup;
  // Measured apart from the passes, so the extra lookups add nothing to their figures.
  lab.inAgent([&] {
    enet::Identity vehicle;
    vehicle.VIN = VIN;
    vehicle.Protocol = "HSFZ";
    vehicle.GatewayIP = "169.254.1.1";
    vehicle.InterfaceName = En7.agentInterface;
    vehicle.InterfaceAddress = "169.254.3.4";
    for (int i = 0; i < passes; ++i) {
      const double cpu0 = threadCpuSeconds();
      if (!enet::LocalTCPDialer(telemetry::DiagnosticLifetime, vehicle)) failure = "LocalTCPDialer failed";
      lookup.cpuUs.push_back((threadCpuSeconds() - cpu0) * 1e6);
    }
  });

  std::printf("diagnostic_bench: %d passes each (DoIP v2, activation + 2 DID reads + close), lab veth link\n", passes);
  report("channel", channel);
  report("bare TCP", bare);
  std::printf("of the channel's CPU: the interface lookup (LocalTCPDialer) %.1f us/pass\n",
              benchfigures::median(lookup.cpuUs));
  // Each ratio divides one median by the other; it is not a median of per-pass ratios. Medians of
  // 1.2 ms and 1.0 ms print 1.20x.
  std::printf("ratio channel/bare: wall %.2fx (target <= 1.3x), CPU %.2fx\n",
              benchfigures::median(channel.wallMs) / benchfigures::median(bare.wallMs),
              benchfigures::median(channel.cpuUs) / benchfigures::median(bare.cpuUs));
  return 0;
}
