// Relay selection figures, each a ratio against a baseline measured in the
// same run. Every relay is a development relay on loopback whose health
// answers come late by a set delay (-health-delay-ms), as distant relays'
// would.
//
//   1. Measuring a catalog of 8 relays (delays 20, 40, ... 160 ms) against
//      measuring the slowest of them alone (a catalog of the slowest and the
//      fastest: a catalog has at least two entries, and the fastest ends
//      first). The relays are measured at once, so the target is 1.1 at most.
//   2. A whole session with agent processes and three relays (150, 60 and
//      10 ms; the first is the home relay): from CREATE_SESSION (JOIN_SESSION
//      follows as soon as the HOST shows the code) until both agents are
//      CONNECTED on the selected relay, against the protocol's own waits: the
//      measurement of that catalog (measured in the same run) plus three poll
//      intervals (the HOST waits one to see MEASURING and one to see
//      SELECTED; the CLIENT, whose rounds run a measurement ahead, one to see
//      READY). Target: 1.2 at most.
//   3. Two agents (the two computers) measure three relays whose delays
//      differ by 20% (20, 24 and 29 ms) and the home relay's rule picks from
//      both sides' scores: the relay with the lowest delay must be chosen in
//      every run (target: 100 of 100).
//
//   build/bench/selection_bench [RUNS]   (default 100 for figure 3; needs root:
//                                         the CLIENT process runs in a network
//                                         namespace of the bench's own)
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "matches.h"
#include "session/agent.h"
#include "support/dev_relay.h"
#include "support/network_isolation.h"
#include "support/process.h"
#include "support/relay_agent.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using benchfigures::median;
using testsupport::Child;
using testsupport::DevRelay;

constexpr double PollIntervalMs = 1000;
constexpr int MeasureSamples = 5;
constexpr int SessionRuns = 3;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "selection_bench: " << why << "\n";
  std::exit(1);
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Relay {
  std::string id;
  std::unique_ptr<DevRelay> relay;
};

std::vector<Relay> startRelays(const std::vector<std::pair<std::string, int>>& delays) {
  std::vector<Relay> out;
  for (const auto& [id, delay] : delays) {
    out.push_back({id, std::make_unique<DevRelay>(std::vector<std::string>{"-health-delay-ms", std::to_string(delay)})});
  }
  return out;
}

std::string catalogOf(const std::vector<const Relay*>& relays) {
  std::string out = "[";
  for (const Relay* r : relays) {
    if (out.size() > 1) out += ",";
    out += R"({"id":")" + r->id + R"(","name":")" + r->id + R"(","url":")" + r->relay->httpOrigin() + "\"}";
  }
  return out + "]";
}

// A session agent in this process, for measuring alone.
class Measurer {
 public:
  Measurer(const std::string& home, const std::string& catalog)
      : work_(boost::asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {
    auto agent = session::Agent::New("HOST", home, true, [](const session::State&) {}, io_.get_executor());
    if (!agent) die(agent.error().message());
    agent_ = std::move(*agent);
    if (auto st = agent_->ConfigureRelays(catalog, true); !st) die(st.message());
  }
  ~Measurer() {
    agent_->Shutdown();
    work_.reset();
    io_.stop();
    runner_.join();
  }
  std::vector<session::relayScore> measure() { return agent_->MeasureRelaysForTesting(); }
  double measureMs() {
    const auto start = Clock::now();
    for (const auto& s : measure()) {
      if (s.Failures != 0) die("relay " + s.ID + " failed a probe");
    }
    return msSince(start);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
  std::unique_ptr<session::Agent> agent_;
};

std::string text(const bj::object& o, const char* name) {
  const bj::value* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<bj::object> stateWhere(Child& agent, const std::function<bool(const bj::object&)>& want) {
  auto e = agent.waitForEvent(
      [&](const bj::object& ev) { return text(ev, "type") == "STATE" && want(ev.at("state").as_object()); }, 30s);
  if (!e) return std::nullopt;
  return e->at("state").as_object();
}

// One session with agent processes: milliseconds from CREATE_SESSION until
// both are CONNECTED on the selected relay, and that relay.
std::pair<double, std::string> sessionRun(const std::string& home, const std::string& catalog) {
  auto host = testsupport::startCatalogAgent("HOST", home, catalog);
  auto client = testsupport::startCatalogAgent("CLIENT", home, catalog);
  const auto start = Clock::now();
  host->writeLine(R"({"id":"c","type":"CREATE_SESSION"})");
  auto waiting = stateWhere(*host, [](const bj::object& s) { return !text(s, "code").empty(); });
  if (!waiting) die("the HOST showed no code:\n" + host->transcriptText());
  client->writeLine(R"({"id":"j","type":"JOIN_SESSION","code":")" + text(*waiting, "code") + "\"}");
  auto connected = [](const bj::object& s) {
    return text(s, "status") == "CONNECTED" && text(s, "relaySelection") == "SELECTED";
  };
  auto hostLinked = stateWhere(*host, connected);
  auto clientLinked = stateWhere(*client, connected);
  const double ms = msSince(start);
  if (!hostLinked || !clientLinked) die("the agents did not meet:\n" + host->transcriptText());
  const std::string relay = text(*hostLinked, "relayId");
  host->writeLine(R"({"id":"e","type":"END_SESSION"})");
  host->waitForEvent(testsupport::isResult("e"), 10s);
  host->closeStdin();
  client->closeStdin();
  host->waitExit(10s);
  client->waitExit(10s);
  return {ms, relay};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  if (runs <= 0) die("usage: selection_bench [RUNS]");
  if (std::string why = testsupport::isolateNetwork(); !why.empty()) {
    die("the CLIENT needs a network namespace of its own (run as root): " + why);
  }

  // 1. Eight relays at once against the slowest alone.
  {
    std::vector<std::pair<std::string, int>> delays;
    for (int i = 1; i <= 8; ++i) delays.emplace_back("r" + std::to_string(i), 20 * i);
    auto relays = startRelays(delays);
    std::vector<const Relay*> all;
    for (const Relay& r : relays) all.push_back(&r);
    Measurer eight(relays[0].relay->httpOrigin(), catalogOf(all));
    Measurer slowest(relays[0].relay->httpOrigin(), catalogOf({&relays.back(), &relays.front()}));
    std::vector<double> many, one;
    for (int i = 0; i < MeasureSamples; ++i) {
      many.push_back(eight.measureMs());
      one.push_back(slowest.measureMs());
    }
    std::printf("measurement, 8 relays (20..160 ms): %.1f ms median; the slowest alone: %.1f ms; ratio %.3f "
                "(target <= 1.10)\n",
                median(many), median(one), median(many) / median(one));
  }

  // 2. A whole session against the protocol's own waits.
  {
    auto relays = startRelays({{"eu", 150}, {"us", 60}, {"ap", 10}});
    const std::string home = relays[0].relay->httpOrigin();
    const std::string catalog = catalogOf({&relays[0], &relays[1], &relays[2]});
    std::vector<double> sessions, measurements;
    {
      Measurer m(home, catalog);
      for (int i = 0; i < MeasureSamples; ++i) measurements.push_back(m.measureMs());
    }
    for (int i = 0; i < SessionRuns; ++i) {
      auto [ms, relay] = sessionRun(home, catalog);
      if (relay != "ap") die("the session ran on " + relay + ", not on ap");
      sessions.push_back(ms);
    }
    const double waits = 3 * PollIntervalMs + median(measurements);
    std::printf("CREATE_SESSION to both CONNECTED on the selected relay: %.0f ms median of %d "
                "(%.0f-%.0f); the protocol's waits (3 polls + measurement %.0f ms): %.0f ms; ratio %.3f "
                "(target <= 1.20)\n",
                median(sessions), SessionRuns, benchfigures::quantile(sessions, 0),
                benchfigures::quantile(sessions, 1), median(measurements), waits, median(sessions) / waits);
  }

  // 3. The rule's relay with delays 20% apart.
  {
    auto relays = startRelays({{"fast", 20}, {"mid", 24}, {"slow", 29}});
    const std::string catalog = catalogOf({&relays[0], &relays[1], &relays[2]});
    Measurer hostSide(relays[0].relay->httpOrigin(), catalog);
    Measurer clientSide(relays[0].relay->httpOrigin(), catalog);
    int chosen = 0;
    for (int i = 0; i < runs; ++i) {
      std::vector<session::relayScore> host, client;
      std::thread other([&] { client = clientSide.measure(); });
      host = hostSide.measure();
      other.join();
      if (devrelay::SelectRelay(host, client) == std::optional<std::string>("fast")) ++chosen;
    }
    std::printf("delays 20/24/29 ms: the fastest chosen in %d of %d runs; ratio %.3f (target 1.000)\n", chosen, runs,
                static_cast<double>(chosen) / runs);
  }
  return 0;
}
