// Whole-process figures of the relay link on loopback, through the
// development relay over TLS, in one run:
//
//   1. bare: a HOST websocket in this process and a CLIENT websocket in a
//      process of its own (this program again, with --echo), plain Beast,
//      as the two agents are two processes; the HOST sends a PING, the relay
//      forwards it, the CLIENT echoes it as a PONG, the relay forwards that
//      back. The round trip of each is timed here: once back to back, and once
//      a second beside the agents (the pace of their probes, between two of
//      them), which is the baseline. Its reads and writes block: the least a
//      websocket can do. (With both sides in one process, the echo costs
//      less than any exchange between two processes can: a wake-up within a
//      process skips the switch of address space.)
//   2. agent: two network-agent processes in a session through the same
//      relay; the HOST's displayed rttMs (its own PING/PONG round trip) is
//      collected from its STATE events.
//   3. idle: the CPU time (user + system) both agent processes spend with the
//      link up and nothing else to do, scaled to one minute.
//
//   build/bench/link_bench [SAMPLES] [IDLE_SECONDS]     (defaults: 30 and 30)
//
// Prints the medians with their quartiles, and the ratio of the medians agent / bare.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "support/dev_relay.h"
#include "support/network_isolation.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using benchfigures::cpuSeconds;
using benchfigures::median;
using benchfigures::quantile;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "link_bench: " << why << "\n";
  std::exit(1);
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// "median M ms (quartiles Q1-Q3) over N": this machine's round trips spread
// widely with how idle its CPUs were, so the spread is part of the figure.
std::string describe(const std::vector<double>& v, const char* unit) {
  char out[128];
  std::snprintf(out, sizeof out, "median %.3f ms (quartiles %.3f-%.3f) over %zu %s", median(v), quantile(v, 0.25),
                quantile(v, 0.75), v.size(), unit);
  return out;
}

bj::object credentials(const testsupport::DevRelay& relay, const std::string& target) {
  auto reply = testsupport::post(relay.https(), target);
  if (reply.status != 201 && reply.status != 200) die(target + ": " + testsupport::describe(reply));
  return bj::parse(reply.body).as_object();
}

// A blocking websocket over TLS to the relay, authenticated as one role.
class BareSocket {
 public:
  BareSocket(asio::ssl::context& tls, std::uint16_t port, const bj::object& creds) : ws_(io_, tls) {
    tcp::resolver resolver(io_);
    asio::connect(beast::get_lowest_layer(ws_), resolver.resolve("127.0.0.1", std::to_string(port)));
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true));
    ws_.next_layer().handshake(asio::ssl::stream_base::client);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws_.text(true);
    bj::object auth{{"code", creds.at("code")}, {"role", creds.at("role")}, {"token", creds.at("token")},
                    {"type", "AUTH"}, {"version", 3}};
    send(bj::serialize(auth) + "\n");
  }

  void send(const std::string& text) { ws_.write(asio::buffer(text)); }

  bj::object readType(const std::string& type) {
    for (;;) {
      buffer_.consume(buffer_.size());
      ws_.read(buffer_);
      auto v = bj::parse(beast::buffers_to_string(buffer_.data()));
      if (v.is_object() && v.as_object().at("type").as_string() == type) return v.as_object();
    }
  }

 private:
  asio::io_context io_;
  websocket::stream<asio::ssl::stream<tcp::socket>> ws_;
  beast::flat_buffer buffer_;
};

// Counts the HOST agent's probes as they are seen, so that the bare pair can
// probe half-way between two of them: both pairs keep their once-a-second
// rhythm without their round trips meeting in the relay or on the CPUs.
class ProbeClock {
 public:
  void seen() {
    {
      std::lock_guard lock(mu_);
      ++probes_;
    }
    cv_.notify_all();
  }
  // Waits (at most a few seconds) for the agent's next probe, then half a period.
  void waitBetween() {
    std::unique_lock lock(mu_);
    const auto last = probes_;
    cv_.wait_for(lock, 3s, [&] { return probes_ != last; });
    lock.unlock();
    std::this_thread::sleep_for(500ms);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long probes_ = 0;
};

std::string pong(const bj::object& ping) {
  return R"({"id":")" + std::string(ping.at("id").as_string()) + R"(","type":"PONG"})" "\n";
}

asio::ssl::context trusting(const std::string& caFile) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(caFile);
  tls.set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

// The CLIENT side of a bare pair (link_bench --echo): answers `total` PINGs,
// waiting in its read between them like an agent waiting for the relay.
int echo(const std::string& caFile, std::uint16_t port, const bj::object& creds, int total) {
  auto tls = trusting(caFile);
  BareSocket c(tls, port, creds);
  c.readType("AUTHENTICATED");
  std::printf("{\"ready\":true}\n");
  std::fflush(stdout);
  for (int i = 0; i < total; ++i) c.send(pong(c.readType("PING")));
  return 0;
}

// `samples` round trips, back to back or, given a clock, each between two of
// the agent's probes (an idle link's rhythm).
std::vector<double> bareRoundTrips(const testsupport::DevRelay& relay, int samples,
                                   ProbeClock* between = nullptr) {
  auto host = credentials(relay, "/api/sessions");
  auto client = credentials(relay, "/api/sessions/" + std::string(host.at("code").as_string()) + "/join");
  auto tls = trusting(relay.caFile().string());
  BareSocket h(tls, relay.https().port, host);
  h.readType("AUTHENTICATED");
  const int total = samples + 5;  // the first few warm up both sides
  testsupport::ChildSpec spec;
  spec.program = selfPath();
  spec.args = {"--echo", relay.caFile().string(), std::to_string(relay.https().port), bj::serialize(client),
               std::to_string(total)};
  testsupport::Child echoing(std::move(spec));
  if (!echoing.waitForEvent([](const bj::object& o) { return o.contains("ready"); }, 15s)) {
    die("the echo process did not authenticate");
  }
  std::vector<double> rtts;
  for (int i = 0; i < total; ++i) {
    if (i >= 5 && between) between->waitBetween();
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    const auto start = Clock::now();
    h.send(std::string(R"({"id":")") + id + R"(","type":"PING"})" "\n");
    h.readType("PONG");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (i >= 5) rtts.push_back(ms);
  }
  if (auto status = echoing.waitExit(10s); !status) die("the echo process did not finish");
  return rtts;
}

testsupport::Child startAgent(const std::string& role, const testsupport::DevRelay& relay) {
  testsupport::ChildSpec spec;
  spec.program = NA_AGENT_BINARY;
  spec.args = {"-role", role, "-relay", relay.httpsOrigin()};
  spec.env = {{"SSL_CERT_FILE", relay.caFile().string()}};
  spec.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  return testsupport::Child(std::move(spec));
}

std::optional<bj::object> nextState(testsupport::Child& agent, std::chrono::milliseconds timeout) {
  auto e = agent.waitForEvent([](const bj::object& o) { return o.contains("state"); }, timeout);
  if (!e) return std::nullopt;
  return e->at("state").as_object();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--echo") {
    return echo(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), bj::parse(argv[4]).as_object(),
                std::atoi(argv[5]));
  }
  const int samples = argc > 1 ? std::atoi(argv[1]) : 30;
  const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 30;
  // The CLIENT agent scans for a vehicle once its peer is there: on nothing
  // but a loopback of this program's own.
  if (std::string why = testsupport::isolateNetwork(); !why.empty()) {
    std::fprintf(stderr, "link_bench needs a network namespace of its own (run it as root): %s\n", why.c_str());
    return 1;
  }
  testsupport::DevRelay relay;

  auto hot = bareRoundTrips(relay, 200);

  auto host = startAgent("HOST", relay);
  auto client = startAgent("CLIENT", relay);
  host.writeLine(R"({"id":"c","type":"CREATE_SESSION"})");
  std::string code;
  while (code.empty()) {
    auto s = nextState(host, 15s);
    if (!s) die("the HOST was not granted a session");
    code = std::string(s->at("code").as_string());
  }
  client.writeLine(R"({"id":"j","type":"JOIN_SESSION","code":")" + code + "\"}");
  // The bare pair runs beside the agents at their pace, half-way between two
  // agent probes, so both see the same machine.
  std::vector<double> bare;
  ProbeClock agentProbes;
  std::atomic<bool> bareDone{false};
  std::thread paced([&] {
    bare = bareRoundTrips(relay, samples, &agentProbes);
    bareDone = true;
  });
  std::vector<double> agent;
  std::optional<std::int64_t> lastMeasured;
  while (static_cast<int>(agent.size()) < samples || !bareDone) {
    auto s = nextState(host, 15s);
    if (!s) die("the HOST stopped publishing states");
    if (s->at("status").as_string() == "ERROR") die("the session failed: " + bj::serialize(*s));
    if (!s->at("measuredAt").is_int64()) continue;
    if (lastMeasured == s->at("measuredAt").as_int64()) continue;
    lastMeasured = s->at("measuredAt").as_int64();
    agent.push_back(s->at("rttMs").to_number<double>());
    agentProbes.seen();
  }

  paced.join();

  // Idle: both agents with the link up, probes once a second and nothing else.
  const double cpu0 = cpuSeconds(host.pid()).value_or(0) + cpuSeconds(client.pid()).value_or(0);
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(idleSeconds)) (void)nextState(host, 1s);
  const double idleCpu = cpuSeconds(host.pid()).value_or(0) + cpuSeconds(client.pid()).value_or(0) - cpu0;
  const double minutes = std::chrono::duration<double>(Clock::now() - t0).count() / 60;

  host.closeStdin();
  client.closeStdin();
  (void)host.waitExit(10s);
  (void)client.waitExit(10s);

  const double bareMs = median(bare), agentMs = median(agent);
  std::printf("bare websocket PING/PONG through the relay, back to back: %s\n", describe(hot, "round trips").c_str());
  std::printf("bare websocket PING/PONG through the relay, one a second:  %s\n", describe(bare, "round trips").c_str());
  std::printf("agent HOST rttMs (HOST and CLIENT agents):    %s\n", describe(agent, "probes").c_str());
  std::printf("agent / bare: %.2fx (target below 1.20x)\n", agentMs / bareMs);
  std::printf("idle CPU, HOST + CLIENT: %.3f s per minute each (%.3f s in %.1f s for both)\n",
              idleCpu / minutes / 2, idleCpu, minutes * 60);
  return 0;
}
