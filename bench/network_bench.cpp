// The whole road over emulated networks: the figures of a technician's work
// when the agents reach their relay through the link emulator (tools/linkemu),
// each as a ratio against bare measurements over the same link in the same run.
//
// The lab is the one of tests/network/road_test.cpp:
//
//   agent namespace     the HOST (network-agent-dev, bridge on 127.0.0.1:6801),
//                       the CLIENT (network-agent) cabled to the car through en7,
//                       the tester; linkemu on up0, the uplink to the relay
//   gateway namespace   the car (enet-sim, or an echo server on its diagnostic
//                       port) behind gw7; the development relay on rly0
//                       (-ws-ping 3s -ws-idle 10s) and an echo server on
//                       10.78.0.1:7000 for bare round trips
//
// "The bare path" is HOST -> relay -> CLIENT -> relay -> HOST without the
// agents: twice the median TCP round trip of 16 bytes to the echo server over
// up0. Per profile, one run in a fresh lab:
//
//   1. the HOST's displayed rttMs (median of distinct measurements) against the
//      bare path; target <= 1.05x + 1 ms
//   2. ReadDataByIdentifier F190 at ECU 0x10 over HSFZ through the bridge, at a
//      tester's pace, against the bare path plus the car's own answer time (the
//      same request sent straight to the car); target <= 1.05x
//   3. a fresh tester connection's first request, from connect() to the whole
//      answer, 3 s apart, against 2 bare paths plus the car's time; <= 1.15x
//   4. one stream's payload bytes per second (one direction) to an echo car
//      against 16,384 bytes per bare path; target >= 0.95x
//   5. after an outage longer than the agents' 25 s read deadline: from the
//      network's return to both agents CONNECTED, against the next connection
//      attempt the reconnect back-off allows (seen in the agents' sockets) plus
//      4 bare paths; target <= 1.10x
//   6. an outage of 10 s with a tester's connection open and a request sent 1 s
//      into it: what the tester got and when, with the HOST's states, and when
//      the HOST shows the car ready again
//
// To explain the stream's figure it also prints a 1-byte and a 16 KiB echo
// through the stream, a bare 16 KiB TCP echo over up0, the agent namespace's
// TCP counters over the transfer and the uplink's busy connections as `ss`
// sees them (congestion window, pacing rate) on both sides.
//
//   build/bench/network_bench [-cc ALGORITHM] [PROFILE...]
//
// PROFILE: lan far mobile satellite hotel (the default: all five, about 10
// minutes). -cc sets the TCP congestion control of both lab namespaces to one
// of net.ipv4.tcp_allowed_congestion_control (e.g. reno, against the machine's
// own bbr); needs root for the lab.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "support/dev_relay.h"
#include "support/echo_server.h"
#include "support/lab.h"
#include "support/linkemu.h"
#include "support/network_lab.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using benchfigures::median;
using benchfigures::quantile;
using testsupport::Child;
using testsupport::ChildSpec;
using testsupport::DevRelay;
using testsupport::EchoServer;
using testsupport::Lab;
using testsupport::LabLink;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using Bytes = std::vector<std::uint8_t>;
using namespace testsupport::networklab;

constexpr const char* VIN = "WBA00000000000001";
constexpr double FrameBytes = 16384;        // the largest payload of one data frame
constexpr auto Patience = 60s;

// The agents' reconnect schedule (session/link.h): after failed attempt n
// (0 for the loss of a connection) the wait is base x 2^min(n, 4) plus a
// random 0-255 ms; an attempt gives up after its 5 s opening limit.
constexpr double ReconnectBaseMs = 500;
constexpr int MaxDoublings = 4;
constexpr double ReconnectJitterMs = 255;
constexpr double OpeningLimitMs = 5000;

// How many samples and how long a transfer, per profile: slow links get fewer.
struct Profile {
  std::string name;
  int bareSamples = 30;
  int udsSamples = 30;
  int firstRequestSamples = 5;
  int echoSamples = 20;
  int frameEchoSamples = 5;
  double transferSeconds = 12;
  std::string congestionControl;  // of both lab namespaces; empty: as they start
};

Profile profileNamed(const std::string& name) {
  Profile p;
  p.name = name;
  if (name == "lan") {
    p.udsSamples = 60;
    p.echoSamples = 60;
  } else if (name == "satellite") {
    p.udsSamples = 20;
    p.echoSamples = 8;
    p.frameEchoSamples = 3;
    p.transferSeconds = 10;
  }
  return p;
}

[[noreturn]] void die(const std::string& why) {
  std::cerr << "network_bench: " << why << "\n";
  std::exit(1);
}

double msBetween(Clock::time_point from, Clock::time_point to) { return Millis(to - from).count(); }
double msSince(Clock::time_point t) { return msBetween(t, Clock::now()); }

std::string text(const bj::object& o, const char* name) {
  const bj::value* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
double real(const bj::object& o, const char* name) {
  const bj::value* v = o.if_contains(name);
  return v && v->is_number() ? v->to_number<double>() : -1;
}
const bj::object* member(const bj::object& o, const char* name) {
  const bj::value* v = o.if_contains(name);
  return v && v->is_object() ? &v->as_object() : nullptr;
}
std::string telemetryStatus(const bj::object& state) {
  const bj::object* t = member(state, "telemetry");
  return t ? text(*t, "status") : std::string();
}

Bytes hexBytes(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// The output of a command (through sh), for diagnostics such as `ss` and `nstat`.
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// The TCP connections of namespace `ns` that have sent more than `minBytes`,
// one line each with what decides how fast they send: the congestion control,
// its window, the round trip and the retransmissions.
std::string tcpSummary(const std::string& ns, double minBytes) {
  std::istringstream in(capture("ip netns exec " + ns + " ss -tinH 2>/dev/null"));
  std::string out, line, endpoints;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string first;
    f >> first;
    if (first == "ESTAB") {
      std::string recvq, sendq, local, peer;
      f >> recvq >> sendq >> local >> peer;
      endpoints = local + "->" + peer;
      continue;
    }
    double sent = 0;
    std::string word = first;
    f.clear();
    std::string picked;
    do {
      for (const char* key : {"cwnd:", "ssthresh:", "rtt:", "rto:", "retrans:", "backoff:", "bytes_sent:", "app_limited"}) {
        if (word.rfind(key, 0) == 0) picked += " " + word;
      }
      if (word == "bbr" || word == "cubic" || word == "reno") picked += " " + word;
      std::string value;
      if ((word == "pacing_rate" || word == "delivery_rate") && f >> value) picked += " " + word + ":" + value;
      if (word.rfind("bytes_sent:", 0) == 0) sent = std::stod(word.substr(11));
    } while (f >> word);
    if (sent >= minBytes && endpoints.find(RelayAddress) != std::string::npos) {
      out += "       " + endpoints + picked + "\n";
    }
  }
  return out;
}

// TCP counters of a namespace (nstat, absolute, without touching its history).
std::map<std::string, double> tcpCounters(const std::string& ns) {
  std::map<std::string, double> out;
  std::istringstream in(capture("ip netns exec " + ns +
                                " nstat -asz TcpOutSegs TcpRetransSegs TcpExtTCPTimeouts TcpExtTCPLossProbes 2>/dev/null"));
  std::string line, name;
  double value;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    if (f >> name >> value) out[name] = value;
  }
  return out;
}

// Segments retransmitted in both lab namespaces so far.
double retransmitted(const Lab& lab) {
  double n = 0;
  for (const std::string& ns : {lab.agentNamespace(), lab.gatewayNamespace()}) n += tcpCounters(ns)["TcpRetransSegs"];
  return n;
}

// ---------------------------------------------------------------------------
// UDS over HSFZ: ReadDataByIdentifier F190 at the gateway ECU

const Bytes UdsRequest = hexBytes("000000050001F41022F190");
const Bytes UdsAck = hexBytes("000000050002F41022F190");
const Bytes UdsAnswerHead = hexBytes("00000016000110F462F190");

// Sends the request and reads the acknowledgement and the whole answer; false
// when they do not come or differ.
bool udsExchange(int fd) {
  if (!testsupport::sendAll(fd, UdsRequest.data(), UdsRequest.size())) return false;
  Bytes got(UdsAck.size() + UdsAnswerHead.size() + 17);
  if (!testsupport::readExactly(fd, got.data(), got.size())) return false;
  Bytes expected = UdsAck;
  expected.insert(expected.end(), UdsAnswerHead.begin(), UdsAnswerHead.end());
  expected.insert(expected.end(), VIN, VIN + 17);
  return got == expected;
}

// ---------------------------------------------------------------------------
// An agent with the time each of its events was read

struct Timed {
  Clock::time_point at;
  bj::object event;
};

struct Agent {
  std::unique_ptr<Child> child;
  std::vector<Timed> events;

  // Takes every line the agent has written; waits up to `wait` for the first.
  void drain(std::chrono::milliseconds wait) {
    while (auto line = child->readLine(wait)) {
      wait = 0ms;
      if (auto ev = testsupport::parseEvent(*line)) events.push_back({Clock::now(), std::move(*ev)});
    }
  }
  static const bj::object* stateOf(const Timed& t) {
    return text(t.event, "type") == "STATE" ? member(t.event, "state") : nullptr;
  }
};

using Want = std::function<bool(const bj::object&)>;

// ---------------------------------------------------------------------------
// Watching the agents' connections to the relay (for the reconnect figure)
//
// /proc/<pid>/net/tcp lists the sockets of the process's namespace; each new
// socket to the relay's port is a connection attempt, its owner the agent
// whose descriptors hold it. For a socket in SYN-SENT the retransmission
// timer tells when its next SYN leaves.

struct RelaySocket {
  int owner = -1;  // 0 HOST, 1 CLIENT
  unsigned long inode = 0;
  Clock::time_point firstSeen, lastSeen;
  int firstState = 0;
  // Per poll while in SYN-SENT: when it was polled and when the next SYN goes.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> synTimers;
};

class SocketWatch {
 public:
  SocketWatch(pid_t host, pid_t client, std::uint16_t relayPort)
      : pids_{host, client}, port_(relayPort), thread_([this] { run(); }) {}
  ~SocketWatch() {
    stop_ = true;
    thread_.join();
  }
  std::vector<RelaySocket> sockets() {
    std::lock_guard lock(mu_);
    std::vector<RelaySocket> out;
    for (auto& [inode, s] : sockets_) out.push_back(s);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.firstSeen < b.firstSeen; });
    return out;
  }

 private:
  void run() {
    const std::string path = "/proc/" + std::to_string(pids_[0]) + "/net/tcp";
    while (!stop_) {
      std::ifstream in(path);
      std::string line;
      std::getline(in, line);  // the heading
      const auto now = Clock::now();
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, st, queues, timer, retrans, uid, timeout;
        unsigned long inode = 0;
        fields >> sl >> local >> remote >> st >> queues >> timer >> retrans >> uid >> timeout >> inode;
        const auto colon = remote.find(':');
        if (colon == std::string::npos || inode == 0) continue;
        if (std::stoul(remote.substr(colon + 1), nullptr, 16) != port_) continue;
        const int state = static_cast<int>(std::stoul(st, nullptr, 16));
        std::lock_guard lock(mu_);
        auto [it, fresh] = sockets_.try_emplace(inode);
        RelaySocket& s = it->second;
        if (fresh) {
          s.inode = inode;
          s.firstSeen = now;
          s.firstState = state;
          s.owner = ownerOf(inode);
        }
        s.lastSeen = now;
        if (state == 2 /* SYN-SENT */) {
          // "tr:when": a pending retransmission timer (1) fires in `when` clock ticks.
          const auto c = timer.find(':');
          if (c != std::string::npos && timer.substr(0, c) == "01") {
            const double ticks = static_cast<double>(std::stoul(timer.substr(c + 1), nullptr, 16));
            const auto due = now + std::chrono::microseconds(
                                       static_cast<long>(ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK))));
            s.synTimers.emplace_back(now, due);
          }
        }
      }
      std::this_thread::sleep_for(3ms);
    }
  }

  int ownerOf(unsigned long inode) const {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    for (int i = 0; i < 2; ++i) {
      const std::string dir = "/proc/" + std::to_string(pids_[i]) + "/fd";
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      while (dirent* e = ::readdir(d)) {
        char target[64];
        const std::string link = dir + "/" + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == wanted) {
          ::closedir(d);
          return i;
        }
      }
      ::closedir(d);
    }
    return -1;
  }

  pid_t pids_[2];
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<unsigned long, RelaySocket> sockets_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// One profile's lab and session

struct Results {
  std::string profile;
  double bareRttMs = 0, barePathMs = 0, bareFrameFreshMs = 0, bareFrameWarmMs = 0;
  double rttMs = 0;
  std::size_t rttCount = 0;
  double udsRoadMs = 0, udsCarMs = 0;
  double firstMs = 0;
  double echo1Ms = 0, echo16kMs = 0, mbps = 0, baselineMBps = 0, msPerFrame = 0, transferS = 0;
  std::size_t transferBytes = 0;
  double reconnectMs = 0, reconnectBaselineMs = 0, nextAttemptMs = 0;
  bool nextAttemptObserved = false;
  std::string outageOutcome;
  double readyAgainMs = 0;  // the HOST shows the car ready again, after the network returned
  double outageOutcomeMs = 0;  // after the network returned
  double r1() const { return rttMs / barePathMs; }
  bool ok1() const { return rttMs <= 1.05 * barePathMs + 1; }
  double r2() const { return udsRoadMs / (barePathMs + udsCarMs); }
  double r3() const { return firstMs / (2 * barePathMs + udsCarMs); }
  double r4() const { return mbps / baselineMBps; }
  double r5() const { return reconnectMs / reconnectBaselineMs; }
};

class Road {
 public:
  explicit Road(const Profile& profile) : p_(profile) {
    lab_ = std::make_unique<Lab>(testsupport::LabPaths{NA_SOURCE_DIR "/tools/lab/lab.sh", NA_BINARY_DIR "/enet-sim"},
                                 std::vector<LabLink>{CarLink, Uplink});
    if (!lab_->up()) die("the lab did not come up: " + lab_->error());
    for (const std::string& ns : {lab_->agentNamespace(), lab_->gatewayNamespace()}) {
      if (!p_.congestionControl.empty()) {
        const std::string err = testsupport::runProgram(
            testsupport::ipProgram(),
            {"netns", "exec", ns, "sysctl", "-qw", "net.ipv4.tcp_congestion_control=" + p_.congestionControl});
        if (!err.empty()) die("cannot set the congestion control: " + err);
      }
      cc_ += (cc_.empty() ? "" : "/") +
             capture("ip netns exec " + ns + " sysctl -n net.ipv4.tcp_congestion_control 2>&1 | tr -d '\\n'");
    }
    std::string error;
    emu_ = testsupport::startLinkEmu(*lab_, Uplink, {"-seed", "1"}, error);
    if (!emu_) die(error);
    bareEcho_ = std::make_unique<EchoServer>(*lab_, EchoServer::Gateway, RelayAddress, BareEchoPort);
    if (!bareEcho_->error().empty()) die("the bare echo server: " + bareEcho_->error());
    lab_->inGateway([&] { relay_ = std::make_unique<DevRelay>(RelayOptions, false); });
    if (relay_->https().port == 0) die("the relay did not start");
  }

  ~Road() {
    for (Agent* a : {&host_, &client_}) {
      if (a->child) {
        a->child->closeStdin();
        (void)a->child->waitExit(15s);
        a->child.reset();
      }
    }
    lab_->inGateway([&] { relay_.reset(); });
    car_.reset();
    sim_.reset();
    bareEcho_.reset();
    if (emu_) {
      emu_->closeStdin();
      (void)emu_->waitExit(10s);
    }
    lab_.reset();
  }

  Results run() {
    r_.profile = p_.name;
    std::printf("== %s (TCP congestion control %s)\n", p_.name.c_str(), cc_.c_str());
    std::fflush(stdout);
    emulate("profile " + p_.name);  // before the agents start
    measureBarePath();
    startCar(true);
    startSession();
    streamFigures();
    stopCar();
    startCar(false);
    if (!hostState(0, [](const bj::object& s) { return carReady(s) && telemetryStatus(s) == "LIVE"; }, Patience)) {
      die("the HOST did not show the car's live values");
    }
    const std::size_t rttFrom = host_.events.size();
    udsFigures();
    firstRequestFigures();
    rttFigure(rttFrom);
    shortOutage();
    longOutage();
    return r_;
  }

 private:
  // ---- the lab

  void emulate(const std::string& line) {
    std::string error;
    if (!testsupport::linkEmuCommand(*emu_, line, error)) die(error);
  }

  void measureBarePath() {
    std::vector<double> trips;
    lab_->inAgent([&] {
      const int fd = testsupport::connectTcp(RelayAddress, BareEchoPort, 30);
      if (fd < 0) die(std::string("the bare echo: ") + std::strerror(errno));
      char message[16] = "bare round trip";
      char back[16];
      for (int i = 0; i < p_.bareSamples + 2; ++i) {
        const auto start = Clock::now();
        if (!testsupport::sendAll(fd, message, sizeof message) || !testsupport::readExactly(fd, back, sizeof back)) {
          die("the bare echo failed");
        }
        if (i >= 2) trips.push_back(msSince(start));  // the first ones warm the connection up
      }
      ::close(fd);
    });
    // A frame's worth over bare TCP: on a fresh connection (the initial
    // congestion window) and on a warm one at the frames' pace.
    std::vector<double> fresh, warm;
    lab_->inAgent([&] {
      Bytes big(static_cast<std::size_t>(FrameBytes)), back(big.size());
      auto once = [&](int fd) {
        const auto start = Clock::now();
        std::thread reader([&] {
          if (!testsupport::readExactly(fd, back.data(), back.size())) die("the bare 16 KiB echo did not come back");
        });
        if (!testsupport::sendAll(fd, big.data(), big.size())) die("the bare 16 KiB echo failed");
        reader.join();
        return msSince(start);
      };
      for (int c = 0; c < 3; ++c) {
        const int fd = testsupport::connectTcp(RelayAddress, BareEchoPort, 30);
        if (fd < 0) die(std::string("the bare echo: ") + std::strerror(errno));
        fresh.push_back(once(fd));
        for (int i = 0; i < (c == 0 ? 8 : 0); ++i) {
          std::this_thread::sleep_for(20ms);
          warm.push_back(once(fd));
        }
        ::close(fd);
      }
    });
    r_.bareFrameFreshMs = median(fresh);
    r_.bareFrameWarmMs = median(warm);
    r_.bareRttMs = median(trips);
    r_.barePathMs = 2 * r_.bareRttMs;
    std::printf("  bare TCP round trip over up0: median %.3f ms (quartiles %.3f-%.3f, %zu samples)"
                " -> bare path %.3f ms\n",
                r_.bareRttMs, quantile(trips, 0.25), quantile(trips, 0.75), trips.size(), r_.barePathMs);
    std::printf("  bare TCP echo of 16 KiB over up0: %.3f ms on a fresh connection, %.3f ms warm (20 ms apart)\n",
                r_.bareFrameFreshMs, r_.bareFrameWarmMs);
    std::fflush(stdout);
  }

  void startCar(bool echoCar) {
    std::vector<std::string> args = {"-vin", VIN, "-protocols", "hsfz"};
    if (echoCar) args.insert(args.end(), {"-tcp", "none"});
    sim_ = lab_->startSimulator(args);
    if (!sim_) die("the simulator did not start");
    if (echoCar) {
      car_ = std::make_unique<EchoServer>(*lab_, EchoServer::Gateway, CarAddress, CarDiagnosticPort);
      if (!car_->error().empty()) die("the echo car: " + car_->error());
    }
  }
  void stopCar() {
    car_.reset();
    sim_.reset();
  }

  std::unique_ptr<Child> startAgent(const std::string& program, const std::string& role) {
    std::unique_ptr<Child> child;
    lab_->inAgent([&] {
      ChildSpec spec;
      spec.program = program;
      spec.args = {"-role", role, "-relay", relay_->httpsOrigin()};
      spec.env = {{"SSL_CERT_FILE", relay_->caFile().string()}};
      spec.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
      child = std::make_unique<Child>(std::move(spec));
    });
    return child;
  }

  // ---- the agents' events

  // Reads both agents' events for `d`.
  void pump(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    do {
      host_.drain(5ms);
      client_.drain(0ms);
    } while (Clock::now() < until);
  }

  // The index of the first event from `from` on that satisfies `want`,
  // reading events until `timeout`.
  std::optional<std::size_t> await(Agent& a, std::size_t from, const std::function<bool(const bj::object&)>& want,
                                   std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    std::size_t i = from;
    for (;;) {
      for (; i < a.events.size(); ++i) {
        if (want(a.events[i].event)) return i;
      }
      if (Clock::now() >= until) return std::nullopt;
      pump(10ms);
    }
  }
  std::optional<std::size_t> awaitState(Agent& a, std::size_t from, const Want& want,
                                        std::chrono::milliseconds timeout) {
    return await(
        a, from,
        [&](const bj::object& ev) {
          return text(ev, "type") == "STATE" && member(ev, "state") && want(*member(ev, "state"));
        },
        timeout);
  }
  std::optional<std::size_t> hostState(std::size_t from, const Want& want, std::chrono::milliseconds timeout) {
    return awaitState(host_, from, want, timeout);
  }

  static bool carReady(const bj::object& s) {
    const bj::object* v = member(s, "vehicle");
    return text(s, "status") == "CONNECTED" && text(s, "discoveryStatus") == "FOUND" && v && text(*v, "vin") == VIN &&
           text(s, "bridgeStatus") == "READY";
  }

  void startSession() {
    host_.child = startAgent(NA_AGENT_DEV_BINARY, "HOST");
    client_.child = startAgent(NA_AGENT_BINARY, "CLIENT");
    host_.child->writeLine(R"({"id":"c","type":"CREATE_SESSION"})");
    auto isResult = [](const char* id) {
      return [id](const bj::object& ev) { return text(ev, "type") == "RESULT" && text(ev, "id") == id; };
    };
    auto created = await(host_, 0, isResult("c"), Patience);
    if (!created || !text(host_.events[*created].event, "error").empty()) die("no session for the HOST");
    auto granted = hostState(0, [](const bj::object& s) { return !text(s, "code").empty(); }, Patience);
    if (!granted) die("no session code");
    const std::string code = text(*Agent::stateOf(host_.events[*granted]), "code");
    client_.child->writeLine(R"({"id":"j","type":"JOIN_SESSION","code":")" + code + "\"}");
    auto joined = await(client_, 0, isResult("j"), Patience);
    if (!joined || !text(client_.events[*joined].event, "error").empty()) die("the CLIENT did not join");
    if (!hostState(0, carReady, Patience)) die("the HOST never showed the car ready");
  }

  void awaitNoStreams() {
    if (!hostState(host_.events.size() > 0 ? host_.events.size() - 1 : 0,
                   [](const bj::object& s) { return real(s, "activeStreams") == 0; }, Patience)) {
      die("the HOST's streams did not end");
    }
  }

  // ---- 4. one stream to the echo car

  // Round trips of `size` bytes through one fresh stream, in ms (after two
  // that open the stream and warm it up).
  std::vector<double> echoes(int samples, std::size_t size) {
    std::vector<double> out;
    lab_->inAgent([&] {
      const int fd = testsupport::connectTcp("127.0.0.1", BridgePort, 60);
      if (fd < 0) die(std::string("the bridge: ") + std::strerror(errno));
      Bytes sent(size), back(size);
      for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<std::uint8_t>(i * 13 + 5);
      for (int i = 0; i < samples + 2; ++i) {
        std::this_thread::sleep_for(20ms);
        const auto t = Clock::now();
        std::thread reader([&] {
          if (!testsupport::readExactly(fd, back.data(), size)) die("the echo did not come back");
        });
        if (!testsupport::sendAll(fd, sent.data(), size)) die("the echo could not be sent");
        reader.join();
        if (back != sent) die("the echo came back changed");
        if (i >= 2) out.push_back(msSince(t));
      }
      ::close(fd);
    });
    return out;
  }

  void streamFigures() {
    auto one = echoes(p_.echoSamples, 1);
    r_.echo1Ms = median(one);
    pump(0ms);
    auto frame = echoes(p_.frameEchoSamples, static_cast<std::size_t>(FrameBytes));
    r_.echo16kMs = median(frame);
    pump(0ms);
    // As many frames as the profile carries in about transferSeconds, going by the frame's echo.
    const double frames = std::clamp(std::round(p_.transferSeconds * 1000 / r_.echo16kMs), 8.0, 24576.0);
    r_.transferBytes = static_cast<std::size_t>(frames * FrameBytes);
    r_.baselineMBps = FrameBytes / r_.barePathMs / 1000;

    const std::string ns = lab_->agentNamespace();
    const std::string gatewayNs = lab_->gatewayNamespace();
    auto nstat = [&] { return tcpCounters(ns); };
    const auto before = nstat();
    std::string midway;
    std::atomic<bool> done{false};
    auto start = Clock::now();
    lab_->inAgent([&] {
      const int fd = testsupport::connectTcp("127.0.0.1", BridgePort, 120);
      if (fd < 0) die(std::string("the bridge: ") + std::strerror(errno));
      std::uint8_t b = 1;  // the stream is open and dialled when timing starts
      if (!testsupport::sendAll(fd, &b, 1) || !testsupport::readExactly(fd, &b, 1)) die("no first echo");
      Bytes pattern(64 * 1024);
      for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
      start = Clock::now();
      std::thread writer([&] {
        for (std::size_t sent = 0; sent < r_.transferBytes;) {
          const std::size_t n = std::min(pattern.size(), r_.transferBytes - sent);
          if (!testsupport::sendAll(fd, pattern.data(), n)) die("the transfer could not be sent");
          sent += n;
        }
      });
      std::thread sampler([&] {
        // The uplink's TCP connections at a quarter, half and three quarters
        // of the transfer, on both sides: the agents' and the relay's.
        const auto quarter = std::chrono::milliseconds(static_cast<long>(p_.transferSeconds * 250));
        for (int q = 1; q <= 3; ++q) {
          for (auto t = 0ms; t < quarter && !done; t += 20ms) std::this_thread::sleep_for(20ms);
          if (done) break;
          midway += fmt("     at %.1f s:\n", msSince(start) / 1000) + tcpSummary(ns, 100000) +
                    tcpSummary(gatewayNs, 100000);
        }
      });
      Bytes buf(pattern.size());
      for (std::size_t got = 0; got < r_.transferBytes;) {
        const std::size_t n = std::min(buf.size(), r_.transferBytes - got);
        if (!testsupport::readExactly(fd, buf.data(), n)) die("the transfer did not come back");
        if (std::memcmp(buf.data(), pattern.data(), n) != 0) die("the transfer came back changed");
        got += n;
      }
      r_.transferS = msSince(start) / 1000;
      done = true;
      writer.join();
      sampler.join();
      ::close(fd);
    });
    const auto after = nstat();
    r_.mbps = static_cast<double>(r_.transferBytes) / r_.transferS / 1e6;
    r_.msPerFrame = FrameBytes / (static_cast<double>(r_.transferBytes) / r_.transferS) * 1000;
    std::printf("  4. one stream: %zu bytes each way in %.2f s = %.3f MB/s against 16,384 B per bare path"
                " (%.3f ms) = %.3f MB/s: %.2fx (target >= 0.95)\n",
                r_.transferBytes, r_.transferS, r_.mbps, r_.barePathMs, r_.baselineMBps, r_.r4());
    std::printf("     %.3f ms per frame; 1-byte echo through the stream %.3f ms (quartiles %.3f-%.3f);"
                " 16 KiB echo %.3f ms (%.3f-%.3f)\n",
                r_.msPerFrame, r_.echo1Ms, quantile(one, 0.25), quantile(one, 0.75), r_.echo16kMs,
                quantile(frame, 0.25), quantile(frame, 0.75));
    std::printf("     agent namespace TCP during the transfer:");
    for (const auto& [name, value] : after) {
      std::printf(" %s +%.0f", name.c_str(), value - (before.count(name) ? before.at(name) : 0));
    }
    std::printf("\n");
    std::printf("     the uplink's busy connections (ss -tin in the agent, then the gateway namespace):\n%s",
                midway.c_str());
    std::fflush(stdout);
    awaitNoStreams();
  }

  // ---- 2. UDS at a tester's pace, through the road and straight to the car

  void udsFigures() {
    std::vector<double> road, direct;
    std::atomic<bool> done{false};
    auto tester = lab_->startInAgent([&] {
      const int viaRoad = testsupport::connectTcp("127.0.0.1", BridgePort, 60);
      const int toCar = testsupport::connectTcp(CarAddress, CarDiagnosticPort, 10);
      if (viaRoad < 0 || toCar < 0) die(std::string("the tester's connections: ") + std::strerror(errno));
      for (int i = 0; i < p_.udsSamples + 2; ++i) {
        auto t = Clock::now();
        if (!udsExchange(viaRoad)) die("no answer to F190 through the road");
        const double r = msSince(t);
        std::this_thread::sleep_for(20ms);  // a tester's pace
        t = Clock::now();
        if (!udsExchange(toCar)) die("no answer to F190 from the car");
        const double d = msSince(t);
        std::this_thread::sleep_for(20ms);
        if (i >= 2) {
          road.push_back(r);
          direct.push_back(d);
        }
      }
      ::close(viaRoad);
      ::close(toCar);
      done = true;
    });
    while (!done) pump(50ms);  // the HOST's states meanwhile, for its rttMs
    tester.reset();
    r_.udsRoadMs = median(road);
    r_.udsCarMs = median(direct);
    std::printf("  2. UDS F190 through the road: median %.3f ms (quartiles %.3f-%.3f, %zu samples); the car alone"
                " %.3f ms; against bare path + car = %.3f ms: %.2fx (target <= 1.05)\n",
                r_.udsRoadMs, quantile(road, 0.25), quantile(road, 0.75), road.size(), r_.udsCarMs,
                r_.barePathMs + r_.udsCarMs, r_.r2());
    std::fflush(stdout);
    awaitNoStreams();
  }

  // ---- 3. a fresh connection's first request

  void firstRequestFigures() {
    std::vector<double> samples, retrans;  // and the segments the uplink retransmitted meanwhile
    for (int i = 0; i < p_.firstRequestSamples; ++i) {
      awaitNoStreams();
      pump(3s);  // telemetry resumes after a stream
      const double retransBefore = retransmitted(*lab_);
      double ms = 0;
      lab_->inAgent([&] {
        const auto t = Clock::now();
        const int fd = testsupport::connectTcp("127.0.0.1", BridgePort, 60);
        if (fd < 0) die(std::string("the bridge: ") + std::strerror(errno));
        if (!udsExchange(fd)) die("no answer to a first request");
        ms = msSince(t);
        ::close(fd);
      });
      samples.push_back(ms);
      retrans.push_back(retransmitted(*lab_) - retransBefore);
    }
    awaitNoStreams();
    r_.firstMs = median(samples);
    std::string all;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      all += fmt(" %.1f", samples[i]) + (retrans[i] > 0 ? fmt(" (%.0f retransmitted)", retrans[i]) : "");
    }
    std::printf("  3. first request on a fresh connection: median %.3f ms (samples:%s ms) against 2 bare paths +"
                " car = %.3f ms: %.2fx (target <= 1.15)\n",
                r_.firstMs, all.c_str(), 2 * r_.barePathMs + r_.udsCarMs, r_.r3());
    std::fflush(stdout);
  }

  // ---- 1. the displayed round trip, from what the HOST showed since `from`

  void rttFigure(std::size_t from) {
    std::vector<double> rtts;
    double last = -1;
    auto collect = [&] {
      rtts.clear();
      last = -1;
      for (std::size_t i = from; i < host_.events.size(); ++i) {
        const bj::object* s = Agent::stateOf(host_.events[i]);
        if (!s) continue;
        const double rtt = real(*s, "rttMs"), at = real(*s, "measuredAt");
        if (rtt > 0 && at > 0 && at != last) {
          rtts.push_back(rtt);
          last = at;
        }
      }
    };
    collect();
    for (int i = 0; i < 60 && rtts.size() < 12; ++i) {
      pump(1s);
      collect();
    }
    r_.rttMs = median(rtts);
    r_.rttCount = rtts.size();
    std::printf("  1. HOST rttMs: median %.3f ms over %zu measurements (quartiles %.3f-%.3f) against the bare path"
                " %.3f ms: %.3fx; target 1.05x + 1 ms = %.3f ms: %s\n",
                r_.rttMs, rtts.size(), quantile(rtts, 0.25), quantile(rtts, 0.75), r_.barePathMs, r_.r1(),
                1.05 * r_.barePathMs + 1, r_.ok1() ? "met" : "NOT met");
    std::fflush(stdout);
  }

  // ---- 6. an outage of 10 s with a request sent into it

  void shortOutage() {
    std::atomic<bool> done{false};
    std::string outcome;
    Clock::time_point outageAt, requestedAt, endedAt;
    std::mutex gate;
    std::condition_variable go;
    bool opened = false, started = false;
    auto tester = lab_->startInAgent([&] {
      const int fd = testsupport::connectTcp("127.0.0.1", BridgePort, 90);
      if (fd < 0) die(std::string("the bridge: ") + std::strerror(errno));
      if (!udsExchange(fd)) die("no answer before the outage");
      {
        std::unique_lock lock(gate);
        opened = true;
        go.notify_all();
        go.wait(lock, [&] { return started; });
      }
      std::this_thread::sleep_for(1s);  // into the outage
      requestedAt = Clock::now();
      if (!testsupport::sendAll(fd, UdsRequest.data(), UdsRequest.size())) {
        outcome = std::string("the request could not be sent: ") + std::strerror(errno);
      } else {
        Bytes got(UdsAck.size() + UdsAnswerHead.size() + 17);
        std::size_t have = 0;
        while (have < got.size()) {
          const ssize_t n = ::recv(fd, got.data() + have, got.size() - have, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            outcome = n == 0 ? "the bridge closed the connection" : std::string("recv: ") + std::strerror(errno);
            outcome += " after " + std::to_string(have) + " bytes of the answer";
            break;
          }
          have += static_cast<std::size_t>(n);
        }
        if (have == got.size()) outcome = "the answer came whole";
      }
      endedAt = Clock::now();
      ::close(fd);
      done = true;
    });
    {
      std::unique_lock lock(gate);
      while (!opened) {
        lock.unlock();
        pump(20ms);
        lock.lock();
      }
    }
    const std::size_t from = host_.events.size();
    const std::size_t clientFrom = client_.events.size();
    const std::string ns = lab_->agentNamespace();
    emulate("outage 10s");
    outageAt = Clock::now();
    {
      std::lock_guard lock(gate);
      started = true;
    }
    go.notify_all();
    const auto back = outageAt + 10s;
    pump(std::chrono::duration_cast<std::chrono::milliseconds>(back - 100ms - Clock::now()));
    const std::string atReturn = tcpSummary(ns, 0) + tcpSummary(lab_->gatewayNamespace(), 0);
    while (!done) pump(50ms);
    tester.reset();
    // Until the road works again: the HOST shows the car ready once more
    // after the return (a connection may be lost on the way and come back).
    std::optional<std::size_t> readyAgain;
    for (std::size_t i = from; !readyAgain && Clock::now() < back + Patience; pump(50ms)) {
      for (; i < host_.events.size(); ++i) {
        const bj::object* s = Agent::stateOf(host_.events[i]);
        if (s && host_.events[i].at > back && carReady(*s)) {
          readyAgain = i;
          break;
        }
      }
    }
    r_.readyAgainMs = readyAgain ? msBetween(back, host_.events[*readyAgain].at) : -1;
    pump(1s);

    const double answeredMs = msBetween(back, endedAt);
    r_.outageOutcome = outcome;
    r_.outageOutcomeMs = answeredMs;
    std::printf("  6. outage of 10 s, request sent %.0f ms into it: %s, %+.0f ms from the network's return"
                " (bare path %.1f ms)\n",
                msBetween(outageAt, requestedAt), outcome.c_str(), answeredMs, r_.barePathMs);
    std::printf("     the HOST shows the car ready again %+.0f ms from the network's return\n", r_.readyAgainMs);
    std::printf("     HOST states from the outage on (ms after the network returned):\n");
    printTimeline(host_, from, back);
    std::printf("     CLIENT statuses:\n");
    printTimeline(client_, clientFrom, back, true);
    std::printf("     the uplink's connections 100 ms before the return (agent, then gateway namespace):\n%s",
                atReturn.c_str());
    std::fflush(stdout);
  }

  // The changes in status, vehicle, streams and telemetry, one line each.
  void printTimeline(Agent& a, std::size_t from, Clock::time_point zero, bool statusOnly = false) {
    std::string previous;
    for (std::size_t i = from; i < a.events.size(); ++i) {
      const bj::object* s = Agent::stateOf(a.events[i]);
      if (!s) continue;
      std::string summary = "status " + text(*s, "status");
      if (!statusOnly) {
        summary += ", discovery " + text(*s, "discoveryStatus") + ", bridge " + text(*s, "bridgeStatus") +
                   ", streams " + fmt("%.0f", real(*s, "activeStreams")) + ", telemetry " + telemetryStatus(*s);
        if (!text(*s, "streamDisconnectReason").empty()) summary += ", stream ended " + text(*s, "streamDisconnectReason");
      }
      if (!text(*s, "lastDisconnect").empty()) summary += ", lastDisconnect " + text(*s, "lastDisconnect");
      if (summary == previous) continue;
      previous = summary;
      std::printf("       %+8.0f %s\n", msBetween(zero, a.events[i].at), summary.c_str());
    }
  }

  // ---- 5. an outage longer than the read deadline

  void longOutage() {
    // The car back at the HOST after the short outage, and the uplink quiet.
    if (!hostState(host_.events.empty() ? 0 : host_.events.size() - 1, carReady, Patience)) {
      die("the HOST did not show the car again after the short outage");
    }
    pump(3s);
    const std::size_t hostFrom = host_.events.size(), clientFrom = client_.events.size();
    SocketWatch sockets(host_.child->pid(), client_.child->pid(), relay_->https().port);
    pump(200ms);
    const auto before = sockets.sockets();
    emulate("outage on");
    const auto outageAt = Clock::now();
    auto reconnecting = [](const bj::object& s) { return text(s, "status") == "RECONNECTING"; };
    auto h = awaitState(host_, hostFrom, reconnecting, 60s);
    auto c = awaitState(client_, clientFrom, reconnecting, 60s);
    if (!h || !c) die("the agents never showed RECONNECTING");
    const auto hostLost = host_.events[*h].at, clientLost = client_.events[*c].at;
    pump(3s);
    emulate("outage off");
    const auto back = Clock::now();
    auto connected = [](const bj::object& s) { return text(s, "status") == "CONNECTED"; };
    const std::size_t hostBack = host_.events.size(), clientBack = client_.events.size();
    auto hc = awaitState(host_, hostBack, connected, 60s);
    auto cc = awaitState(client_, clientBack, connected, 60s);
    if (!hc || !cc) die("the agents did not reconnect");
    const auto both = std::max(host_.events[*hc].at, client_.events[*cc].at);
    r_.reconnectMs = msBetween(back, both);
    pump(500ms);
    const auto all = sockets.sockets();

    // Per agent: the moment after the return when the back-off lets a SYN leave.
    Clock::time_point next = back;
    bool observed = true;
    std::string why;
    Agent* agents[] = {&host_, &client_};
    const Clock::time_point lostAt[] = {hostLost, clientLost};
    for (int who = 0; who < 2; ++who) {
      std::vector<RelaySocket> attempts;  // since the connection was lost
      for (const RelaySocket& s : all) {
        const bool old = std::any_of(before.begin(), before.end(), [&](const auto& b) { return b.inode == s.inode; });
        if (!old && s.owner == who && s.firstSeen > outageAt) attempts.push_back(s);
      }
      std::size_t during = 0;
      for (const auto& s : attempts) during += s.firstSeen < back ? 1 : 0;
      // When the wait after the latest failure began: its RECONNECTING state.
      Clock::time_point waitFrom = lostAt[who];
      if (during > 0) {
        waitFrom = attempts[during - 1].firstSeen + std::chrono::milliseconds(static_cast<long>(OpeningLimitMs));
        for (std::size_t i = who == 0 ? hostFrom : clientFrom; i < agents[who]->events.size(); ++i) {
          const bj::object* s = Agent::stateOf(agents[who]->events[i]);
          if (s && text(*s, "status") == "RECONNECTING" && agents[who]->events[i].at >= attempts[during - 1].firstSeen) {
            waitFrom = agents[who]->events[i].at;
            break;
          }
        }
      }
      const RelaySocket* dialling = nullptr;
      if (during > 0 && attempts[during - 1].lastSeen >= back - 10ms && !attempts[during - 1].synTimers.empty()) {
        dialling = &attempts[during - 1];
      }
      const RelaySocket* after = during < attempts.size() ? &attempts[during] : nullptr;
      Clock::time_point mine;
      std::string how;
      if (dialling) {
        Clock::time_point due = dialling->synTimers.front().second;
        for (const auto& [polled, when] : dialling->synTimers) {
          if (polled <= back) due = when;
        }
        if (msBetween(dialling->firstSeen, due) < OpeningLimitMs) {
          mine = std::max(due, back);
          how = "dialling since " + fmt("%.0f", msBetween(dialling->firstSeen, back)) +
                " ms, its next SYN " + fmt("%+.0f", msBetween(back, mine)) + " ms";
        } else {
          const double wait = ReconnectBaseMs * (1 << std::min<std::size_t>(during, MaxDoublings));
          const auto fail = dialling->firstSeen + std::chrono::milliseconds(static_cast<long>(OpeningLimitMs));
          const auto latest = fail + std::chrono::microseconds(static_cast<long>((wait + ReconnectJitterMs) * 1000));
          mine = after && after->firstSeen <= latest + 20ms ? after->firstSeen : latest;
          observed = observed && after && after->firstSeen <= latest + 20ms;
          how = "dialling, its opening limit ends it; next attempt " + fmt("%+.0f", msBetween(back, mine)) + " ms";
        }
      } else {
        const std::size_t n = during;  // failed attempts before this wait
        const double wait = ReconnectBaseMs * (1 << std::min<std::size_t>(n, MaxDoublings));
        const auto earliest = waitFrom + std::chrono::microseconds(static_cast<long>(wait * 1000));
        const auto latest = earliest + std::chrono::microseconds(static_cast<long>(ReconnectJitterMs * 1000));
        const bool seen = after && after->firstSeen >= earliest - 30ms && after->firstSeen <= latest + 30ms;
        mine = seen ? after->firstSeen : latest;
        observed = observed && seen;
        how = "waiting " + fmt("%.0f", wait) + "-" + fmt("%.0f", wait + ReconnectJitterMs) + " ms after failure " +
              std::to_string(n) + " (" + fmt("%+.0f", msBetween(back, waitFrom)) + " ms); next attempt " +
              (after ? fmt("%+.0f", msBetween(back, after->firstSeen)) + " ms" : std::string("not seen")) +
              (seen ? "" : ", outside the schedule: the schedule's latest " + fmt("%+.0f", msBetween(back, latest)) +
                               " ms taken");
      }
      why += std::string(who == 0 ? "HOST" : "CLIENT") + ": " + std::to_string(during) +
             " attempts in the outage; " + how + ". ";
      next = std::max(next, mine);
    }
    r_.nextAttemptMs = msBetween(back, next);
    r_.nextAttemptObserved = observed;
    r_.reconnectBaselineMs = r_.nextAttemptMs + 4 * r_.barePathMs;
    std::printf("  5. outage on: RECONNECTING after %.0f ms (HOST) and %.0f ms (CLIENT); network back 3 s later;"
                " both CONNECTED %.0f ms after it, against next attempt %+.0f ms + 4 bare paths = %.0f ms:"
                " %.2fx (target <= 1.10)\n",
                msBetween(outageAt, hostLost), msBetween(outageAt, clientLost), r_.reconnectMs, r_.nextAttemptMs,
                r_.reconnectBaselineMs, r_.r5());
    std::printf("     %s\n", why.c_str());
    std::printf("     HOST: CONNECTED %+.0f ms, CLIENT: CONNECTED %+.0f ms after the return\n",
                msBetween(back, host_.events[*hc].at), msBetween(back, client_.events[*cc].at));
    std::string seen;
    for (const RelaySocket& s : all) {
      if (s.firstSeen <= outageAt || s.owner < 0) continue;
      seen += std::string(s.owner == 0 ? " HOST" : " CLIENT") + fmt(" %+.0f", msBetween(back, s.firstSeen)) +
              fmt("..%+.0f", msBetween(back, s.lastSeen)) + (s.synTimers.empty() ? "" : " (SYN-SENT)");
    }
    std::printf("     connections to the relay opened in the outage and after (ms from the return):%s\n", seen.c_str());
    std::printf("     HOST statuses after the return:\n");
    printTimeline(host_, *h, back, true);
    std::printf("     CLIENT statuses after the return:\n");
    printTimeline(client_, *c, back, true);
    std::fflush(stdout);
  }

  Profile p_;
  Results r_;
  std::unique_ptr<Lab> lab_;
  std::unique_ptr<Child> emu_;
  std::unique_ptr<EchoServer> bareEcho_;
  std::unique_ptr<DevRelay> relay_;
  std::unique_ptr<Child> sim_;
  std::unique_ptr<EchoServer> car_;
  Agent host_, client_;
  std::string cc_;  // the TCP congestion control of the agent / gateway namespace
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names;
  std::string cc;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-cc" && i + 1 < argc) {
      cc = argv[++i];
    } else {
      names.emplace_back(argv[i]);
    }
  }
  if (names.empty()) names = {"lan", "far", "mobile", "satellite", "hotel"};
  for (const auto& n : names) {
    if (n != "lan" && n != "far" && n != "mobile" && n != "satellite" && n != "hotel") {
      die("usage: network_bench [-cc CONGESTION_CONTROL] [lan|far|mobile|satellite|hotel ...]");
    }
  }
  if (auto why = testsupport::labUnavailable()) die(*why);

  std::vector<Results> results;
  for (const auto& name : names) {
    std::ifstream load("/proc/loadavg");
    std::string one;
    load >> one;
    const auto started = Clock::now();
    Profile profile = profileNamed(name);
    profile.congestionControl = cc;
    Road road(profile);
    results.push_back(road.run());
    std::printf("  (%s took %.0f s; load average %s at its start)\n", name.c_str(), msSince(started) / 1000,
                one.c_str());
    std::fflush(stdout);
  }

  std::printf("\nratios (raw values in parentheses)\n");
  auto ms = [](double v) { return fmt(v < 10 ? "%.2f" : "%.1f", v); };
  std::printf("%-9s | %-9s | %-28s | %-28s | %-28s | %-32s | %-30s\n", "profile", "bare", "1 rttMs (<=1.05x+1ms)",
              "2 UDS (<=1.05x)", "3 first request (<=1.15x)", "4 one stream (>=0.95x)", "5 reconnect (<=1.10x)");
  for (const Results& r : results) {
    char c1[64], c2[64], c3[64], c4[64], c5[64];
    std::snprintf(c1, sizeof c1, "%.3fx%s (%s/%s)", r.r1(), r.ok1() ? "" : "!", ms(r.rttMs).c_str(),
                  ms(r.barePathMs).c_str());
    std::snprintf(c2, sizeof c2, "%.2fx%s (%s/%s)", r.r2(), r.r2() <= 1.05 ? "" : "!", ms(r.udsRoadMs).c_str(),
                  ms(r.barePathMs + r.udsCarMs).c_str());
    std::snprintf(c3, sizeof c3, "%.2fx%s (%s/%s)", r.r3(), r.r3() <= 1.15 ? "" : "!", ms(r.firstMs).c_str(),
                  ms(2 * r.barePathMs + r.udsCarMs).c_str());
    std::snprintf(c4, sizeof c4, "%.2fx%s (%.3f/%.3f MB/s)", r.r4(), r.r4() >= 0.95 ? "" : "!", r.mbps,
                  r.baselineMBps);
    std::snprintf(c5, sizeof c5, "%.2fx%s (%.0f/%.0f ms)%s", r.r5(), r.r5() <= 1.10 ? "" : "!", r.reconnectMs,
                  r.reconnectBaselineMs, r.nextAttemptObserved ? "" : "*");
    std::printf("%-9s | %-9s | %-28s | %-28s | %-28s | %-32s | %-30s\n", r.profile.c_str(),
                (ms(r.barePathMs) + " ms").c_str(), c1, c2, c3, c4, c5);
  }
  std::printf("6. outage of 10 s with a request sent 1 s into it:\n");
  for (const Results& r : results) {
    std::printf("   %-9s %s, %+.0f ms from the network's return; the car ready again at the HOST %+.0f ms\n",
                r.profile.c_str(), r.outageOutcome.c_str(), r.outageOutcomeMs, r.readyAgainMs);
  }
  std::printf("(! the target is not met; * next attempt taken as the latest the schedule allows)\n");
  return 0;
}
