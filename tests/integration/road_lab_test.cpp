// The whole road with real processes, in the network-namespace lab: the
// simulated car in the gateway namespace; the development relay, the CLIENT
// agent (which scans and dials the car over the lab's Ethernet link), the
// HOST agent and the tester in the agent namespace (a CLIENT's relay and
// everything that talks to it stay beside it). Programs are started from a
// thread inside that namespace, so they and their sockets live there.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/dev_relay.h"
#include "support/lab.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using testsupport::Child;
using testsupport::ChildSpec;
using testsupport::DevRelay;
using testsupport::Lab;
using testsupport::carConfig;
using testsupport::LabLink;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* VIN = "WBA00000000000001";
const LabLink En7{"en7", {"169.254.3.4/16"}, "gw7", {"169.254.1.1/16"}};
constexpr std::uint16_t BridgePort = 6801;  // the development binary's default

std::string text(const bj::object& o, const char* name) {
  const bj::value* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
std::int64_t number(const bj::object& o, const char* name) {
  const bj::value* v = o.if_contains(name);
  return v && v->is_int64() ? v->as_int64() : -1;
}
const bj::object* vehicleOf(const bj::object& state) {
  const bj::value* v = state.if_contains("vehicle");
  return v && v->is_object() ? &v->as_object() : nullptr;
}

using Want = std::function<bool(const bj::object& state)>;

Bytes hexBytes(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes vinBytes() { return Bytes(VIN, VIN + 17); }

// A blocking TCP connection of the tester, with a read time-out.
class Tester {
 public:
  explicit Tester(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Tester() { close(); }
  bool connected() const { return connected_; }
  bool send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
  // Exactly `n` bytes, or what arrived before the time-out or the end.
  Bytes read(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // True when the peer has ended the connection (read returns 0 or an error other than the time-out).
  bool ended() {
    std::uint8_t b;
    ssize_t r = ::recv(fd_, &b, 1, 0);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class RoadLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testsupport::labUnavailable()) GTEST_SKIP() << *reason;
    lab = std::make_unique<Lab>(testsupport::LabPaths{NA_SOURCE_DIR "/tools/lab/lab.sh", NA_BINARY_DIR "/enet-sim"},
                                std::vector<LabLink>{En7});
    ASSERT_TRUE(lab->up()) << lab->error();
    lab->inAgent([&] { relay = std::make_unique<DevRelay>(std::vector<std::string>{"-test-controls"}); });
  }
  void TearDown() override {
    // Agents first (their sessions end), then the relay, the car and the lab.
    lab_agents_down();
    if (lab) lab->inAgent([&] { relay.reset(); });
    sim.reset();
    lab.reset();
  }
  void lab_agents_down() {
    host.reset();
    client.reset();
  }

  void startCar(std::vector<std::string> args) {
    sim = lab->startSimulator(std::move(args));
    ASSERT_NE(sim, nullptr);
  }

  std::unique_ptr<Child> startAgent(const std::string& program, const std::string& role) {
    std::unique_ptr<Child> child;
    lab->inAgent([&] {
      ChildSpec spec;
      spec.program = program;
      spec.args = {"-role", role, "-relay", relay->httpOrigin(), "-allow-local-http"};
      spec.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
      child = std::make_unique<Child>(std::move(spec));
    });
    return child;
  }

  // HOST (product or development binary) creates a session, the CLIENT joins it.
  void startSession(const std::string& hostProgram = NA_AGENT_BINARY) {
    host = startAgent(hostProgram, "HOST");
    client = startAgent(NA_AGENT_BINARY, "CLIENT");
    ASSERT_TRUE(host->writeLine(R"({"id":"c","type":"CREATE_SESSION"})"));
    auto created = host->waitForEvent([](const bj::object& e) { return text(e, "type") == "RESULT"; }, 15s);
    ASSERT_TRUE(created);
    ASSERT_EQ(text(*created, "error"), "");
    auto granted = hostState([](const bj::object& s) { return !text(s, "code").empty(); });
    ASSERT_TRUE(granted);
    code = text(*granted, "code");
    ASSERT_TRUE(client->writeLine(R"({"id":"j","type":"JOIN_SESSION","code":")" + code + "\"}"));
    auto joined = client->waitForEvent([](const bj::object& e) { return text(e, "type") == "RESULT"; }, 15s);
    ASSERT_TRUE(joined);
    ASSERT_EQ(text(*joined, "error"), "");
  }

  std::optional<bj::object> stateOf(Child& agent, const Want& want, std::chrono::milliseconds timeout) {
    auto e = agent.waitForEvent(
        [&](const bj::object& ev) { return text(ev, "type") == "STATE" && want(ev.at("state").as_object()); },
        timeout);
    if (!e) return std::nullopt;
    return e->at("state").as_object();
  }
  std::optional<bj::object> hostState(const Want& want, std::chrono::milliseconds timeout = 20s) {
    return stateOf(*host, want, timeout);
  }

  // The messages the relay received from a role, as "TYPE" or "TYPE REASON".
  std::vector<std::string> relayLog(const std::string& role) {
    std::vector<std::string> out;
    lab->inAgent([&] {
      for (const std::string& raw : relay->wsLog(code, role).received) {
        auto v = bj::parse(raw).as_object();
        std::string t(text(v, "type"));
        if (!text(v, "reason").empty()) t += " " + text(v, "reason");
        out.push_back(t);
      }
    });
    return out;
  }

  // Runs the tester inside the agent namespace.
  void asTester(const std::function<void()>& fn) { lab->inAgent(fn); }

  std::unique_ptr<Lab> lab;
  std::unique_ptr<DevRelay> relay;
  std::unique_ptr<Child> sim, host, client;
  std::string code;
};

Want found(const std::string& protocol, const std::string& bridge) {
  return [=](const bj::object& s) {
    const bj::object* v = vehicleOf(s);
    return text(s, "discoveryStatus") == "FOUND" && v && text(*v, "vin") == VIN && text(*v, "protocol") == protocol &&
           text(s, "bridgeStatus") == bridge;
  };
}

TEST_F(RoadLab, TheHostShowsWhatTheClientFinds) {
  struct Case {
    const char* name;
    std::vector<std::string> car;
    Want want;
  };
  const Case cases[] = {
      {"HSFZ", {"-vin", VIN, "-protocols", "hsfz"}, found("HSFZ", "UNSUPPORTED")},
      {"DoIP", {"-vin", VIN, "-protocols", "doip"}, found("DOIP", "UNSUPPORTED")},
      {"no vehicle", {"-fault", "silent"},
       [](const bj::object& s) { return text(s, "discoveryStatus") == "NOT_FOUND" && !vehicleOf(s); }},
      {"two vehicles", {"-vin", VIN, "-protocols", "hsfz", "-fault", "second-vehicle"},
       [](const bj::object& s) { return text(s, "discoveryStatus") == "MULTIPLE" && !vehicleOf(s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startCar(c.car);
    startSession();
    auto seen = hostState(c.want);
    ASSERT_TRUE(seen) << host->transcriptText();
    EXPECT_EQ(text(*seen, "status"), "CONNECTED");
    lab_agents_down();
    sim.reset();
  }
}

TEST_F(RoadLab, AVehicleThatGoesAwayIsLost) {
  startCar({"-vin", VIN, "-protocols", "hsfz"});
  startSession();
  ASSERT_TRUE(hostState(found("HSFZ", "UNSUPPORTED")));
  // The car stops answering: the next scan finds nothing.
  sim.reset();
  auto lost = hostState([](const bj::object& s) { return text(s, "discoveryStatus") == "NOT_FOUND"; });
  ASSERT_TRUE(lost);
  EXPECT_EQ(vehicleOf(*lost), nullptr);
  EXPECT_EQ(text(*lost, "bridgeStatus"), "INACTIVE");
}

TEST_F(RoadLab, AVehicleNoLongerAnnouncedTurnsStale) {
  startCar({"-vin", VIN, "-protocols", "hsfz"});
  startSession();
  ASSERT_TRUE(hostState(found("HSFZ", "UNSUPPORTED")));
  // The CLIENT's computer freezes: no announcement comes any more, while the
  // relay still holds its connection.
  ASSERT_EQ(::kill(client->pid(), SIGSTOP), 0);
  auto stale = hostState([](const bj::object& s) { return text(s, "discoveryStatus") == "STALE"; }, 20s);
  ::kill(client->pid(), SIGCONT);
  ASSERT_TRUE(stale);
  EXPECT_EQ(vehicleOf(*stale), nullptr);
  EXPECT_EQ(text(*stale, "bridgeStatus"), "INACTIVE");
  EXPECT_EQ(text(*stale, "status"), "CONNECTED");
}

TEST_F(RoadLab, RetryDiscoveryStartsAFreshScan) {
  startCar({"-vin", VIN, "-protocols", "hsfz"});
  startSession();
  ASSERT_TRUE(hostState(found("HSFZ", "UNSUPPORTED")));
  ASSERT_TRUE(client->writeLine(R"({"id":"r","type":"RETRY_DISCOVERY"})"));
  auto result = client->waitForEvent([](const bj::object& e) { return text(e, "type") == "RESULT"; }, 10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(text(*result, "error"), "");
  // The discovery starts over: its first word again, then the vehicle.
  auto searching = [&] {
    auto log = relayLog("CLIENT");
    return std::count(log.begin(), log.end(), "VEHICLE_LOST SEARCHING");
  };
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (searching() < 2 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(50ms);  // polling the relay, which signals nothing
  }
  EXPECT_EQ(searching(), 2);
  ASSERT_TRUE(hostState(found("HSFZ", "UNSUPPORTED")));
}

// The development binary presents the car on its loopback bridge; a tester's
// UDS request reaches the simulated ECU and its answer comes back byte for byte.
TEST_F(RoadLab, AUdsRequestTravelsTheWholeRoad) {
  struct Case {
    const char* name;
    std::vector<std::string> car;
    std::string protocol;
    std::function<void(Tester&)> exchange;
  };
  auto hsfz = [](Tester& t) {
    // HSFZ: F4 -> gateway ECU 0x10, ReadDataByIdentifier F190 (the VIN).
    const Bytes request = hexBytes("000000050001F41022F190");
    ASSERT_TRUE(t.send(request));
    EXPECT_EQ(t.read(11), hexBytes("000000050002F41022F190")) << "acknowledgement";
    EXPECT_EQ(t.read(6 + 22), hexBytes("00000016000110F462F190") + vinBytes()) << "answer";
  };
  auto doip = [](Tester& t) {
    // Routing activation of tester 0x0E80, then 0x0E80 -> ECU 0x0010, ReadDataByIdentifier F190.
    ASSERT_TRUE(t.send(hexBytes("02FD0005000000070E800000000000")));
    const Bytes activation = t.read(8 + 9);
    ASSERT_EQ(activation.size(), 17u);
    EXPECT_EQ(Bytes(activation.begin(), activation.begin() + 8), hexBytes("02FD000600000009"));
    EXPECT_EQ(activation[12], 0x10) << "activation refused";
    ASSERT_TRUE(t.send(hexBytes("02FD8001000000070E800010") + hexBytes("22F190")));
    EXPECT_EQ(t.read(8 + 5 + 3), hexBytes("02FD80020000000800100E8000") + hexBytes("22F190")) << "acknowledgement";
    EXPECT_EQ(t.read(8 + 4 + 3 + 17), hexBytes("02FD80010000001800100E8062F190") + vinBytes()) << "answer";
  };
  const Case cases[] = {
      {"HSFZ", {"-vin", VIN, "-protocols", "hsfz"}, "HSFZ", hsfz},
      {"DoIP", {"-vin", VIN, "-protocols", "doip"}, "DOIP", doip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startCar(c.car);
    startSession(NA_AGENT_DEV_BINARY);
    ASSERT_TRUE(hostState(found(c.protocol, "READY")));
    asTester([&] {
      Tester t(BridgePort);
      ASSERT_TRUE(t.connected());
      c.exchange(t);
      // While the tester's connection is open the HOST shows its stream.
      auto busy = hostState([](const bj::object& s) {
        return text(s, "bridgeStatus") == "DIAGNOSTIC_CONNECTED" && number(s, "activeStreams") == 1 &&
               number(s, "diagnosticBytesTx") > 0 && number(s, "diagnosticBytesRx") > 0;
      });
      EXPECT_TRUE(busy);
    });
    lab_agents_down();
    sim.reset();
  }
}

TEST_F(RoadLab, EitherEndClosingClosesTheStreamAtBothEnds) {
  // The car hangs up on the second frame of each connection.
  const std::string config = carConfig("car.json", R"({"connectionFaults":{"hsfz":{"kind":"close","after":1}}})");
  startCar({"-vin", VIN, "-protocols", "hsfz", "-config", config});
  startSession(NA_AGENT_DEV_BINARY);
  ASSERT_TRUE(hostState(found("HSFZ", "READY")));

  // The tester ends its connection: EOF at both ends.
  asTester([&] {
    Tester t(BridgePort);
    ASSERT_TRUE(t.connected());
    ASSERT_TRUE(t.send(hexBytes("000000050001F41022F190")));
    // Everything read: a close with unread bytes would be a reset, not an end.
    EXPECT_EQ(t.read(11 + 28).size(), 39u);
  });
  auto closedHost = hostState([](const bj::object& s) {
    return number(s, "activeStreams") == 0 && text(s, "streamDisconnectReason") == "EOF";
  });
  ASSERT_TRUE(closedHost);
  EXPECT_GT(number(*closedHost, "diagnosticBytesTx"), 0);
  EXPECT_GT(number(*closedHost, "diagnosticBytesRx"), 0);
  EXPECT_TRUE(stateOf(*client, [](const bj::object& s) { return text(s, "streamDisconnectReason") == "EOF"; }, 10s));

  // The car resets the connection: the tester's connection ends too.
  asTester([&] {
    Tester t(BridgePort);
    ASSERT_TRUE(t.connected());
    ASSERT_TRUE(t.send(hexBytes("000000050001F41022F190")));
    EXPECT_EQ(t.read(11 + 28).size(), 39u);
    ASSERT_TRUE(t.send(hexBytes("000000050001F41022F190")));
    EXPECT_TRUE(t.ended()) << "the tester's connection outlived the car's";
  });
  EXPECT_TRUE(stateOf(*client, [](const bj::object& s) { return text(s, "streamDisconnectReason") == "TCP_ERROR"; }, 10s));
  EXPECT_TRUE(hostState([](const bj::object& s) {
    return number(s, "activeStreams") == 0 && text(s, "streamDisconnectReason") == "TCP_ERROR";
  }));
}

// A car whose gateway misbehaves on the diagnostic connection: whatever it
// sends is carried to the tester as it is, a car that goes silent holds only
// its own stream, and the session goes on.
TEST_F(RoadLab, ACarThatMisbehavesNeverHangsTheAgents) {
  struct Case {
    const char* name;
    const char* fault;
    std::size_t expectBytes;  // what the tester receives for its request
  };
  const Case cases[] = {
      {"garbage", "garbage", 32},
      {"a frame cut in half", "stall", 11 / 2},
      {"silence", "silent", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = carConfig(std::string("car-") + c.fault + ".json",
                                         std::string(R"({"connectionFaults":{"hsfz":{"kind":")") + c.fault + R"("}}})");
    startCar({"-vin", VIN, "-protocols", "hsfz", "-config", config});
    startSession(NA_AGENT_DEV_BINARY);
    ASSERT_TRUE(hostState(found("HSFZ", "READY")));
    asTester([&] {
      Tester t(BridgePort);
      ASSERT_TRUE(t.connected());
      ASSERT_TRUE(t.send(hexBytes("000000050001F41022F190")));
      // Whatever the car sent, and nothing more, within the tester's read time-out.
      EXPECT_EQ(t.read(c.expectBytes + 1).size(), c.expectBytes);
    });
    // The tester gave up; the HOST is free again and the link never broke.
    auto after = hostState([](const bj::object& s) {
      return number(s, "activeStreams") == 0 && text(s, "bridgeStatus") == "READY" &&
             !text(s, "streamDisconnectReason").empty();
    });
    ASSERT_TRUE(after);
    EXPECT_EQ(text(*after, "status"), "CONNECTED");
    lab_agents_down();
    sim.reset();
  }
}

// ---------------------------------------------------------------------------
// Live values

const bj::object* telemetryOf(const bj::object& state) {
  const bj::value* t = state.if_contains("telemetry");
  return t && t->is_object() ? &t->as_object() : nullptr;
}

double real(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_number() ? v->to_number<double>() : -1;
}

// A request the CLIENT's telemetry made of the car: OBD service 0x01 or terminal 15.
bool telemetryRequest(const bj::object& ev) {
  if (text(ev, "event") != "received") return false;
  return text(ev, "kind") == "terminal15" || (text(ev, "kind") == "diagnostic" && number(ev, "sid") == 1);
}

TEST_F(RoadLab, TheHostShowsTheCarsLiveValuesAndTheyStepAsideForATester) {
  // The simulator's car: the DME at 0x12 answers OBD service 0x01 with
  // 800 rpm and 12.5 V; terminal 15 is on.
  startCar({"-vin", VIN, "-protocols", "hsfz"});
  startSession(NA_AGENT_DEV_BINARY);
  ASSERT_TRUE(hostState(found("HSFZ", "READY")));
  auto live = hostState([](const bj::object& s) {
    const bj::object* t = telemetryOf(s);
    return t && text(*t, "status") == "LIVE" && text(*t, "engineState") == "RUNNING" && text(*t, "ignition") == "ON" &&
           real(*t, "batteryVoltage") == 12.5;
  });
  ASSERT_TRUE(live) << host->transcriptText();
  EXPECT_EQ(text(*telemetryOf(*live), "source"), "BMW_DIAGNOSTICS");

  // A tester's request through the bridge: telemetry pauses first, and the
  // car sees no telemetry request while the tester's connection is open or
  // within 2 s after it closed.
  asTester([&] {
    Tester t(BridgePort);
    ASSERT_TRUE(t.connected());
    ASSERT_TRUE(t.send(hexBytes("000000050001F41022F190")));
    EXPECT_EQ(t.read(11), hexBytes("000000050002F41022F190"));
    EXPECT_EQ(t.read(6 + 22), hexBytes("00000016000110F462F190") + vinBytes());
    EXPECT_TRUE(hostState([](const bj::object& s) {
      const bj::object* tel = telemetryOf(s);
      return tel && text(*tel, "status") == "PAUSED" && number(s, "activeStreams") == 1;
    }));
  });
  // The tester's connection at the car: the one that read DID 0xF190 of ECU 0x10.
  auto asked = sim->waitForEvent([](const bj::object& ev) {
    return text(ev, "event") == "received" && number(ev, "target") == 0x10 && number(ev, "did") == 0xF190;
  }, 10s);
  ASSERT_TRUE(asked);
  const std::int64_t stream = number(*asked, "connection");
  auto gone = sim->waitForEvent([&](const bj::object& ev) {
    return text(ev, "event") == "disconnected" && number(ev, "connection") == stream;
  }, 20s);
  ASSERT_TRUE(gone);
  const std::int64_t closedAt = number(*gone, "ms");
  // Polling comes back.
  auto resumed = sim->waitForEvent(telemetryRequest, 20s);
  ASSERT_TRUE(resumed);
  EXPECT_GE(number(*resumed, "ms"), closedAt + 2000);

  std::optional<std::int64_t> openedAt;
  for (const std::string& line : sim->transcript()) {
    bj::error_code ec;
    auto v = bj::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto& ev = v.as_object();
    if (text(ev, "event") == "connected" && number(ev, "connection") == stream) openedAt = number(ev, "ms");
    if (openedAt && telemetryRequest(ev) && number(ev, "ms") < closedAt + 2000) {
      ADD_FAILURE() << "a telemetry request beside the tester's connection: " << line;
    }
  }
  EXPECT_TRUE(openedAt);
}

}  // namespace
