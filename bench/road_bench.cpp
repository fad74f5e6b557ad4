// Whole-road figures with real processes in the network-namespace lab, as
// ratios against baselines measured in the same run:
//
//   the car in the gateway namespace; the development relay, a CLIENT
//   (network-agent, which scans for the car and dials it), a HOST
//   (network-agent-dev, whose loopback bridge presents the car on
//   127.0.0.1:6801) and the tester in the agent namespace.
//
// Each run has three sessions, each with fresh processes:
//
//   A. An echo car (a plain TCP echo server on the gateway's address and port
//      6801, beside an enet-sim that answers only HSFZ identification, so that
//      the CLIENT finds the car and dials the echo server); relay without delay.
//      Baseline: 16,384 bytes per round trip of a 1-byte echo through one stream
//      (the most one frame in flight per direction can carry). Figures: the
//      throughput of one stream, of four streams at once, and the CPU time of
//      the HOST, the CLIENT and the relay per MB carried.
//   B. The same with the relay holding every forwarded message 1 ms
//      (-forward-delay-ms 1): one stream against four at once.
//   C. The simulator's HSFZ service: ReadDataByIdentifier F190 at ECU 0x10
//      through the bridge until the answer frame is complete, against the sum
//      of the HOST's own websocket round trip (rttMs, the agents' PING/PONG
//      through the same relay) and the same request sent straight to the
//      simulator from the agent namespace. Direct and road requests alternate.
//
// In every session: the time from the CLIENT's JOIN_SESSION RESULT to the
// HOST's first state with discoveryStatus FOUND, against the scan window plus
// 300 ms. In C's session, whose car answers OBD requests: from that FOUND to
// the HOST's first LIVE telemetry, against 2.5 s (the first read only
// discovers the car's OBD support; reads are a second apart).
//
//   build/bench/road_bench [RUNS]       (default 5; needs root for the lab)
//
// Prints each run's figures, then per figure the median over the runs and the
// spread (lowest-highest), with its baseline and the ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "support/dev_relay.h"
#include "support/echo_server.h"
#include "support/lab.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using benchfigures::median;
using benchfigures::quantile;
using testsupport::Child;
using testsupport::ChildSpec;
using testsupport::DevRelay;
using testsupport::Lab;
using testsupport::LabLink;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* VIN = "WBA00000000000001";
constexpr const char* GatewayAddress = "169.254.1.1";
const LabLink En7{"en7", {"169.254.3.4/16"}, "gw7", {"169.254.1.1/16"}};
constexpr std::uint16_t DiagnosticPort = 6801;  // the car's HSFZ port and the bridge's default
constexpr double FrameBytes = 16384;            // the largest payload of one data frame
constexpr double ScanWindowMs = 2000;
constexpr double FoundTargetMs = ScanWindowMs + 300;
constexpr double LiveTargetMs = 2500;

// Sizes of the throughput runs: enough frames that the start and end of a run
// weigh little, small enough that a run stays within seconds.
constexpr std::size_t OneStreamBytes = 48u << 20;
constexpr std::size_t FourStreamBytes = 24u << 20;  // per stream
constexpr std::size_t DelayedOneStreamBytes = 8u << 20;
constexpr std::size_t DelayedFourStreamBytes = 8u << 20;
constexpr int EchoSamples = 300;
constexpr int UdsSamples = 300;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "road_bench: " << why << "\n";
  std::exit(1);
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string text(const bj::object& o, const char* name) {
  const bj::value* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

Bytes hexBytes(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Sockets of the tester and the echo car (blocking, no delay)

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connectTo(const char* address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    die(std::string("connect ") + address + ":" + std::to_string(port) + ": " + std::strerror(errno));
  }
  noDelay(fd);
  return fd;
}

void sendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) die(std::string("send: ") + std::strerror(errno));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void readExactly(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) die(std::string("recv: ") + (r == 0 ? "the connection ended" : std::strerror(errno)));
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// ---------------------------------------------------------------------------
// One session on the road

struct Road {
  Lab& lab;
  std::unique_ptr<DevRelay> relay;
  std::unique_ptr<Child> sim;
  std::unique_ptr<testsupport::EchoServer> echo;  // the echo car
  std::unique_ptr<Child> host, client;
  double joinToFoundMs = 0;
  double foundToLiveMs = 0;  // a car that answers OBD requests only

  Road(Lab& l, int forwardDelayMs, bool echoCar) : lab(l) {
    if (echoCar) {
      sim = lab.startSimulator({"-vin", VIN, "-protocols", "hsfz", "-tcp", "none"});
      echo = std::make_unique<testsupport::EchoServer>(lab, testsupport::EchoServer::Gateway, GatewayAddress,
                                                       DiagnosticPort);
      if (!echo->error().empty()) die("the echo car: " + echo->error());
    } else {
      sim = lab.startSimulator({"-vin", VIN, "-protocols", "hsfz"});
    }
    if (!sim) die("the simulator did not start");
    lab.inAgent([&] {
      relay = std::make_unique<DevRelay>(std::vector<std::string>{"-forward-delay-ms", std::to_string(forwardDelayMs)});
      host = agent(NA_AGENT_DEV_BINARY, "HOST");
      client = agent(NA_AGENT_BINARY, "CLIENT");
    });
    if (relay->https().port == 0) die("the relay did not start");
    host->writeLine(R"({"id":"c","type":"CREATE_SESSION"})");
    std::string code;
    while (code.empty()) {
      auto s = state(*host, [](const bj::object&) { return true; }, 15s);
      if (!s) die("the HOST was not granted a session: " + host->transcriptText());
      code = text(*s, "code");
    }
    client->writeLine(R"({"id":"j","type":"JOIN_SESSION","code":")" + code + "\"}");
    auto joined = client->waitForEvent([](const bj::object& e) { return text(e, "type") == "RESULT"; }, 15s);
    const auto joinedAt = Clock::now();
    if (!joined || !text(*joined, "error").empty()) die("the CLIENT did not join: " + client->transcriptText());
    auto found = state(*host, [](const bj::object& s) { return text(s, "discoveryStatus") == "FOUND"; }, 20s);
    joinToFoundMs = msSince(joinedAt);
    const auto foundAt = Clock::now();
    if (!found) die("the HOST never showed the car: " + host->transcriptText());
    if (!echoCar) {
      auto live = state(*host, [](const bj::object& s) {
        const bj::value* t = s.if_contains("telemetry");
        return t && t->is_object() && text(t->as_object(), "status") == "LIVE";
      }, 20s);
      foundToLiveMs = msSince(foundAt);
      if (!live) die("the HOST never showed live values: " + host->transcriptText());
    }
    if (!state(*host, [](const bj::object& s) { return text(s, "bridgeStatus") == "READY"; }, 10s)) {
      die("the HOST's bridge did not get ready: " + host->transcriptText());
    }
  }

  ~Road() {
    for (Child* c : {host.get(), client.get()}) c->closeStdin();
    (void)host->waitExit(10s);
    (void)client->waitExit(10s);
    lab.inAgent([&] { relay.reset(); });
    echo.reset();
    sim.reset();
  }

  std::unique_ptr<Child> agent(const std::string& program, const std::string& role) {
    ChildSpec spec;
    spec.program = program;
    spec.args = {"-role", role, "-relay", relay->httpsOrigin()};
    spec.env = {{"SSL_CERT_FILE", relay->caFile().string()}};
    spec.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    return std::make_unique<Child>(std::move(spec));
  }

  static std::optional<bj::object> state(Child& c, const std::function<bool(const bj::object&)>& want,
                                         std::chrono::milliseconds timeout) {
    auto e = c.waitForEvent(
        [&](const bj::object& ev) {
          return text(ev, "type") == "STATE" && ev.at("state").is_object() && want(ev.at("state").as_object());
        },
        timeout);
    if (!e) return std::nullopt;
    return e->at("state").as_object();
  }

  // CPU seconds of the three processes that carry the stream.
  std::array<double, 3> cpu() const {
    std::array<double, 3> out{};
    const pid_t pids[] = {host->pid(), client->pid(), relay->child().pid()};
    for (int i = 0; i < 3; ++i) {
      std::optional<double> s = benchfigures::cpuSeconds(pids[i]);
      if (!s) die("no CPU figure for process " + std::to_string(pids[i]));
      out[i] = *s;
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// Measurements through the bridge

// Round trips of `size` bytes through one stream to the echo car, in ms:
// back to back, or `pause` apart (a tester's pace, which lets the CPUs idle
// between two exchanges as they do between two diagnostic requests).
std::vector<double> echoRoundTrips(Lab& lab, int samples, std::size_t size = 1,
                                   std::chrono::milliseconds pause = 0ms) {
  std::vector<double> out;
  lab.inAgent([&] {
    int fd = connectTo("127.0.0.1", DiagnosticPort);
    Bytes sent(size), back(size);
    for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<std::uint8_t>(i * 13 + 5);
    for (int i = 0; i < samples + 10; ++i) {  // the first ones open the stream and warm up
      if (pause > 0ms) std::this_thread::sleep_for(pause);
      const auto t = Clock::now();
      sendAll(fd, sent.data(), size);
      readExactly(fd, back.data(), size);
      if (back != sent) die("the echo came back changed");
      if (i >= 10) out.push_back(msSince(t));
    }
    ::close(fd);
  });
  return out;
}

// `streams` connections at once, each sending `bytes` and reading them back
// as they come; the payload bytes per second of one direction, all streams
// together, and the CPU seconds the three processes spent meanwhile.
struct Throughput {
  double bytesPerSecond = 0;
  double seconds = 0;
  std::array<double, 3> cpu{};
  double carried = 0;  // payload bytes sent by the tester (each crosses the road twice)
};

Throughput throughput(Lab& lab, const Road& road, int streams, std::size_t bytes) {
  Throughput result;
  lab.inAgent([&] {
    std::vector<int> fds;
    for (int i = 0; i < streams; ++i) {
      int fd = connectTo("127.0.0.1", DiagnosticPort);
      // One echoed byte first: the stream is open and dialled when timing starts.
      std::uint8_t b = 1;
      sendAll(fd, &b, 1);
      readExactly(fd, &b, 1);
      fds.push_back(fd);
    }
    Bytes pattern(64 * 1024);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto before = road.cpu();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    std::atomic<bool> corrupted{false};
    for (int fd : fds) {
      threads.emplace_back([&, fd] {
        for (std::size_t sent = 0; sent < bytes;) {
          const std::size_t n = std::min(pattern.size(), bytes - sent);
          sendAll(fd, pattern.data(), n);
          sent += n;
        }
      });
      threads.emplace_back([&, fd] {
        Bytes buf(pattern.size());
        for (std::size_t got = 0; got < bytes;) {
          const std::size_t n = std::min(buf.size(), bytes - got);
          readExactly(fd, buf.data(), n);
          if (std::memcmp(buf.data(), pattern.data(), n) != 0) corrupted = true;
          got += n;
        }
      });
    }
    for (auto& t : threads) t.join();
    result.seconds = msSince(start) / 1000;
    const auto after = road.cpu();
    for (int i = 0; i < 3; ++i) result.cpu[i] = after[i] - before[i];
    if (corrupted) die("the echo came back changed");
    for (int fd : fds) ::close(fd);
  });
  result.carried = static_cast<double>(bytes) * streams;
  result.bytesPerSecond = result.carried / result.seconds;
  return result;
}

// ReadDataByIdentifier F190 at ECU 0x10 over HSFZ, through the bridge and
// straight to the simulator, alternately, until the answer frame is complete;
// meanwhile the HOST's rttMs as its states show them.
struct UdsFigures {
  std::vector<double> road, direct, rtt;
  std::vector<double> roadAck, directAck;  // until the gateway's acknowledgement is complete
};

UdsFigures udsRoundTrips(Lab& lab, Road& road, int samples) {
  const Bytes request = hexBytes("000000050001F41022F190");
  const Bytes ack = hexBytes("000000050002F41022F190");
  const Bytes answerHead = hexBytes("00000016000110F462F190");
  UdsFigures out;
  std::atomic<bool> done{false};
  auto tester = lab.startInAgent([&] {
    int viaRoad = connectTo("127.0.0.1", DiagnosticPort);
    int direct = connectTo(GatewayAddress, DiagnosticPort);
    auto once = [&](int fd, double& ackMs) {
      Bytes got(ack.size() + answerHead.size() + 17);
      const auto t = Clock::now();
      sendAll(fd, request.data(), request.size());
      readExactly(fd, got.data(), ack.size());
      ackMs = msSince(t);
      readExactly(fd, got.data() + ack.size(), got.size() - ack.size());
      const double ms = msSince(t);
      if (!std::equal(ack.begin(), ack.end(), got.begin()) ||
          !std::equal(answerHead.begin(), answerHead.end(), got.begin() + static_cast<long>(ack.size()))) {
        die("an unexpected answer to ReadDataByIdentifier");
      }
      return ms;
    };
    for (int i = 0; i < samples + 5; ++i) {
      double ra = 0, da = 0;
      const double r = once(viaRoad, ra);
      std::this_thread::sleep_for(5ms);  // the pace of a tester, not a flood
      const double d = once(direct, da);
      std::this_thread::sleep_for(5ms);
      if (i >= 5) {
        out.road.push_back(r);
        out.direct.push_back(d);
        out.roadAck.push_back(ra);
        out.directAck.push_back(da);
      }
    }
    ::close(viaRoad);
    ::close(direct);
    done = true;
  });
  std::optional<std::int64_t> lastMeasured;
  while (!done || out.rtt.size() < 3) {
    auto s = Road::state(
        *road.host,
        [](const bj::object& st) {
          const bj::value* at = st.if_contains("measuredAt");
          return at && at->is_int64();
        },
        3s);
    if (!s) {
      if (done) break;
      continue;
    }
    if (lastMeasured == s->at("measuredAt").as_int64()) continue;
    lastMeasured = s->at("measuredAt").as_int64();
    out.rtt.push_back(s->at("rttMs").to_number<double>());
  }
  tester.reset();
  return out;
}

// ---------------------------------------------------------------------------
// Figures of one run, and their summary over the runs

using Figures = std::map<std::string, double>;

std::string spread(const std::vector<Figures>& runs, const std::string& key, const char* format) {
  std::vector<double> v;
  for (const Figures& f : runs) v.push_back(f.at(key));
  char buf[160];
  char fmt[96];
  std::snprintf(fmt, sizeof fmt, "%s (%s-%s)", format, format, format);
  std::snprintf(buf, sizeof buf, fmt, median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return buf;
}

double mb(double bytes) { return bytes / 1e6; }

Figures runOnce(Lab& lab, int run) {
  Figures f;
  std::vector<double> found;
  {
    // The machine's load as the run starts: other work on the CPUs shows in every figure.
    std::ifstream load("/proc/loadavg");
    std::string one;
    load >> one;
    std::printf("run %d (load average %s)\n", run, one.c_str());
  }
  {
    Road road(lab, 0, true);
    found.push_back(road.joinToFoundMs);
    auto rtts = echoRoundTrips(lab, EchoSamples);
    f["echoRttMs"] = median(rtts);
    f["echoRttP25"] = quantile(rtts, 0.25);
    f["echoRttP75"] = quantile(rtts, 0.75);
    f["baselineMBps"] = mb(FrameBytes / (f["echoRttMs"] / 1000));
    // Diagnostics: a whole frame's round trip, and an empty one at a tester's pace.
    f["frameEchoRttMs"] = median(echoRoundTrips(lab, EchoSamples / 3, static_cast<std::size_t>(FrameBytes)));
    f["pacedEchoRttMs"] = median(echoRoundTrips(lab, EchoSamples / 3, 1, 5ms));
    Throughput one = throughput(lab, road, 1, OneStreamBytes);
    Throughput four = throughput(lab, road, 4, FourStreamBytes);
    f["oneMBps"] = mb(one.bytesPerSecond);
    f["fourMBps"] = mb(four.bytesPerSecond);
    f["oneOfBaseline"] = f["oneMBps"] / f["baselineMBps"];
    const double carried = mb(one.carried + four.carried);
    const char* names[] = {"cpuHost", "cpuClient", "cpuRelay"};
    for (int i = 0; i < 3; ++i) f[names[i]] = (one.cpu[i] + four.cpu[i]) * 1000 / carried;
    f["msPerFrame"] = FrameBytes / one.bytesPerSecond * 1000;
    std::printf("  A echo, no relay delay: 1-byte echo median %.3f ms (quartiles %.3f-%.3f) -> baseline %.1f MB/s;"
                " 1 stream %.1f MB/s (%.2fx; %.3f ms per frame); 4 streams %.1f MB/s; CPU ms/MB host %.2f client"
                " %.2f relay %.2f; JOIN->FOUND %.0f ms; 16 KiB echo %.3f ms; 1-byte echo 5 ms apart %.3f ms\n",
                f["echoRttMs"], f["echoRttP25"], f["echoRttP75"], f["baselineMBps"], f["oneMBps"],
                f["oneOfBaseline"], f["msPerFrame"], f["fourMBps"], f["cpuHost"], f["cpuClient"], f["cpuRelay"],
                road.joinToFoundMs, f["frameEchoRttMs"], f["pacedEchoRttMs"]);
    std::fflush(stdout);
  }
  {
    Road road(lab, 1, true);
    found.push_back(road.joinToFoundMs);
    auto rtts = echoRoundTrips(lab, EchoSamples / 3);
    f["delayedEchoRttMs"] = median(rtts);
    f["delayedBaselineMBps"] = mb(FrameBytes / (f["delayedEchoRttMs"] / 1000));
    Throughput one = throughput(lab, road, 1, DelayedOneStreamBytes);
    Throughput four = throughput(lab, road, 4, DelayedFourStreamBytes);
    f["delayedOneMBps"] = mb(one.bytesPerSecond);
    f["delayedFourMBps"] = mb(four.bytesPerSecond);
    f["delayedOneOfBaseline"] = f["delayedOneMBps"] / f["delayedBaselineMBps"];
    f["fourOverOne"] = f["delayedFourMBps"] / f["delayedOneMBps"];
    f["delayedCpu"] = 0;
    for (int i = 0; i < 3; ++i) f["delayedCpu"] += (one.cpu[i] + four.cpu[i]) * 1000 / mb(one.carried + four.carried);
    std::printf("  B echo, relay delay 1 ms: 1-byte echo median %.3f ms -> baseline %.2f MB/s; 1 stream %.2f MB/s"
                " (%.2fx); 4 streams %.2f MB/s = %.2fx one; CPU ms/MB of the three %.2f; JOIN->FOUND %.0f ms\n",
                f["delayedEchoRttMs"], f["delayedBaselineMBps"], f["delayedOneMBps"], f["delayedOneOfBaseline"],
                f["delayedFourMBps"], f["fourOverOne"], f["delayedCpu"], road.joinToFoundMs);
    std::fflush(stdout);
  }
  {
    Road road(lab, 0, false);
    found.push_back(road.joinToFoundMs);
    UdsFigures u = udsRoundTrips(lab, road, UdsSamples);
    f["udsRoadMs"] = median(u.road);
    f["udsDirectMs"] = median(u.direct);
    f["wsRttMs"] = median(u.rtt);
    f["udsBaselineMs"] = f["udsDirectMs"] + f["wsRttMs"];
    f["udsRatio"] = f["udsRoadMs"] / f["udsBaselineMs"];
    f["udsRoadAckMs"] = median(u.roadAck);
    f["udsDirectAckMs"] = median(u.directAck);
    f["liveMs"] = road.foundToLiveMs;
    std::printf("  C UDS F190: road median %.3f ms (quartiles %.3f-%.3f), its acknowledgement %.3f ms; direct %.3f ms"
                " (acknowledgement %.3f ms); HOST rttMs %.3f ms over %zu probes (%.3f-%.3f);"
                " road / (direct + rtt) = %.2fx; JOIN->FOUND %.0f ms; FOUND->LIVE %.0f ms\n",
                f["udsRoadMs"], quantile(u.road, 0.25), quantile(u.road, 0.75), f["udsRoadAckMs"], f["udsDirectMs"],
                f["udsDirectAckMs"], f["wsRttMs"], u.rtt.size(), quantile(u.rtt, 0.25), quantile(u.rtt, 0.75),
                f["udsRatio"], road.joinToFoundMs, road.foundToLiveMs);
    std::fflush(stdout);
  }
  f["foundMs"] = median(found);
  f["foundMaxMs"] = *std::max_element(found.begin(), found.end());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) die("usage: road_bench [RUNS]");
  if (auto why = testsupport::labUnavailable()) die(*why);
  Lab lab(testsupport::LabPaths{NA_SOURCE_DIR "/tools/lab/lab.sh", NA_BINARY_DIR "/enet-sim"}, {En7});
  if (!lab.up()) die("the lab did not come up: " + lab.error());

  std::vector<Figures> all;
  for (int i = 1; i <= runs; ++i) all.push_back(runOnce(lab, i));

  auto s = [&](const char* key, const char* format) { return spread(all, key, format); };
  std::printf("\n%d runs: median (lowest-highest)\n", runs);
  std::printf("1. one stream, no relay delay: %s MB/s against the baseline %s MB/s (16,384 B per 1-byte round trip"
              " of %s ms): %s of it (target >= 0.85)\n",
              s("oneMBps", "%.1f").c_str(), s("baselineMBps", "%.1f").c_str(), s("echoRttMs", "%.3f").c_str(),
              s("oneOfBaseline", "%.2f").c_str());
  std::printf("   four streams, no relay delay: %s MB/s\n", s("fourMBps", "%.1f").c_str());
  std::printf("   one stream takes %s ms per 16 KiB frame; a 16 KiB echo round trip takes %s ms\n",
              s("msPerFrame", "%.3f").c_str(), s("frameEchoRttMs", "%.3f").c_str());
  std::printf("   relay delay 1 ms: one stream %s MB/s (%s of its baseline %s MB/s, round trip %s ms);"
              " four streams %s MB/s = %sx one (target >= 3)\n",
              s("delayedOneMBps", "%.2f").c_str(), s("delayedOneOfBaseline", "%.2f").c_str(),
              s("delayedBaselineMBps", "%.2f").c_str(), s("delayedEchoRttMs", "%.3f").c_str(),
              s("delayedFourMBps", "%.2f").c_str(), s("fourOverOne", "%.2f").c_str());
  std::printf("2. UDS F190 over the road %s ms against direct %s ms + HOST rttMs %s ms = %s ms: %sx"
              " (target <= 1.25)\n",
              s("udsRoadMs", "%.3f").c_str(), s("udsDirectMs", "%.3f").c_str(), s("wsRttMs", "%.3f").c_str(),
              s("udsBaselineMs", "%.3f").c_str(), s("udsRatio", "%.2f").c_str());
  std::printf("   a 1-byte echo through the road at the same pace (5 ms apart) takes %s ms\n",
              s("pacedEchoRttMs", "%.3f").c_str());
  std::printf("   over the road the acknowledgement is complete after %s ms (direct %s ms), the answer %s ms later\n",
              s("udsRoadAckMs", "%.3f").c_str(), s("udsDirectAckMs", "%.3f").c_str(),
              [&] {
                std::vector<double> gap;
                for (const Figures& f : all) gap.push_back(f.at("udsRoadMs") - f.at("udsRoadAckMs"));
                char b[32];
                std::snprintf(b, sizeof b, "%.3f", median(gap));
                return std::string(b);
              }().c_str());
  std::vector<double> found;
  for (const Figures& f : all) found.push_back(f.at("foundMs"));
  std::printf("3. CLIENT JOIN_SESSION RESULT -> HOST FOUND: %s ms (median of each run's 3 sessions; worst session"
              " %s ms) = %.2fx of %.0f ms (target <= 1)\n",
              s("foundMs", "%.0f").c_str(), s("foundMaxMs", "%.0f").c_str(), median(found) / FoundTargetMs,
              FoundTargetMs);
  std::vector<double> live;
  for (const Figures& f : all) live.push_back(f.at("liveMs"));
  std::printf("5. HOST FOUND -> first LIVE telemetry: %s ms = %.2fx of %.0f ms (target <= 1)\n",
              s("liveMs", "%.0f").c_str(), median(live) / LiveTargetMs, LiveTargetMs);
  std::vector<double> relayCpu;
  for (const Figures& f : all) relayCpu.push_back(f.at("cpuRelay"));
  std::vector<double> hostCpu, clientCpu;
  for (const Figures& f : all) {
    hostCpu.push_back(f.at("cpuHost"));
    clientCpu.push_back(f.at("cpuClient"));
  }
  std::printf("4. CPU ms per MB carried (tester payload, no relay delay; each byte crosses the road out and back):"
              " HOST %s, CLIENT %s, relay %s; HOST / relay %.2fx, CLIENT / relay %.2fx\n",
              s("cpuHost", "%.2f").c_str(), s("cpuClient", "%.2f").c_str(), s("cpuRelay", "%.2f").c_str(),
              median(hostCpu) / median(relayCpu), median(clientCpu) / median(relayCpu));
  std::printf("   the three together with the relay delay of 1 ms: %s\n", s("delayedCpu", "%.2f").c_str());
  return 0;
}
