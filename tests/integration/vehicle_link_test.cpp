// The vehicle and the diagnostic streams on the relay link, with both agents
// inside the test process and the development relay between them: the
// CLIENT's scans and its dial to the car are played by the test (so nothing
// is broadcast and the "car" is an echo server on loopback), the HOST's
// bridge factory is the test's. The relay's test controls stand in for a
// CLIENT that misbehaves.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/scope.h"
#include "core/strand.h"
#include "enet/identity.h"
#include "session/agent.h"
#include "session/command.h"
#include "session/link.h"
#include "session/message.h"
#include "session/vocabulary.h"
#include "support/dev_relay.h"
#include "support/state_log.h"
#include "telemetry/provider.h"
#include "transport/wire.h"
#include "zgw/bridge.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace bj = boost::json;
using asio::ip::tcp;
using session::State;

enet::Identity vehicleNamed(const std::string& vin) {
  return enet::Identity{vin, "00:1A:2B:3C:4D:5E", "169.254.10.20", "en7", "169.254.10.1", "HSFZ", std::nullopt, ""};
}

// The "car": accepts the CLIENT's dials on loopback and echoes every byte.
class EchoCar {
 public:
  explicit EchoCar(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    core::spawn(io.get_executor(), serve(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int dials() const { return dials_.load(); }
  std::size_t received() const { return received_.load(); }
  // Waits until `n` of the CLIENT's connections have ended (it hung up).
  bool waitHangups(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return ended_.wait_for(lock, limit, [&] { return hangups_ >= n; });
  }
  int hangups() {
    std::lock_guard lock(mu_);
    return hangups_;
  }
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++dials_;
      core::spawn(acceptor_.get_executor(), echo(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> echo(tcp::socket s) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      received_ += n;
      if (n > 0) (void)co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        std::lock_guard lock(mu_);
        ++hangups_;
        ended_.notify_all();
        co_return;
      }
    }
  }
  tcp::acceptor acceptor_;
  std::atomic<int> dials_{0};
  std::atomic<std::size_t> received_{0};
  std::mutex mu_;
  std::condition_variable ended_;
  int hangups_ = 0;
};

// A bridge that accepts local connections on loopback and hands each to the
// link's handler; Err can be made to report a failure.
class TestBridge : public zgw::Bridge {
 public:
  TestBridge(asio::any_io_executor ex, zgw::BridgeScope scope)
      : acceptor_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), scope_(std::move(scope)) {
    core::spawn(ex, serve(), asio::detached);
  }
  std::uint16_t port() const { return port_; }
  core::Status Close() override {
    closed_ = true;
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    return {};
  }
  bool Connected() const override { return connected_ > 0; }
  std::optional<core::Error> Err() const override {
    if (failed_ && !closed_) return core::Error("bridge failed");
    return std::nullopt;
  }
  void fail() { failed_ = true; }
  std::atomic<bool> closed_{false};

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connected_;
      auto handler = scope_.handler;
      auto scope = scope_.scope;
      core::spawn(acceptor_.get_executor(), handler(scope, std::move(sock)),
                  [this](std::exception_ptr) { --connected_; });
    }
  }
  tcp::acceptor acceptor_;
  const std::uint16_t port_ = acceptor_.local_endpoint().port();
  zgw::BridgeScope scope_;
  std::atomic<int> connected_{0};
  std::atomic<bool> failed_{false};
};

// Two agents in one session through the relay, on one io_context run by two threads.
// Live values as the standard OBD provider reports them for a car with its
// ignition on: battery and ignition known, the engine not.
telemetry::Sample liveSample() {
  telemetry::Sample s = telemetry::Unknown();
  s.BatteryVoltage = 12.6;
  s.Ignition = "ON";
  s.Source = "BMW_DIAGNOSTICS";
  s.Support = telemetry::Support{"BMW_STANDARD_OBD", false, "AVAILABLE", "AVAILABLE", "UNSUPPORTED"};
  return s;
}

// A valid snapshot of those values, as a CLIENT sends it.
telemetry::Snapshot liveSnapshot() {
  telemetry::Snapshot s = telemetry::Empty("LIVE");
  s.Sample = liveSample();
  s.MeasuredAt = 1;
  s.Source = "BMW_DIAGNOSTICS";
  s.Support = s.Sample.Support;
  return s;
}

// True when the other end closes `s` (end of file or a reset) within
// `limit`; false while it stays open or sends data.
bool closedWithin(tcp::socket& s, std::chrono::milliseconds limit) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte;
  const ssize_t n = ::recv(s.native_handle(), &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Reads the live values; `concurrent` says whether its profile may poll
// beside diagnostics.
class FakeProvider : public telemetry::BMWTelemetryProvider {
 public:
  explicit FakeProvider(bool concurrent) : concurrent_(concurrent) {}
  boost::asio::awaitable<telemetry::Reading> Read(std::shared_ptr<core::Scope>, const enet::Identity&) override {
    ++reads;
    telemetry::Sample s = liveSample();
    s.Support->Concurrent = concurrent_;
    co_return telemetry::Reading{s, {}};
  }
  std::atomic<int> reads{0};

 private:
  const bool concurrent_;
};

class VehicleLink : public ::testing::Test {
 protected:
  VehicleLink() : relay({"-test-controls"}), work(asio::make_work_guard(io)), car(io) {
    for (int i = 0; i < 2; ++i) {
      runners.emplace_back([this] {
        io.run();
        std::lock_guard lock(mu);
        ++ranDry;
        dry.notify_all();
      });
    }
    root = core::Scope::root(io.get_executor());
    timings.link.vehicleStale = 1500ms;
    timings.link.discoveryPause = 100ms;
  }
  ~VehicleLink() override {
    if (host) host->Shutdown();
    if (client) client->Shutdown();
    root->cancel();
    car.stop();
    work.reset();
    io.stop();
    for (auto& t : runners) t.join();
  }

  // Connects `tester` to a bridge the HOST made (the latest by default),
  // sends "ping" through it and gives what came back.
  static constexpr std::size_t LatestBridge = static_cast<std::size_t>(-1);
  std::string pingThroughBridge(tcp::socket& tester, std::size_t bridge = LatestBridge) {
    std::uint16_t port;
    {
      std::lock_guard lock(mu);
      port = (bridge == LatestBridge ? bridges.back() : bridges.at(bridge))->port();
    }
    tester.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(tester, asio::buffer(std::string("ping")));
    std::string back(4, '\0');
    asio::read(tester, asio::buffer(back));
    return back;
  }

  // Ends the session and forgets both agents, for a table that starts one per case.
  void stopAgents() {
    host->Shutdown();
    client->Shutdown();
    host.reset();
    client.reset();
  }

  // What the CLIENT's next scans find.
  void scanFinds(enet::Result r) {
    std::lock_guard lock(mu);
    scanResult = std::move(r);
  }
  void scanFinds(const enet::Identity& v) { scanFinds(enet::Result{v, "FOUND", ""}); }

  // The HOST's factory: the product's, or one that makes a TestBridge.
  void hostBridge(zgw::Factory f) { factory = std::move(f); }
  zgw::Factory testBridges() {
    return [this](const zgw::BridgeScope& scope, const enet::Identity& v) -> core::Result<std::shared_ptr<zgw::Bridge>> {
      auto b = std::make_shared<TestBridge>(io.get_executor(), scope);
      std::lock_guard lock(mu);
      bridges.push_back(b);
      madeFor.push_back(v.VIN);
      return std::shared_ptr<zgw::Bridge>(b);
    };
  }

  std::unique_ptr<session::Agent> makeAgent(const char* role, testsupport::StateLog& log) {
    auto a = session::Agent::New(role, relay.httpOrigin(), true, [&log](const State& s) { log.add(s); },
                                 io.get_executor(), timings);
    EXPECT_TRUE(a) << a.error().message();
    return a ? std::move(*a) : nullptr;
  }

  // Creates the session and joins it; true when both sides see their peer.
  bool start() {
    const std::size_t hostFrom = hostStates.size(), clientFrom = clientStates.size();
    host = makeAgent("HOST", hostStates);
    client = makeAgent("CLIENT", clientStates);
    if (!host || !client) return false;
    if (factory) host->SetBridgeFactory(factory);
    host->SetWallClockForTesting([this] { return core::NowMs() + hostWallStep.load(); });
    client->SetWallClockForTesting([this] { return core::NowMs() + clientWallStep.load(); });
    auto provider = std::make_unique<FakeProvider>(concurrentProfile);
    provider_ = provider.get();
    client->SetTelemetryProviderForTesting(std::move(provider));
    client->SetDiscoverForTesting([this](std::shared_ptr<core::Scope> scope) -> asio::awaitable<enet::Result> {
      ++scans;
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      (void)co_await core::within(scope, t.async_wait(asio::use_awaitable));
      std::lock_guard lock(mu);
      co_return scanResult;
    });
    const std::uint16_t port = car.port();
    client->SetDialForTesting([port](std::shared_ptr<core::Scope>,
                                     const enet::Identity&) -> asio::awaitable<core::Result<tcp::socket>> {
      tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                           asio::as_tuple(asio::use_awaitable));
      if (ec) co_return core::Error(ec.message());
      co_return std::move(s);
    });
    session::Command create;
    create.Type = session::command::CreateSession;
    if (auto st = host->Execute(root, create); !st) {
      ADD_FAILURE() << st.error().message();
      return false;
    }
    code = host->Snapshot().Code;
    session::Command join;
    join.Type = session::command::JoinSession;
    join.Code = code;
    if (auto st = client->Execute(root, join); !st) {
      ADD_FAILURE() << st.error().message();
      return false;
    }
    auto connected = [](const State& s) { return s.Status == session::status::Connected; };
    return hostStates.waitUntil(connected, 15s, hostFrom).has_value() &&
           clientStates.waitUntil(connected, 15s, clientFrom).has_value();
  }

  // A state of the HOST that satisfies `want`, published after the first
  // `from` states (mark() before an action, to see only what follows it).
  std::optional<State> hostSees(const std::function<bool(const State&)>& want, std::chrono::milliseconds t = 10s,
                                std::size_t from = 0) {
    return hostStates.waitUntil(want, t, from);
  }
  std::size_t mark() { return hostStates.size(); }

  // The types (and reasons) of the messages the relay received from a role.
  std::vector<std::string> sentBy(const std::string& role) {
    std::vector<std::string> out;
    for (const std::string& raw : relay.wsLog(code, role).received) {
      bj::error_code ec;
      auto v = bj::parse(raw, ec);
      if (ec || !v.is_object()) continue;
      const auto& o = v.as_object();
      std::string t(o.at("type").as_string());
      if (t == "PING" || t == "PONG" || t == "AUTH" || t == "LATENCY_REPORT" || t == "LATENCY_LOST") continue;
      if (const auto* r = o.if_contains("reason")) t += " " + std::string(r->as_string());
      out.push_back(t);
    }
    return out;
  }
  // Waits until the relay has received `n` messages from the role that pass `want`.
  bool relayReceives(const std::string& role, const std::function<bool(const std::vector<std::string>&)>& want,
                     std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (want(sentBy(role))) return true;
      std::this_thread::sleep_for(20ms);  // polling another process, which signals nothing
    }
    return false;
  }

  // A session whose CLIENT finds the car, with one stream open from `tester`
  // through the HOST's bridge to the car.
  void startWithStream(tcp::socket& tester) {
    hostBridge(testBridges());
    scanFinds(vehicleNamed("WBA00000000000001"));
    const std::size_t fresh = mark();
    ASSERT_TRUE(start());
    ASSERT_TRUE(hostSees([](const State& s) { return s.BridgeStatus == "READY"; }, 10s, fresh));
    ASSERT_EQ(pingThroughBridge(tester), "ping");
  }

  // A session whose CLIENT finds the car and whose HOST shows the car's live
  // values with its bridge ready.
  bool startLive() {
    hostBridge(testBridges());
    scanFinds(vehicleNamed("WBA00000000000001"));
    return start() && hostSees([](const State& s) {
                        return s.Telemetry.Status == "LIVE" && s.BridgeStatus == "READY";
                      }).has_value();
  }

  // The role's relay connection drops and its reconnects are held
  // unauthenticated: its peer sees it leave and stay away.
  void holdOut(const std::string& role) {
    relay.wsNext(R"({"role":")" + role + R"(","action":"silent","count":20})");
    relay.wsDrop(code, role);
  }

  // The relay sends `text` to the role's connection as it is.
  void relaySends(const std::string& role, const std::string& text) {
    relay.wsSend(bj::serialize(bj::object{{"code", code}, {"role", role}, {"text", text}}));
  }

  testsupport::DevRelay relay;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> runners;
  EchoCar car;
  std::shared_ptr<core::Scope> root;
  session::AgentTimings timings;
  testsupport::StateLog hostStates, clientStates;
  std::unique_ptr<session::Agent> host, client;
  std::string code;

  // True when the io_context runs out of work within `limit` once the
  // fixture's own hold on it is gone: nothing of the agents is left on it.
  bool runsDry(std::chrono::milliseconds limit) {
    car.stop();
    root->cancel();
    work.reset();
    std::unique_lock lock(mu);
    return dry.wait_for(lock, limit, [&] { return ranDry == static_cast<int>(runners.size()); });
  }

  std::mutex mu;
  std::condition_variable dry;
  int ranDry = 0;
  enet::Result scanResult{std::nullopt, "NOT_FOUND", "NO_RESPONSE"};
  std::atomic<int> scans{0};
  zgw::Factory factory;
  FakeProvider* provider_ = nullptr;  // the CLIENT's, while it lives
  bool concurrentProfile = false;     // whether its profile may poll beside diagnostics
  // How far each agent's wall clock is set away from the system's.
  std::atomic<std::int64_t> hostWallStep{0}, clientWallStep{0};
  std::vector<std::shared_ptr<TestBridge>> bridges;
  std::vector<std::string> madeFor;
};

std::size_t count(const std::vector<std::string>& v, const std::string& what) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), what));
}

TEST_F(VehicleLink, TheClientsFirstWordIsSearchingThenWhatItsScansFind) {
  struct Case {
    const char* name;
    enet::Result scan;
    std::string announced;
  };
  enet::Identity broken = vehicleNamed("WBA00000000000001");
  broken.GatewayIP = "not an address";
  const Case cases[] = {
      {"not found", {std::nullopt, "NOT_FOUND", "NO_RESPONSE"}, "VEHICLE_LOST NOT_FOUND"},
      {"found", {vehicleNamed("WBA00000000000001"), "FOUND", ""}, "VEHICLE_FOUND"},
      {"found, but the identity is invalid", {broken, "FOUND", ""}, "VEHICLE_LOST ERROR"},
      {"a status outside the loss reasons", {std::nullopt, "BOGUS", "NO_RESPONSE"}, "VEHICLE_LOST ERROR"},
  };
  scanFinds(cases[0].scan);
  ASSERT_TRUE(start());
  ASSERT_TRUE(relayReceives("CLIENT", [](const auto& v) { return !v.empty(); }));
  EXPECT_EQ(sentBy("CLIENT").front(), "VEHICLE_LOST SEARCHING");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = count(sentBy("CLIENT"), c.announced);
    scanFinds(c.scan);
    EXPECT_TRUE(relayReceives("CLIENT", [&](const auto& v) { return count(v, c.announced) >= before + 2; }));
  }
  // The CLIENT's own vehicle and discovery status are never changed by its
  // scans (only its hint is): they stay at what the session set.
  for (const State& s : clientStates.all()) {
    EXPECT_TRUE(s.DiscoveryStatus == "IDLE" || s.DiscoveryStatus == "DISCONNECTED") << s.DiscoveryStatus;
    EXPECT_EQ(s.Vehicle, std::nullopt);
  }
  EXPECT_EQ(client->Snapshot().DiscoveryHint, "NO_RESPONSE") << "the last scan's hint";
}

TEST_F(VehicleLink, TheHostShowsTheVehicleAndWhatItsBridgeFactorySaid) {
  struct Case {
    const char* name;
    zgw::Factory factory;
    std::string_view bridgeStatus;
  };
  const Case cases[] = {
      {"the product's", zgw::Start, session::bridge::Unsupported},
      {"one that fails", [](const zgw::BridgeScope&, const enet::Identity&) -> core::Result<std::shared_ptr<zgw::Bridge>> {
         return core::Error("no port");
       }, session::bridge::Unavailable},
      {"one that makes a bridge", nullptr, session::bridge::Ready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int made = 0;
    zgw::Factory inner = c.factory ? c.factory : testBridges();
    hostBridge([&made, inner](const zgw::BridgeScope& s, const enet::Identity& v) {
      ++made;
      return inner(s, v);
    });
    scanFinds(vehicleNamed("WBA00000000000001"));
    const std::size_t fresh = mark();
    ASSERT_TRUE(start());
    auto found = hostSees([&](const State& s) { return s.BridgeStatus == c.bridgeStatus; }, 10s, fresh);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->DiscoveryStatus, "FOUND");
    ASSERT_TRUE(found->Vehicle);
    EXPECT_EQ(found->Vehicle->VIN, "WBA00000000000001");
    // Announcements keep coming; the factory is asked once.
    ASSERT_TRUE(relayReceives("CLIENT", [](const auto& v) { return count(v, "VEHICLE_FOUND") >= 4; }));
    EXPECT_EQ(made, 1);
    stopAgents();
  }
}

TEST_F(VehicleLink, AnotherVinResetsTheStreamsAndMakesANewBridge) {
  hostBridge(testBridges());
  scanFinds(vehicleNamed("WBA00000000000001"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(hostSees([](const State& s) { return s.BridgeStatus == "READY"; }));
  // A stream through the first bridge, echoed by the car.
  tcp::socket tester(io);
  {
    std::lock_guard lock(mu);
    tester.connect(tcp::endpoint(asio::ip::address_v4::loopback(), bridges.at(0)->port()));
  }
  asio::write(tester, asio::buffer(std::string("\x00\x00\x00\x02\x00\x01\x10\xf4", 8)));
  std::string echoed(8, '\0');
  asio::read(tester, asio::buffer(echoed));
  EXPECT_EQ(echoed, std::string("\x00\x00\x00\x02\x00\x01\x10\xf4", 8));
  ASSERT_TRUE(hostSees([](const State& s) { return s.BridgeStatus == "DIAGNOSTIC_CONNECTED" && s.Stats.Active == 1; }));

  const std::size_t before = mark();
  scanFinds(vehicleNamed("WBA00000000000002"));
  auto second = hostSees([](const State& s) { return s.Vehicle && s.Vehicle->VIN == "WBA00000000000002"; });
  ASSERT_TRUE(second);
  // The tester's connection was ended with the old vehicle.
  char byte;
  boost::system::error_code ec;
  tester.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec) << "the old vehicle's stream is still open";
  ASSERT_TRUE(hostSees([](const State& s) { return s.Stats.Active == 0 && s.BridgeStatus == "READY"; }, 10s, before));
  std::lock_guard lock(mu);
  EXPECT_EQ(madeFor, (std::vector<std::string>{"WBA00000000000001", "WBA00000000000002"}));
  EXPECT_TRUE(bridges.at(0)->closed_);
}

TEST_F(VehicleLink, AVehicleNotAnnouncedForLongIsStale) {
  hostBridge(testBridges());
  scanFinds(vehicleNamed("WBA00000000000001"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(hostSees([](const State& s) { return s.BridgeStatus == "READY"; }));
  relay.wsFilter(code, "CLIENT", "from", "VEHICLE_FOUND");
  auto stale = hostSees([](const State& s) { return s.DiscoveryStatus == "STALE"; });
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->Vehicle, std::nullopt);
  EXPECT_EQ(stale->BridgeStatus, "INACTIVE");
  EXPECT_EQ(stale->Status, "CONNECTED");
  std::lock_guard lock(mu);
  EXPECT_TRUE(bridges.at(0)->closed_);
}

// The CLIENT leaves: the HOST shows its vehicle "DISCONNECTED", and keeps
// doing so well past the time after which an announced vehicle turns stale.
TEST_F(VehicleLink, AVehicleWhosePeerLeftStaysDisconnected) {
  scanFinds(vehicleNamed("WBA00000000000001"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(hostSees([](const State& s) { return s.DiscoveryStatus == "FOUND"; }));
  // The CLIENT's connection drops and its reconnects are held unauthenticated.
  relay.wsNext(R"({"role":"CLIENT","action":"silent","count":20})");
  const std::size_t before = mark();
  relay.wsDrop(code, "CLIENT");
  ASSERT_TRUE(hostSees([](const State& s) { return s.Status == "WAITING"; }, 10s, before));
  EXPECT_EQ(host->Snapshot().DiscoveryStatus, "DISCONNECTED");
  const auto stale = hostSees([](const State& s) { return s.DiscoveryStatus == "STALE"; },
                              timings.link.vehicleStale + 3 * timings.link.tick, before);
  EXPECT_FALSE(stale) << "a vehicle without a peer was reported stale";
  EXPECT_EQ(host->Snapshot().DiscoveryStatus, "DISCONNECTED");
  EXPECT_EQ(host->Snapshot().Status, "WAITING");
}

// The CLIENT's connection drops mid-stream and stays away: the HOST ends the
// stream it can no longer carry (the tester's connection closes) and closes
// its bridge.
TEST_F(VehicleLink, TheHostEndsItsStreamsAndBridgeWhenTheClientLeaves) {
  tcp::socket tester(io);
  ASSERT_NO_FATAL_FAILURE(startWithStream(tester));
  const std::size_t before = mark();
  holdOut("CLIENT");
  ASSERT_TRUE(hostSees([](const State& s) { return s.Status == "WAITING"; }, 10s, before));
  EXPECT_TRUE(closedWithin(tester, 10s)) << "the tester's connection outlived the CLIENT";
  EXPECT_TRUE(
      hostSees([](const State& s) { return s.Stats.Active == 0 && s.Stats.LastReason == "LINK_LOST"; }, 10s, before));
  EXPECT_EQ(host->Snapshot().BridgeStatus, "INACTIVE");
  std::lock_guard lock(mu);
  EXPECT_TRUE(bridges.at(0)->closed_);
}

// The HOST's connection drops mid-stream and stays away: the CLIENT hangs up
// on the car and scans no more.
TEST_F(VehicleLink, TheClientHangsUpOnTheCarAndStopsScanningWhenTheHostLeaves) {
  tcp::socket tester(io);
  ASSERT_NO_FATAL_FAILURE(startWithStream(tester));
  ASSERT_EQ(car.hangups(), 0);
  const std::size_t before = clientStates.size();
  holdOut("HOST");
  const auto away = clientStates.waitFor("WAITING", before, 10s);
  ASSERT_TRUE(away);
  EXPECT_TRUE(car.waitHangups(1, 10s)) << "the car connection outlived the HOST";
  // The loop has stopped the scans before it publishes anything else; three
  // ticks later (dozens of scans at this pace) none has run since.
  const auto always = [](const State&) { return true; };
  ASSERT_TRUE(clientStates.waitUntil(always, 10s, *away + 1));
  const std::size_t from = clientStates.size();
  const int scansThen = scans;
  ASSERT_TRUE(clientStates.waitUntil(always, 10s, from + 3));
  EXPECT_EQ(scans, scansThen) << "the CLIENT scans without a peer";
}

// The HOST's own connection drops mid-stream and comes back: the tester's
// connection ends with the link, and the byte totals the HOST shows go on
// from where they were.
TEST_F(VehicleLink, TheHostsStreamTotalsOutliveItsLinkLoss) {
  tcp::socket tester(io);
  ASSERT_NO_FATAL_FAILURE(startWithStream(tester));
  const auto counted = hostSees([](const State& s) { return s.Stats.TX == 4 && s.Stats.RX == 4; });
  ASSERT_TRUE(counted);
  const std::size_t before = mark();
  relay.wsDrop(code, "HOST");
  const auto lost = hostStates.waitFor("RECONNECTING", before, 10s);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(closedWithin(tester, 10s)) << "the tester's connection outlived the HOST's link";
  ASSERT_TRUE(hostSees([](const State& s) { return s.BridgeStatus == "READY"; }, 20s, *lost));
  tcp::socket second(io);
  ASSERT_EQ(pingThroughBridge(second), "ping");
  EXPECT_TRUE(hostSees([](const State& s) { return s.Stats.TX == 8 && s.Stats.RX == 8; }, 10s, *lost));
  for (std::size_t i = before; i < mark(); ++i) {
    const transport::Stats st = hostStates.at(i).Stats;
    EXPECT_GE(st.TX, 4u) << "state " << i;
    EXPECT_GE(st.RX, 4u) << "state " << i;
    EXPECT_GE(st.DurationMS, counted->Stats.DurationMS) << "state " << i;
  }
}

// A retry restarts the CLIENT's discovery from nothing: the open stream ends
// as for a change of vehicle, although the next scan finds the same car.
TEST_F(VehicleLink, ARetryEndsTheOpenStreamAsAVehicleChange) {
  tcp::socket tester(io);
  ASSERT_NO_FATAL_FAILURE(startWithStream(tester));
  const std::size_t before = mark();
  session::Command retry;
  retry.Type = session::command::RetryDiscovery;
  ASSERT_TRUE(client->Execute(root, retry));
  EXPECT_TRUE(relayReceives("CLIENT", [](const auto& v) { return count(v, "CLOSE_STREAM VEHICLE_CHANGED") == 1; }));
  EXPECT_TRUE(car.waitHangups(1, 10s));
  EXPECT_TRUE(closedWithin(tester, 10s));
  EXPECT_TRUE(hostSees([](const State& s) { return s.Stats.Active == 0 && s.Stats.LastReason == "VEHICLE_CHANGED"; },
                       10s, before));
}

// VEHICLE_LOST reaching a CLIENT (only a misbehaving relay sends it one): it
// shows the reason, and drops its vehicle, streams included, only for a
// vehicle gone stale or disconnected.
TEST_F(VehicleLink, AClientToldItsVehicleIsLostDropsItOnlyWhenStaleOrDisconnected) {
  struct Case {
    const char* reason;
    bool drops;
  };
  const Case cases[] = {{"NOT_FOUND", false}, {"SEARCHING", false}, {"STALE", true}, {"DISCONNECTED", true}};
  int sessions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    tcp::socket tester(io);
    ASSERT_NO_FATAL_FAILURE(startWithStream(tester));
    const std::size_t before = clientStates.size();
    relaySends("CLIENT", session::encodeVehicleLost(c.reason));
    auto told = clientStates.waitUntil([&](const State& s) { return s.DiscoveryStatus == c.reason; }, 10s, before);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->Vehicle, std::nullopt);
    EXPECT_EQ(told->Status, "CONNECTED");
    if (c.drops) {
      EXPECT_TRUE(car.waitHangups(sessions + 1, 10s));
      EXPECT_TRUE(closedWithin(tester, 10s));
      EXPECT_TRUE(relayReceives("CLIENT", [](const auto& v) { return count(v, "CLOSE_STREAM LINK_LOST") == 1; }));
    } else {
      // The stream goes on.
      boost::system::error_code ec;
      asio::write(tester, asio::buffer(std::string("pong")), ec);
      std::string back(4, '\0');
      if (!ec) asio::read(tester, asio::buffer(back), ec);
      EXPECT_FALSE(ec) << "the stream ended: " << ec.message();
      EXPECT_EQ(back, "pong");
      EXPECT_EQ(car.hangups(), sessions);
    }
    stopAgents();
    ASSERT_TRUE(car.waitHangups(++sessions, 10s));
  }
}

// What only a present peer may send, arriving while the relay has said the
// peer is away: the session ends with that message's refusal, and nothing of
// it is shown.
TEST_F(VehicleLink, WhatArrivesWhileThePeerIsAwayIsRefused) {
  const enet::Identity vehicle = vehicleNamed("WBA00000000000001");
  const auto values = session::encodeTelemetry(liveSnapshot(), transport::VehicleKey(vehicle));
  ASSERT_TRUE(values);
  struct Case {
    const char* name;
    std::string to;
    std::string text;  // empty: a binary message
    std::string_view error;
  };
  const Case cases[] = {
      {"a vehicle", "HOST", session::encodeVehicleFound(vehicle), session::ErrInvalidVehicleIdentity},
      {"live values", "HOST", *values, session::ErrInvalidTelemetrySnapshot},
      {"a binary frame", "CLIENT", "", session::ErrUnauthenticatedBinary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scanFinds(vehicle);
    ASSERT_TRUE(start());
    testsupport::StateLog& log = c.to == "HOST" ? hostStates : clientStates;
    const std::size_t before = log.size();
    holdOut(c.to == "HOST" ? "CLIENT" : "HOST");
    const auto away = log.waitFor("WAITING", before, 10s);
    ASSERT_TRUE(away);
    if (c.text.empty()) {
      relay.wsSend(bj::serialize(bj::object{{"code", code}, {"role", c.to}, {"binaryBytes", 14}}));
    } else {
      relaySends(c.to, c.text);
    }
    auto failed = log.waitUntil([](const State& s) { return s.Status == "ERROR"; }, 10s, *away);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Error, c.error);
    for (std::size_t i = *away; i < log.size(); ++i) {
      const State s = log.at(i);
      EXPECT_EQ(s.Vehicle, std::nullopt) << "state " << i;
      EXPECT_EQ(s.Telemetry, telemetry::Empty("IDLE")) << "state " << i;
    }
    stopAgents();
    // The held-out role's next AUTHs are answered again.
    EXPECT_EQ(relay.control("/test/reset", "{}").status, 200u);
  }
  EXPECT_EQ(car.dials(), 0);
}

TEST_F(VehicleLink, ABridgeThatStopsIsShownUnavailableAndNotRemade) {
  hostBridge(testBridges());
  scanFinds(vehicleNamed("WBA00000000000001"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(hostSees([](const State& s) { return s.BridgeStatus == "READY"; }));
  {
    std::lock_guard lock(mu);
    bridges.at(0)->fail();
  }
  ASSERT_TRUE(hostSees([](const State& s) { return s.BridgeStatus == "UNAVAILABLE"; }));
  ASSERT_TRUE(relayReceives("CLIENT", [](const auto& v) { return count(v, "VEHICLE_FOUND") >= 6; }));
  EXPECT_EQ(host->Snapshot().BridgeStatus, "UNAVAILABLE");
  std::lock_guard lock(mu);
  EXPECT_EQ(bridges.size(), 1u);
}

// What only a misbehaving CLIENT sends, injected by the relay.
TEST_F(VehicleLink, RefusalsEndTheSessionWithTheirMessage) {
  struct Case {
    const char* name;
    std::string message;
    std::string_view error;
  };
  const Case cases[] = {
      {"a loss reason of FOUND", R"({"reason":"FOUND","type":"VEHICLE_LOST"})", session::ErrInvalidDiscoveryStatus},
      {"an invalid identity",
       R"({"type":"VEHICLE_FOUND","vehicle":{"gatewayIp":"x","interfaceAddress":"169.254.10.1","interfaceName":"en7","protocol":"HSFZ","vin":"WBA00000000000001"}})",
       session::ErrInvalidVehicleIdentity},
      {"a close of a stream never opened", R"({"reason":"EOF","streamId":5,"type":"CLOSE_STREAM"})",
       session::ErrInvalidDiagnosticControl},
      // "binaryBytes": a binary message of that many bytes, too short for a frame.
      {"a binary frame too short", "", session::ErrInvalidDiagnosticFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start());
    const std::size_t before = mark();
    bj::object inject{{"code", code}, {"role", "HOST"}};
    if (c.message.empty()) {
      inject["binaryBytes"] = 5;
    } else {
      inject["text"] = c.message;
    }
    relay.wsSend(bj::serialize(inject));
    auto failed = hostSees([](const State& s) { return s.Status == "ERROR"; }, 10s, before);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Error, c.error);
    stopAgents();
  }
}

// A malformed frame for an open stream ends the CLIENT's session; not a byte
// of it reaches the car.
TEST_F(VehicleLink, AMalformedFrameNeverReachesTheCar) {
  hostBridge(testBridges());
  scanFinds(vehicleNamed("WBA00000000000001"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(hostSees([](const State& s) { return s.BridgeStatus == "READY"; }));
  tcp::socket tester(io);
  pingThroughBridge(tester, 0);
  ASSERT_EQ(car.received(), 4u);
  // 14 bytes of 'x': a frame's size, but no frame.
  const std::size_t before = clientStates.size();
  relay.wsSend(bj::serialize(bj::object{{"code", code}, {"role", "CLIENT"}, {"binaryBytes", 14}}));
  auto failed = clientStates.waitUntil([](const State& s) { return s.Status == "ERROR"; }, 10s, before);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, session::ErrInvalidDiagnosticFrame);
  EXPECT_EQ(car.received(), 4u);
}

TEST_F(VehicleLink, StreamControlWithoutAPeerIsIgnored) {
  ASSERT_TRUE(start());
  // The HOST's connection drops, and its reconnects are held unauthenticated.
  relay.wsNext(R"({"role":"HOST","action":"silent","count":20})");
  const std::size_t before = clientStates.size();
  relay.wsDrop(code, "HOST");
  ASSERT_TRUE(clientStates.waitUntil([](const State& s) { return s.Status == "WAITING"; }, 10s, before));
  const std::string key = transport::VehicleKey(vehicleNamed("WBA00000000000001"));
  bj::object open{{"code", code}, {"role", "CLIENT"},
                  {"text", R"({"streamId":1,"type":"OPEN_STREAM","vehicleKey":")" + key + R"("})"}};
  relay.wsSend(bj::serialize(open));
  bj::object garbage{{"code", code}, {"role", "CLIENT"}, {"text", R"({"reason":"EOF","streamId":99,"type":"CLOSE_STREAM"})"}};
  relay.wsSend(bj::serialize(garbage));
  // A probe without a peer ends the session; handled in order, it shows that
  // the two before it were taken and ignored (the close of an unknown stream
  // would otherwise have ended it with another message).
  bj::object probe{{"code", code}, {"role", "CLIENT"}, {"text", R"({"id":"00000000000000000000000000000000","type":"PING"})"}};
  relay.wsSend(bj::serialize(probe));
  auto failed = clientStates.waitUntil([](const State& s) { return s.Status == "ERROR"; }, 10s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, session::ErrInvalidLatencyProbe);
  EXPECT_EQ(count(sentBy("CLIENT"), "STREAM_FAILED OPEN_FAILED"), 0u);
  EXPECT_EQ(car.dials(), 0);
}

TEST_F(VehicleLink, StreamNumbersGoOnAcrossReconnectsAndStartOverInANewSession) {
  hostBridge(testBridges());
  scanFinds(vehicleNamed("WBA00000000000001"));
  auto openOne = [&](std::size_t bridge) {
    tcp::socket tester(io);
    EXPECT_EQ(pingThroughBridge(tester, bridge), "ping");
  };
  auto opens = [&] {
    std::vector<std::uint32_t> ids;
    for (const std::string& raw : relay.wsLog(code, "HOST").received) {
      auto v = bj::parse(raw);
      if (v.as_object().at("type").as_string() == "OPEN_STREAM") {
        ids.push_back(static_cast<std::uint32_t>(v.as_object().at("streamId").to_number<std::int64_t>()));
      }
    }
    return ids;
  };
  ASSERT_TRUE(start());
  ASSERT_TRUE(hostSees([](const State& s) { return s.BridgeStatus == "READY"; }));
  openOne(0);
  openOne(0);
  const std::size_t before = mark();
  relay.wsDrop(code, "HOST");
  auto reconnecting = [](const State& s) { return s.Status == "RECONNECTING"; };
  ASSERT_TRUE(hostSees(reconnecting, 10s, before));
  // The first READY after the reconnect.
  std::size_t after = before;
  while (after < mark() && !reconnecting(hostStates.at(after))) ++after;
  ASSERT_TRUE(hostSees([](const State& s) { return s.BridgeStatus == "READY"; }, 20s, after));
  openOne(1);
  EXPECT_EQ(opens(), (std::vector<std::uint32_t>{1, 2, 3}));

  session::Command end;
  end.Type = session::command::EndSession;
  ASSERT_TRUE(host->Execute(root, end));
  client->Shutdown();
  host.reset();
  client.reset();
  std::size_t made;
  {
    std::lock_guard lock(mu);
    made = bridges.size();
  }
  // A new session: numbers start over.
  const std::size_t fresh = mark();
  ASSERT_TRUE(start());
  ASSERT_TRUE(hostSees([](const State& s) { return s.BridgeStatus == "READY"; }, 10s, fresh));
  openOne(made);
  EXPECT_EQ(opens(), (std::vector<std::uint32_t>{1}));
}

TEST_F(VehicleLink, RetryDiscoveryScansAgainAtOnce) {
  scanFinds(vehicleNamed("WBA00000000000001"));
  timings.link.discoveryPause = 60s;  // only a retry can start the next scan
  ASSERT_TRUE(start());
  ASSERT_TRUE(relayReceives("CLIENT", [](const auto& v) { return count(v, "VEHICLE_FOUND") == 1; }));
  const int before = scans;
  session::Command retry;
  retry.Type = session::command::RetryDiscovery;
  ASSERT_TRUE(client->Execute(root, retry));
  ASSERT_TRUE(relayReceives("CLIENT", [](const auto& v) { return count(v, "VEHICLE_FOUND") == 2; }));
  EXPECT_EQ(scans, before + 1);
  // The retry started the task afresh: its first word again.
  EXPECT_EQ(count(sentBy("CLIENT"), "VEHICLE_LOST SEARCHING"), 2u);
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// True once the process has at most `n` descriptors open, within `limit`.
// The test's own ends (the car's side of a stream, a closed bridge's
// listening socket) close on the io_context a moment after the agents have
// let go of theirs; a leak never closes.
bool descriptorsFallTo(std::size_t n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (openDescriptors() > n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A hundred sessions, each with a stream to the car: nothing of them is left
// afterwards, neither a descriptor (socket, stream, scan) nor a task or timer.
TEST_F(VehicleLink, SessionsWithStreamsLeaveNothingBehind) {
  hostBridge(testBridges());
  scanFinds(vehicleNamed("WBA00000000000001"));
  auto oneSession = [&] {
    const std::size_t from = mark();
    ASSERT_TRUE(start());
    ASSERT_TRUE(hostSees([](const State& s) { return s.BridgeStatus == "READY"; }, 10s, from));
    tcp::socket tester(io);
    ASSERT_EQ(pingThroughBridge(tester), "ping");
    // The session ends with the stream open.
    stopAgents();
  };
  oneSession();  // the first one makes what is made once (TLS contexts, HTTP pools)
  const std::size_t fds = openDescriptors();
  for (int i = 0; i < 99 && !HasFatalFailure(); ++i) oneSession();
  EXPECT_EQ(car.dials(), 100);
  EXPECT_TRUE(car.waitHangups(100, 10s)) << "the CLIENT hung up " << car.hangups() << " of 100 car connections";
  EXPECT_TRUE(descriptorsFallTo(fds, 5s)) << openDescriptors() << " descriptors open, " << fds << " before";
  EXPECT_TRUE(runsDry(10s)) << "tasks or timers of the sessions are still on the io_context";
}

// ---------------------------------------------------------------------------
// Live values

// The telemetry status of each TELEMETRY the CLIENT sent, and the types of
// the stream messages between them, in order.
std::vector<std::string> telemetryAndStreams(const std::vector<std::string>& received) {
  std::vector<std::string> out;
  for (const std::string& raw : received) {
    bj::error_code ec;
    auto v = bj::parse(raw, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    const std::string type(o.at("type").as_string());
    if (type == "TELEMETRY") {
      out.push_back("TELEMETRY " + std::string(o.at("telemetry").as_object().at("status").as_string()));
    } else if (type == "STREAM_OPENED" || type == "CLOSE_STREAM") {
      out.push_back(type);
    }
  }
  return out;
}

TEST_F(VehicleLink, TheHostShowsTheCarsLiveValues) {
  hostBridge(testBridges());
  const enet::Identity car = vehicleNamed("WBA00000000000001");
  scanFinds(car);
  ASSERT_TRUE(start());
  auto live = hostSees([](const State& s) { return s.Telemetry.Status == "LIVE"; });
  ASSERT_TRUE(live);
  EXPECT_EQ(live->Telemetry.Sample.BatteryVoltage, 12.6);
  EXPECT_EQ(live->Telemetry.Sample.Ignition, "ON");
  EXPECT_EQ(live->Telemetry.Source, "BMW_DIAGNOSTICS");
  EXPECT_TRUE(live->TelemetryReceivedAt.has_value());
  EXPECT_TRUE(live->Telemetry.Valid());
  // A TELEMETRY follows every tick, also when nothing changed but the time.
  const std::size_t sent = count(sentBy("CLIENT"), "TELEMETRY");
  EXPECT_TRUE(relayReceives("CLIENT", [&](const std::vector<std::string>& v) { return count(v, "TELEMETRY") >= sent + 3; }));
  // The CLIENT's own state keeps the empty snapshot.
  EXPECT_EQ(client->Snapshot().Telemetry, telemetry::Empty("IDLE"));

  // The car goes away: the HOST's values go with it.
  const std::size_t before = mark();
  scanFinds(enet::Result{std::nullopt, "NOT_FOUND", "NO_RESPONSE"});
  auto lost = hostSees([](const State& s) { return s.DiscoveryStatus == "NOT_FOUND"; }, 10s, before);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->Telemetry, telemetry::Empty("IDLE"));
}

TEST_F(VehicleLink, TelemetryStepsAsideForADiagnosticStream) {
  ASSERT_TRUE(startLive());

  tcp::socket tester(io);
  EXPECT_EQ(pingThroughBridge(tester), "ping");
  ASSERT_TRUE(hostSees([](const State& s) { return s.Telemetry.Status == "PAUSED"; }));
  // The CLIENT said so before the stream was open.
  const auto order = telemetryAndStreams(relay.wsLog(code, "CLIENT").received);
  auto opened = std::find(order.begin(), order.end(), "STREAM_OPENED");
  ASSERT_NE(opened, order.end());
  ASSERT_NE(opened, order.begin());
  EXPECT_EQ(*(opened - 1), "TELEMETRY PAUSED");
  // No read while the stream is open (this provider never polls beside
  // diagnostics), through two more ticks.
  const int readsWhenPaused = provider_->reads.load();
  const std::size_t sent = count(sentBy("CLIENT"), "TELEMETRY");
  ASSERT_TRUE(relayReceives("CLIENT", [&](const std::vector<std::string>& v) { return count(v, "TELEMETRY") >= sent + 2; }));
  EXPECT_EQ(provider_->reads.load(), readsWhenPaused);
  EXPECT_EQ(host->Snapshot().Telemetry.Status, "PAUSED");

  const std::size_t closed = mark();
  tester.close();
  ASSERT_TRUE(hostSees([](const State& s) { return s.Stats.Active == 0; }, 10s, closed));
  EXPECT_TRUE(hostSees([](const State& s) { return s.Telemetry.Status == "LIVE"; }, 10s, closed));
}

// A profile that may poll beside diagnostics keeps polling while a stream is
// open, until the stream's traffic, which the link feeds to the safety
// manager at every tick, says otherwise: traffic on three ticks in a row
// pauses polling, and two quiet seconds bring it back with the stream open.
TEST_F(VehicleLink, StreamTrafficDecidesWhetherTelemetryPollsBesideDiagnostics) {
  concurrentProfile = true;
  ASSERT_TRUE(startLive());

  tcp::socket tester(io);
  EXPECT_EQ(pingThroughBridge(tester), "ping");
  const std::size_t opened = mark();
  ASSERT_TRUE(hostSees([](const State& s) { return s.Stats.Active == 1; }, 10s, 0));
  // Traffic on every tick.
  std::atomic<bool> talking{true};
  std::thread talker([&] {
    std::string back(4, '\0');
    while (talking) {
      asio::write(tester, asio::buffer(std::string("ping")));
      asio::read(tester, asio::buffer(back));
      std::this_thread::sleep_for(100ms);
    }
  });
  auto paused = hostSees([](const State& s) { return s.Telemetry.Safety == "TELEMETRY_PAUSED"; }, 15s, opened);
  talking = false;
  talker.join();
  ASSERT_TRUE(paused) << "steady stream traffic never paused a profile that may poll beside diagnostics";
  // Light traffic steps aside by degrees: the first busy tick keeps polling.
  bool sawBusy = false;
  for (std::size_t i = opened; i < hostStates.size(); ++i) sawBusy |= hostStates.at(i).Telemetry.Safety == "BUSY";
  EXPECT_TRUE(sawBusy);
  EXPECT_TRUE(hostSees([](const State& s) { return s.Telemetry.Status == "PAUSED"; }, 10s, opened));

  const std::size_t quiet = mark();
  auto back = hostSees(
      [](const State& s) {
        return s.Telemetry.Safety == "NORMAL" && s.Telemetry.Status == "LIVE" && s.Stats.Active == 1;
      },
      15s, quiet);
  EXPECT_TRUE(back) << "polling did not resume beside the quiet stream";
}

TEST_F(VehicleLink, TheHostChecksWhatItIsToldAndNoticesWhenValuesStop) {
  hostBridge(testBridges());
  const enet::Identity car = vehicleNamed("WBA00000000000001");
  scanFinds(car);
  ASSERT_TRUE(start());
  ASSERT_TRUE(hostSees([](const State& s) { return s.Telemetry.Status == "LIVE"; }));

  // The CLIENT's messages stop coming: LIVE turns STALE after 3 s.
  relay.wsFilter(code, "CLIENT", "from", "TELEMETRY");
  auto stale = hostSees([](const State& s) { return s.Telemetry.Status == "STALE"; }, 10s, mark());
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->Telemetry.Sample.BatteryVoltage, 12.6);

  // A snapshot for another vehicle is ignored.
  telemetry::Snapshot other = liveSnapshot();
  ASSERT_TRUE(other.Valid());
  other.Sample.BatteryVoltage = 11.0;
  auto sendToHost = [&](const telemetry::Snapshot& snapshot, const enet::Identity& v) {
    auto text = session::encodeTelemetry(snapshot, transport::VehicleKey(v));
    ASSERT_TRUE(text);
    relay.wsSend(bj::serialize(bj::object{{"code", code}, {"role", "HOST"}, {"text", *text}}));
  };
  std::size_t before = mark();
  sendToHost(other, vehicleNamed("WBA00000000000002"));
  // Then one for this vehicle: it is taken, the other one was not.
  sendToHost(other, car);
  auto taken = hostSees([](const State& s) { return s.Telemetry.Sample.BatteryVoltage == 11.0; }, 10s, before);
  ASSERT_TRUE(taken);
  for (std::size_t i = before; i < hostStates.size(); ++i) {
    EXPECT_NE(hostStates.at(i).Status, "ERROR");
  }

  // A snapshot that breaks its own rules ends the session.
  telemetry::Snapshot invalid = other;
  invalid.Status = "POLLING";  // values, yet no reading
  before = mark();
  sendToHost(invalid, car);
  auto failed = hostSees([](const State& s) { return s.Status == "ERROR"; }, 10s, before);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, "Invalid telemetry snapshot");
}

// Live values for a car the HOST was never told of are not shown, and end
// nothing.
TEST_F(VehicleLink, ValuesBeforeAnyVehicleAreIgnored) {
  ASSERT_TRUE(start());  // the scans find nothing
  const std::size_t before = mark();
  auto values = session::encodeTelemetry(liveSnapshot(), transport::VehicleKey(vehicleNamed("WBA00000000000001")));
  ASSERT_TRUE(values);
  relaySends("HOST", *values);
  // A refusal with a message of its own, handled after the values: the
  // session was still up when it came.
  relaySends("HOST", session::encodeVehicleLost("FOUND"));
  auto failed = hostSees([](const State& s) { return s.Status == "ERROR"; }, 10s, before);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, session::ErrInvalidDiscoveryStatus);
  for (std::size_t i = before; i < mark(); ++i) {
    const State s = hostStates.at(i);
    EXPECT_EQ(s.Telemetry, telemetry::Empty("IDLE")) << "state " << i;
    EXPECT_EQ(s.TelemetryReceivedAt, std::nullopt) << "state " << i;
  }
}

// A time correction on either computer: the CLIENT's wall clock is set back
// (its snapshots then carried a timestamp before their measurement, which the
// HOST refuses for good) and forward, then the HOST's. Live values keep
// coming, stamped with the stepped clocks, and the session goes on; the HOST
// still notices when they stop.
TEST_F(VehicleLink, WallClockStepsOnEitherSideEndNothing) {
  constexpr std::int64_t hour = 3'600'000;
  scanFinds(vehicleNamed("WBA00000000000001"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(hostSees([](const State& s) { return s.Telemetry.Status == "LIVE"; }));
  struct Case {
    const char* name;
    std::atomic<std::int64_t>& clock;
    std::int64_t step;
  };
  Case cases[] = {
      {"CLIENT back", clientWallStep, -hour},
      {"CLIENT forward", clientWallStep, hour},
      {"HOST back", hostWallStep, -hour},
      {"HOST forward", hostWallStep, hour},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = mark();
    const int reads = provider_->reads.load();
    c.clock = c.step;
    // Values read after the step, stamped with the CLIENT's clock and
    // received at the HOST's; a few more to show the reads go on.
    auto stepped = [&](const State& s) {
      const std::int64_t now = core::NowMs();
      const bool measured =
          s.Telemetry.MeasuredAt && std::abs(*s.Telemetry.MeasuredAt - (now + clientWallStep)) < 60'000;
      const bool received = s.TelemetryReceivedAt && std::abs(*s.TelemetryReceivedAt - (now + hostWallStep)) < 60'000;
      return s.Telemetry.Status == "LIVE" && measured && received;
    };
    ASSERT_TRUE(hostSees(stepped, 10s, before));
    ASSERT_TRUE(
        hostSees([&](const State& s) { return stepped(s) && provider_->reads.load() >= reads + 3; }, 10s, before));
    for (const State& s : hostStates.all()) {
      ASSERT_NE(s.Status, "ERROR") << s.Error;
      EXPECT_NE(s.Telemetry.Status, "UNAVAILABLE");
    }
    EXPECT_EQ(host->Snapshot().Status, "CONNECTED");
  }
  // The values stop: after 3 s on the HOST's steady clock they are stale.
  relay.wsFilter(code, "CLIENT", "from", "TELEMETRY");
  EXPECT_TRUE(hostSees([](const State& s) { return s.Telemetry.Status == "STALE"; }, 10s, mark()));
}

}  // namespace
