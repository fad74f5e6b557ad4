// The whole road over emulated networks: the agents reach their relay through
// the link emulator (tools/linkemu) and must carry a technician's work over a
// far, mobile, satellite or hotel link as they do over a perfect one.
//
//   agent namespace     the HOST (network-agent-dev, bridge on 127.0.0.1:6801),
//                       the CLIENT (network-agent) cabled to the car through en7,
//                       the tester; linkemu on up0, the uplink to the relay
//   gateway namespace   the car (enet-sim, or an echo server on its diagnostic
//                       port) behind gw7; the development relay on rly0
//
// The uplink is a /31, as uplinks often are: the agent looks for cars only on
// networks with room for a gateway (up to /30), so the CLIENT never scans it
// and its broadcasts reach the car over en7 alone. HOST -> relay -> CLIENT ->
// relay -> HOST crosses the emulated link four times; every bound on a time
// comes from a bare TCP round trip over the same link measured in the same run
// under the same profile, never from fixed milliseconds.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/dev_relay.h"
#include "support/echo_server.h"
#include "support/lab.h"
#include "support/linkemu.h"
#include "support/network_lab.h"
#include "support/process.h"
#include "tls.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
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
// For a step that takes a few round trips on any of the profiles.
constexpr auto Patience = 30s;

std::string text(const bj::object& o, const char* name) {
  const bj::value* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
std::int64_t number(const bj::object& o, const char* name) {
  const bj::value* v = o.if_contains(name);
  return v && v->is_int64() ? v->as_int64() : -1;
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

using Want = std::function<bool(const bj::object& state)>;

// The states of one agent's transcript (every line read so far), in order.
std::vector<bj::object> statesOf(const Child& agent) {
  std::vector<bj::object> out;
  for (const std::string& line : agent.transcript()) {
    auto ev = testsupport::parseEvent(line);
    if (ev && text(*ev, "type") == "STATE" && member(*ev, "state")) out.push_back(*member(*ev, "state"));
  }
  return out;
}

class NetworkRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testsupport::labUnavailable()) GTEST_SKIP() << *reason;
    lab = std::make_unique<Lab>(testsupport::LabPaths{NA_SOURCE_DIR "/tools/lab/lab.sh", NA_BINARY_DIR "/enet-sim"},
                                std::vector<LabLink>{CarLink, Uplink});
    ASSERT_TRUE(lab->up()) << lab->error();
    std::string error;
    emu = testsupport::startLinkEmu(*lab, Uplink, {"-seed", "1"}, error);
    ASSERT_TRUE(emu) << error;
    bareEcho = std::make_unique<EchoServer>(*lab, EchoServer::Gateway, RelayAddress, BareEchoPort);
    ASSERT_EQ(bareEcho->error(), "");
    startRelay();
  }

  void TearDown() override {
    // Agents first (their sessions end), then the relay, the car, the emulator and the lab.
    host.reset();
    client.reset();
    if (lab) lab->inGateway([&] { relay.reset(); });
    car.reset();
    sim.reset();
    bareEcho.reset();
    if (emu) {
      emu->closeStdin();
      auto exit = emu->waitExit(10s);
      EXPECT_TRUE(exit && exit->exitedWith(0)) << emu->stderrSoFar();
    }
    lab.reset();
    std::error_code ec;
    for (const auto& f : {certFile, keyFile}) std::filesystem::remove(f, ec);
  }

  // The relay on the far side of the uplink, with a certificate of the test's
  // own that names its address, so that a relay started again on the same
  // port is the same relay to the agents.
  void startRelay(std::uint16_t port = 0) {
    if (certFile.empty()) {
      core::Result<devrelay::TLSIdentity> id = devrelay::GenerateSelfSigned(RelayAddress);
      ASSERT_TRUE(id);
      certFile = testsupport::tempPath("relay-cert.pem");
      keyFile = testsupport::tempPath("relay-key.pem");
      std::ofstream(certFile) << id->CertificatePEM;
      std::ofstream(keyFile) << id->PrivateKeyPEM;
    }
    std::vector<std::string> args = RelayOptions;
    args.insert(args.end(), {"-port", std::to_string(port), "-cert", certFile.string(), "-key", keyFile.string()});
    lab->inGateway([&] { relay = std::make_unique<DevRelay>(args, false); });
    ASSERT_NE(relay->https().port, 0);
  }

  // Sends a command to linkemu and returns the settings it applied.
  bj::object emulate(const std::string& line) {
    std::string error;
    auto settings = testsupport::linkEmuCommand(*emu, line, error);
    if (!settings) ADD_FAILURE() << error;
    return settings ? *settings : bj::object{};
  }

  // HOST -> relay -> CLIENT -> relay -> HOST without the agents: two TCP round
  // trips over the uplink, the median of `samples`.
  Clock::duration barePath(int samples = 15) {
    std::vector<Clock::duration> trips;
    lab->inAgent([&] {
      const int fd = testsupport::connectTcp(RelayAddress, BareEchoPort);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      char message[16] = "bare round trip";
      char back[16];
      for (int i = 0; i < samples; ++i) {
        const auto start = Clock::now();
        if (!testsupport::sendAll(fd, message, sizeof message) || !testsupport::readExactly(fd, back, sizeof back)) {
          ADD_FAILURE() << "the bare echo failed";
          break;
        }
        trips.push_back(Clock::now() - start);
      }
      ::close(fd);
    });
    if (trips.empty()) return {};
    std::sort(trips.begin(), trips.end());
    return 2 * trips[trips.size() / 2];
  }

  // The simulated car; with `echoCar` it only identifies itself, and an echo
  // server on its diagnostic port answers the streams with their own bytes.
  void startCar(bool echoCar) {
    std::vector<std::string> args = {"-vin", VIN, "-protocols", "hsfz"};
    if (echoCar) args.insert(args.end(), {"-tcp", "none"});
    sim = lab->startSimulator(args);
    ASSERT_NE(sim, nullptr);
    if (echoCar) {
      car = std::make_unique<EchoServer>(*lab, EchoServer::Gateway, CarAddress, CarDiagnosticPort);
      ASSERT_EQ(car->error(), "");
    }
  }
  void stopCar() {
    car.reset();
    sim.reset();
  }

  std::unique_ptr<Child> startAgent(const std::string& program, const std::string& role) {
    std::unique_ptr<Child> child;
    lab->inAgent([&] {
      ChildSpec spec;
      spec.program = program;
      spec.args = {"-role", role, "-relay", relay->httpsOrigin()};
      spec.env = {{"SSL_CERT_FILE", certFile.string()}};
      spec.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
      child = std::make_unique<Child>(std::move(spec));
    });
    return child;
  }

  // The HOST creates a session, the CLIENT joins it, and the HOST shows the
  // car with its bridge ready.
  void startSession() {
    host = startAgent(NA_AGENT_DEV_BINARY, "HOST");
    client = startAgent(NA_AGENT_BINARY, "CLIENT");
    ASSERT_TRUE(host->writeLine(R"({"id":"c","type":"CREATE_SESSION"})"));
    auto created = host->waitForEvent(testsupport::isResult("c"), Patience);
    ASSERT_TRUE(created) << host->transcriptText();
    ASSERT_EQ(text(*created, "error"), "");
    auto granted = hostState([](const bj::object& s) { return !text(s, "code").empty(); });
    ASSERT_TRUE(granted);
    ASSERT_TRUE(client->writeLine(R"({"id":"j","type":"JOIN_SESSION","code":")" + text(*granted, "code") + "\"}"));
    auto joined = client->waitForEvent(testsupport::isResult("j"), Patience);
    ASSERT_TRUE(joined) << client->transcriptText();
    ASSERT_EQ(text(*joined, "error"), "");
    ASSERT_TRUE(hostState(carReady())) << host->transcriptText();
  }

  static Want carReady() {
    return [](const bj::object& s) {
      const bj::object* v = member(s, "vehicle");
      return text(s, "status") == "CONNECTED" && text(s, "discoveryStatus") == "FOUND" && v && text(*v, "vin") == VIN &&
             text(s, "bridgeStatus") == "READY";
    };
  }

  static std::optional<bj::object> stateOf(Child& agent, const Want& want, std::chrono::milliseconds timeout) {
    auto e = agent.waitForEvent(
        [&](const bj::object& ev) {
          return text(ev, "type") == "STATE" && member(ev, "state") && want(*member(ev, "state"));
        },
        timeout);
    if (!e) return std::nullopt;
    return *member(*e, "state");
  }
  std::optional<bj::object> hostState(const Want& want, std::chrono::milliseconds timeout = Patience) {
    return stateOf(*host, want, timeout);
  }

  // Reads what both agents wrote for `d` more (their states come every second).
  void watch(std::chrono::milliseconds d) {
    host->waitForEvent([](const bj::object&) { return false; }, d);
    client->waitForEvent([](const bj::object&) { return false; }, 100ms);
  }

  // `size` bytes each way through one stream to the echo car at once; true
  // when both directions arrived whole and byte-exact.
  void echoThroughTheRoad(std::size_t size) {
    lab->inAgent([&] {
      const int fd = testsupport::connectTcp("127.0.0.1", BridgePort, 120);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      Bytes sent(size), back(size);
      for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
      bool read = false;
      std::thread reader([&] { read = testsupport::readExactly(fd, back.data(), back.size()); });
      const bool written = testsupport::sendAll(fd, sent.data(), sent.size());
      reader.join();
      ::close(fd);
      EXPECT_TRUE(written);
      ASSERT_TRUE(read) << "the echo did not come back whole";
      EXPECT_TRUE(back == sent) << "the echo came back changed";
    });
  }

  // ReadDataByIdentifier F190 at the gateway ECU through the bridge: the
  // acknowledgement and the answer with the VIN, byte for byte.
  void udsRequest(int fd) {
    ASSERT_TRUE(testsupport::sendAll(fd, hexBytes("000000050001F41022F190").data(), 11));
    Bytes ack(11), answer(6 + 22);
    ASSERT_TRUE(testsupport::readExactly(fd, ack.data(), ack.size())) << "no acknowledgement";
    EXPECT_EQ(ack, hexBytes("000000050002F41022F190"));
    ASSERT_TRUE(testsupport::readExactly(fd, answer.data(), answer.size())) << "no answer";
    Bytes expected = hexBytes("00000016000110F462F190");
    expected.insert(expected.end(), VIN, VIN + 17);
    EXPECT_EQ(answer, expected);
  }

  std::unique_ptr<Lab> lab;
  std::filesystem::path certFile, keyFile;
  std::unique_ptr<Child> emu;
  std::unique_ptr<EchoServer> bareEcho;
  std::unique_ptr<DevRelay> relay;
  std::unique_ptr<Child> sim;
  std::unique_ptr<EchoServer> car;
  std::unique_ptr<Child> host, client;
};

// ---------------------------------------------------------------------------
// Each profile, in a lab of its own

struct Profile {
  const char* name;
  std::size_t streamBytes;  // each way through one stream; less where the profile is slow
  bool valuesStayLive;      // live values never turn STALE while the car answers
};

void PrintTo(const Profile& p, std::ostream* os) { *os << p.name; }

class NetworkProfile : public NetworkRoad, public ::testing::WithParamInterface<Profile> {};

// Under every profile: 1 MiB each way through one stream (less under
// satellite) and a UDS request through the bridge come back byte-exact, the
// session never leaves CONNECTED, and the displayed rttMs is the path's: not
// below the bare path (minus the spread of its jitter) and within a quarter of
// it plus 5 ms above. Under far and mobile the live values never turn STALE;
// under the harsher profiles the STALE episodes are counted and recorded.
TEST_P(NetworkProfile, TheRoadCarriesEverythingAndStaysConnected) {
  const Profile& p = GetParam();
  startCar(true);
  const bj::object settings = emulate(std::string("profile ") + p.name);
  const auto bare = barePath();
  const double bareMs = Millis(bare).count();
  const double jitterMs = 4 * static_cast<double>(number(settings, "jitter_us")) / 1000;
  RecordProperty("bare_path_ms", std::to_string(bareMs));
  startSession();
  if (HasFatalFailure()) return;
  const auto transferStart = Clock::now();
  echoThroughTheRoad(p.streamBytes);
  const double transferMs = Millis(Clock::now() - transferStart).count();
  RecordProperty("stream_ms", std::to_string(transferMs));
  EXPECT_TRUE(hostState([](const bj::object& s) { return number(s, "activeStreams") == 0; }));

  // The real car: live values and the tester's UDS request.
  stopCar();
  startCar(false);
  ASSERT_TRUE(hostState([](const bj::object& s) { return carReady()(s) && telemetryStatus(s) == "LIVE"; }))
      << host->transcriptText();
  const std::size_t liveFrom = statesOf(*host).size() - 1;

  std::vector<double> rtts;
  double lastMeasuredAt = -1;
  hostState([&](const bj::object& s) {
    const double rtt = real(s, "rttMs");
    const double at = real(s, "measuredAt");
    if (rtt > 0 && at != lastMeasuredAt) {
      rtts.push_back(rtt);
      lastMeasuredAt = at;
    }
    return rtts.size() >= 5;
  });
  ASSERT_GE(rtts.size(), 3u) << "too few latency figures: " << host->transcriptText();
  std::sort(rtts.begin(), rtts.end());
  const double rttMs = rtts[rtts.size() / 2];
  RecordProperty("rtt_ms", std::to_string(rttMs));
  EXPECT_GE(rttMs, 0.9 * bareMs - jitterMs) << "bare path " << bareMs << " ms";
  EXPECT_LE(rttMs, 1.25 * bareMs + jitterMs + 5) << "bare path " << bareMs << " ms";

  lab->inAgent([&] {
    const int fd = testsupport::connectTcp("127.0.0.1", BridgePort, 30);
    ASSERT_GE(fd, 0);
    udsRequest(fd);
    ::close(fd);
  });
  watch(2s);

  // From the first CONNECTED on, nothing but CONNECTED, for either agent.
  for (Child* agent : {host.get(), client.get()}) {
    bool connected = false;
    for (const bj::object& s : statesOf(*agent)) {
      if (text(s, "status") == "CONNECTED") connected = true;
      if (connected) {
        EXPECT_EQ(text(s, "status"), "CONNECTED") << bj::serialize(s);
      }
    }
    EXPECT_TRUE(connected);
  }
  // STALE episodes of the live values since they were first LIVE.
  int staleEpisodes = 0;
  std::string previous;
  const auto states = statesOf(*host);
  for (std::size_t i = liveFrom; i < states.size(); ++i) {
    const std::string status = telemetryStatus(states[i]);
    if (status == "STALE" && previous != "STALE") ++staleEpisodes;
    previous = status;
  }
  RecordProperty("stale_episodes", staleEpisodes);
  if (p.valuesStayLive) {
    EXPECT_EQ(staleEpisodes, 0) << "no TELEMETRY for 3 s while the car answered";
  } else if (staleEpisodes > 0) {
    std::printf(
        "%s: %d STALE episodes of the live values: TELEMETRY messages held up for 3 s by retransmissions "
        "of lost packets on the uplink\n",
        p.name, staleEpisodes);
  }
  std::printf("%s: bare path %.1f ms, rttMs %.1f, %zu bytes each way in %.0f ms\n", p.name, bareMs, rttMs,
              p.streamBytes, transferMs);
}

INSTANTIATE_TEST_SUITE_P(Profiles, NetworkProfile,
                         ::testing::Values(Profile{"lan", 1u << 20, true}, Profile{"far", 1u << 20, true},
                                           Profile{"mobile", 1u << 20, true}, Profile{"satellite", 128u << 10, false},
                                           Profile{"hotel", 1u << 20, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Faults on the uplink, under far

// The statuses one agent went through since its transcript began, without repeats.
std::vector<std::string> statusesOf(const Child& agent) {
  std::vector<std::string> out;
  for (const bj::object& s : statesOf(agent)) {
    const std::string status = text(s, "status");
    if (out.empty() || out.back() != status) out.push_back(status);
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

class NetworkFaults : public NetworkRoad {
 protected:
  void SetUp() override {
    NetworkRoad::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    startCar(false);
    emulate("profile far");
    bare = barePath();
    startSession();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(hostState([](const bj::object& s) { return telemetryStatus(s) == "LIVE"; }));
  }

  // A tester's connection through the bridge, open for a whole test.
  int openTester() {
    int fd = -1;
    lab->inAgent([&] { fd = testsupport::connectTcp("127.0.0.1", BridgePort, 60); });
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
  }

  Clock::duration bare{};
};

// An outage shorter than the agents' 25 s read deadline keeps the session,
// and one that also ends before the HOST's 8 s vehicle staleness (with room
// for TCP's retransmission back-off behind it) is invisible: the same
// connections, the same stream, the car still shown, and a request sent into
// the outage answered byte-exact once the network is back. (A longer outage
// turns the vehicle STALE at the HOST, which drops it and ends its streams.)
TEST_F(NetworkFaults, AShortOutageIsInvisible) {
  const int fd = openTester();
  ASSERT_GE(fd, 0);
  udsRequest(fd);
  ASSERT_TRUE(hostState([](const bj::object& s) { return number(s, "activeStreams") == 1; }));

  constexpr auto Outage = 4s;
  emulate("outage 4s");
  std::this_thread::sleep_for(1s);  // the request goes into the outage, not before it
  const auto requested = Clock::now();
  udsRequest(fd);
  const double answeredAfterMs = Millis(Clock::now() - requested - (Outage - 1s)).count();
  std::printf("the first answer came %.0f ms after the network returned (bare path %.0f ms)\n", answeredAfterMs,
              Millis(bare).count());
  RecordProperty("first_answer_after_return_ms", std::to_string(answeredAfterMs));
  ::close(fd);

  ASSERT_TRUE(hostState([](const bj::object& s) {
    return number(s, "activeStreams") == 0 && text(s, "streamDisconnectReason") == "EOF";
  })) << "the stream did not end as the tester closed it: "
      << host->transcriptText();
  watch(1s);
  EXPECT_EQ(joined(statusesOf(*host)), "IDLE CONNECTING WAITING CONNECTED");
  EXPECT_EQ(joined(statusesOf(*client)), "IDLE CONNECTING WAITING CONNECTED");
  bool found = false;
  for (const bj::object& s : statesOf(*host)) {
    if (text(s, "discoveryStatus") == "FOUND") found = true;
    if (found) {
      EXPECT_EQ(text(s, "discoveryStatus"), "FOUND") << bj::serialize(s);
    }
  }
}

// An outage longer than the read deadline shows RECONNECTING with "Relay
// connection lost". Once the network is back both agents are CONNECTED within
// the reconnect back-off (an attempt that was dialling when the network came
// back may take its 5 s opening limit, then at most 8.755 s until the next,
// and a few round trips to authenticate), the stream that was open ends with
// LINK_LOST, the car is announced again and its live values resume, with no
// command from the parent.
TEST_F(NetworkFaults, AnOutageLongerThanTheReadDeadlineIsRecoveredWithoutTheParent) {
  const int fd = openTester();
  ASSERT_GE(fd, 0);
  udsRequest(fd);
  ASSERT_TRUE(hostState([](const bj::object& s) { return number(s, "activeStreams") == 1; }));

  emulate("outage on");
  auto lost = hostState([](const bj::object& s) { return text(s, "status") == "RECONNECTING"; }, 40s);
  ASSERT_TRUE(lost) << host->transcriptText();
  EXPECT_EQ(text(*lost, "lastDisconnect"), "Relay connection lost");
  EXPECT_EQ(text(*lost, "discoveryStatus"), "DISCONNECTED");
  EXPECT_TRUE(stateOf(
      *client, [](const bj::object& s) { return text(s, "status") == "RECONNECTING"; }, 10s));
  std::this_thread::sleep_for(3s);  // a few attempts fail into the outage

  emulate("outage off");
  const auto back = Clock::now();
  const auto bound = 5s + 8755ms + 10 * bare;
  ASSERT_TRUE(hostState([](const bj::object& s) { return text(s, "status") == "CONNECTED"; },
                        std::chrono::duration_cast<std::chrono::milliseconds>(bound + 2s)));
  ASSERT_TRUE(stateOf(
      *client, [](const bj::object& s) { return text(s, "status") == "CONNECTED"; }, 2s));
  const auto reconnected = Clock::now() - back;
  std::printf("CONNECTED %.0f ms after the network returned (bound %.0f ms)\n", Millis(reconnected).count(),
              Millis(bound).count());
  EXPECT_LE(reconnected, bound);

  // The tester's stream died with the link; its connection is closed.
  char byte;
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the tester's connection outlived its stream";
  ::close(fd);
  const auto states = statesOf(*host);
  EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](const bj::object& s) {
    return text(s, "streamDisconnectReason") == "LINK_LOST";
  })) << host->transcriptText();
  ASSERT_TRUE(hostState([](const bj::object& s) { return carReady()(s) && telemetryStatus(s) == "LIVE"; }))
      << host->transcriptText();
  // And the road works again.
  const int again = openTester();
  ASSERT_GE(again, 0);
  udsRequest(again);
  ::close(again);
}

// The relay killed and started again on its address and port: it has lost
// the session, so the agents' next connection is refused its authentication
// and both end in ERROR with the message that says what to do, within the
// back-off of their first attempts (0.5, 1 and 2 s, each plus up to 255 ms)
// and a few round trips; never a hang, never a session that looks alive.
TEST_F(NetworkFaults, ARestartedRelayEndsTheSessionWithAClearMessage) {
  const std::uint16_t port = relay->https().port;
  relay->child().signal(SIGKILL);
  relay->markStopped();
  lab->inGateway([&] { relay.reset(); });
  startRelay(port);
  const auto restarted = Clock::now();
  const auto bound = 755ms + 1255ms + 2255ms + 10 * bare;
  const Want failed = [](const bj::object& s) { return text(s, "status") == "ERROR"; };
  auto hostFailed = hostState(failed, std::chrono::duration_cast<std::chrono::milliseconds>(bound + 5s));
  auto clientFailed = stateOf(*client, failed, 5s);
  ASSERT_TRUE(hostFailed) << host->transcriptText();
  ASSERT_TRUE(clientFailed) << client->transcriptText();
  EXPECT_LE(Clock::now() - restarted, bound);
  for (const bj::object* s : {&*hostFailed, &*clientFailed}) {
    EXPECT_EQ(text(*s, "error"), "Session authentication rejected. Create a new session.");
    EXPECT_EQ(text(*s, "discoveryStatus"), "DISCONNECTED");
  }
  EXPECT_EQ(joined(statusesOf(*host)), "IDLE CONNECTING WAITING CONNECTED RECONNECTING ERROR");
  EXPECT_EQ(joined(statusesOf(*client)), "IDLE CONNECTING WAITING CONNECTED RECONNECTING ERROR");
}

// A link that flaps (1 s down, 1 s up, five times) ends CONNECTED with the car
// shown and the road working once it holds again, within the time the read
// deadline, one opening limit, the largest back-off and a few round trips
// allow, whether or not the connections lived through it.
TEST_F(NetworkFaults, AFlappingLinkEndsConnectedWithTheRoadWorking) {
  for (int i = 0; i < 5; ++i) {
    emulate("outage 1s");
    std::this_thread::sleep_for(2s);  // the link's rhythm: 1 s down, 1 s up
  }
  const auto steady = Clock::now();
  watch(1500ms);  // what was published while it flapped: the states to judge come after
  const auto bound = 25s + 5s + 8755ms + 10 * bare;
  ASSERT_TRUE(hostState([](const bj::object& s) { return carReady()(s) && telemetryStatus(s) == "LIVE"; },
                        std::chrono::duration_cast<std::chrono::milliseconds>(bound)))
      << host->transcriptText();
  ASSERT_TRUE(stateOf(
      *client, [](const bj::object& s) { return text(s, "status") == "CONNECTED"; }, 5s));
  std::printf("CONNECTED with the car and live values %.0f ms after the link held (statuses %s)\n",
              Millis(Clock::now() - steady).count(), joined(statusesOf(*host)).c_str());
  const int fd = openTester();
  ASSERT_GE(fd, 0);
  udsRequest(fd);
  ::close(fd);
}

// Both agents' address on the uplink changes (their connections' address is
// gone, as when a network hands out a new one): the old connections fall
// silent, the agents notice by their read deadline, connect again from the
// new address and are CONNECTED with the car shown; the road works. Bound: the
// read deadline, one opening limit, the largest back-off, a few round trips
// and 5 s for the car's next announcement.
TEST_F(NetworkFaults, AChangedAddressEndsConnectedFromTheNewOne) {
  const auto changed = Clock::now();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"addr", "add", "10.78.0.2/31", "dev", "up0"},
                                               {"addr", "del", "10.78.0.0/31", "dev", "up0"},
                                               {"route", "add", "10.78.0.1/32", "dev", "up0", "src", "10.78.0.2"}}) {
    ASSERT_EQ(lab->agentIp(args), "");
  }
  ASSERT_EQ(testsupport::runProgram(testsupport::ipProgram(), {"-n", lab->gatewayNamespace(), "route", "add",
                                                               "10.78.0.2/32", "dev", Uplink.gatewayInterface}),
            "");
  const auto bound = 25s + 5s + 8755ms + 5s + 10 * bare;
  auto lost = hostState([](const bj::object& s) { return text(s, "status") == "RECONNECTING"; },
                        std::chrono::duration_cast<std::chrono::milliseconds>(bound));
  ASSERT_TRUE(lost) << host->transcriptText();
  EXPECT_EQ(text(*lost, "lastDisconnect"), "Relay connection lost");
  ASSERT_TRUE(hostState([](const bj::object& s) { return carReady()(s); },
                        std::chrono::duration_cast<std::chrono::milliseconds>(bound)))
      << host->transcriptText();
  ASSERT_TRUE(stateOf(
      *client, [](const bj::object& s) { return text(s, "status") == "CONNECTED"; }, 5s));
  EXPECT_LE(Clock::now() - changed, bound);
  std::printf("CONNECTED from the new address %.0f ms after the change\n", Millis(Clock::now() - changed).count());
  const int fd = openTester();
  ASSERT_GE(fd, 0);
  udsRequest(fd);
  ::close(fd);
}

}  // namespace
