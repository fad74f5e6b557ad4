// The profile provider and the terminal-15 reading: how one read turns a
// vehicle into a sample, with scripted ECUs behind a fake diagnostic reader,
// a fake ignition source and a fake clock.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/scope.h"
#include "fake_gateway.h"
#include "support/io.h"
#include "support/vehicle.h"
#include "telemetry/engine.h"
#include "telemetry/hsfz.h"
#include "telemetry/registry.h"
#include "test_profiles.h"

namespace telemetry {
// Readable failures.
void PrintTo(const Support& s, std::ostream* os) {
  *os << "{" << s.ProfileID << " concurrent=" << s.Concurrent << " battery=" << s.Battery
      << " ignition=" << s.Ignition << " engine=" << s.Engine << "}";
}
}  // namespace telemetry

namespace {

using namespace telemetry;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  return testsupport::runAwaitable(io, std::move(op));
}

// ---------------------------------------------------------------------------
// Engine state

TEST(EngineDebounce, Timeline) {
  struct Step {
    std::int64_t at;
    std::string_view observed;
    std::string_view reported;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a second observation within 3 s confirms", {{1000, "RUNNING", "UNKNOWN"}, {2000, "RUNNING", "RUNNING"}}},
      {"observations 4 s apart never confirm", {{1000, "RUNNING", "UNKNOWN"}, {5000, "RUNNING", "UNKNOWN"}}},
      {"a new state needs two observations",
       {{1000, "RUNNING", "UNKNOWN"}, {2000, "RUNNING", "RUNNING"}, {3000, "STOPPED", "UNKNOWN"},
        {4000, "STOPPED", "STOPPED"}}},
      {"a confirmed state 9 s later is reported at once",
       {{1000, "RUNNING", "UNKNOWN"}, {2000, "RUNNING", "RUNNING"}, {11000, "RUNNING", "RUNNING"}}},
      {"a confirmed state 11 s later is forgotten",
       {{1000, "RUNNING", "UNKNOWN"}, {2000, "RUNNING", "RUNNING"}, {13000, "RUNNING", "UNKNOWN"},
        {14000, "RUNNING", "RUNNING"}}},
      {"UNKNOWN breaks a run",
       {{1000, "RUNNING", "UNKNOWN"}, {1500, "UNKNOWN", "UNKNOWN"}, {2000, "RUNNING", "UNKNOWN"},
        {2500, "RUNNING", "RUNNING"}}},
      {"UNKNOWN keeps a confirmed state",
       {{1000, "STOPPED", "UNKNOWN"}, {2000, "STOPPED", "STOPPED"}, {3000, "UNKNOWN", "UNKNOWN"},
        {4000, "STOPPED", "STOPPED"}}},
  };
  for (const Case& c : cases) {
    engineDebounce d;
    for (const Step& s : c.steps) {
      EXPECT_EQ(d.Observe(s.observed, s.at), s.reported) << c.name << " at " << s.at;
    }
  }
}

TEST(EngineDebounce, StateFromSpeed) {
  EXPECT_EQ(EngineStateFromRPM(0), "STOPPED");
  EXPECT_EQ(EngineStateFromRPM(0.25), "RUNNING");
  EXPECT_EQ(EngineStateFromRPM(20000), "RUNNING");
  EXPECT_EQ(EngineStateFromRPM(20000.25), "UNKNOWN");
  EXPECT_EQ(EngineStateFromRPM(-1), "UNKNOWN");
  EXPECT_EQ(EngineStateFromRPM(std::nan("")), "UNKNOWN");
}

// ---------------------------------------------------------------------------
// Terminal 15

TEST(Terminal15, Answers) {
  struct Case {
    std::vector<std::uint8_t> answer;
    std::string_view ignition;  // empty: an error
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 1, 0, 0x10, 0x04}, "ON", ""},
      {{0, 0, 0, 1, 0, 0x10, 0x00}, "OFF", ""},
      {{0, 0, 0, 1, 0, 0x10, 0xF4}, "ON", ""},  // only bits 0x0C count
      {{0, 0, 0, 1, 0, 0x10, 0xF3}, "OFF", ""},
      {{0, 0, 0, 1, 0, 0x10, 0x08}, "", ErrUnknownTerminal15},
      {{0, 0, 0, 1, 0, 0x10, 0x0C}, "", ErrUnknownTerminal15},
      {{0, 0, 0, 2, 0, 0x10, 0x04}, "", ErrInvalidTerminal15},
      {{0, 0, 0, 1, 0, 0x41, 0x04}, "", ErrInvalidTerminal15},
      {{0, 0, 0, 1, 0, 0x10}, "", ErrInvalidTerminal15},
  };
  for (const Case& c : cases) {
    auto got = ParseTerminal15(c.answer);
    if (c.ignition.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.ignition);
    }
  }
}

// A gateway on loopback that reads the request and answers from a script,
// one answer per connection, in order.
class Terminal15Gateway {
 public:
  // What the gateway writes once the six request bytes of a connection
  // arrived: a whole answer, its first bytes only, or (nullopt) nothing.
  using Answer = std::optional<std::vector<std::uint8_t>>;

  explicit Terminal15Gateway(std::vector<Answer> answers)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    thread_ = std::thread([this, answers = std::move(answers)] {
      for (const Answer& answer : answers) {
        tcp::socket peer(io_);
        boost::system::error_code ec;
        acceptor_.accept(peer, ec);
        if (ec) return;
        std::array<std::uint8_t, 6> request{};
        asio::read(peer, asio::buffer(request), ec);
        request_ = std::vector<std::uint8_t>(request.begin(), request.end());
        if (answer) asio::write(peer, asio::buffer(*answer), ec);
        ++served_;
        // Hold the connection until the agent closes it: a read sees its end.
        std::uint8_t more;
        asio::read(peer, asio::buffer(&more, 1), ec);
        closedByAgent_ = ec == asio::error::eof;
      }
    });
  }
  ~Terminal15Gateway() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::uint8_t> request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }
  // Connections whose request arrived and whose answer (if any) went out.
  int served() const { return served_.load(); }
  bool closedByAgent() const { return closedByAgent_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::uint8_t> request_;
  std::atomic<int> served_{0};
  bool closedByAgent_ = false;
  std::thread thread_;
};

const std::vector<std::uint8_t> Terminal15On = {0, 0, 0, 1, 0, 0x10, 0x04};

// One exchange on a new connection to `port` under `ctx`; the connection is
// closed afterwards, as the provider does.
asio::awaitable<core::Result<std::string_view>> terminal15At(std::shared_ptr<core::Scope> ctx, std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::use_awaitable);
  auto out = co_await readTerminal15(std::move(ctx), socket);
  socket.close();
  co_return out;
}

TEST(Terminal15, ExchangeOnAConnection) {
  asio::io_context io;
  auto root = core::Scope::root(io.get_executor());
  {
    Terminal15Gateway gateway({Terminal15On});
    auto got = run(io, [&]() -> asio::awaitable<core::Result<std::string_view>> {
      tcp::socket socket(io);
      co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), gateway.port()),
                                    asio::use_awaitable);
      auto out = co_await readTerminal15(root, socket);
      EXPECT_TRUE(socket.is_open());  // closing is the caller's
      co_return out;
    }());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "ON");
    EXPECT_EQ(gateway.request(), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0x10}));
  }
  {
    // A gateway that never answers: the exchange ends at its one-second limit,
    // which the profile provider reports as a time-out.
    Terminal15Gateway gateway({std::nullopt});
    auto got = run(io, [&]() -> asio::awaitable<core::Result<std::string_view>> {
      tcp::socket socket(io);
      co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), gateway.port()),
                                    asio::use_awaitable);
      co_return co_await readTerminal15(root, socket);
    }());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorReason(got.error()), reason::Timeout) << got.error().message();
  }
}

// The caller's scope ends while the gateway has the request and has not
// answered, or has sent only part of its answer: the exchange ends at once with
// the cancellation (not at its one-second limit), and the next exchange with
// the same gateway reads its answer whole.
TEST(Terminal15, ACancelledExchangeEndsAtOnceAndTheNextOneWorks) {
  struct Case {
    std::string name;
    Terminal15Gateway::Answer first;
  };
  const std::vector<Case> cases = {
      {"request in flight", std::nullopt},
      {"answer half read", std::vector<std::uint8_t>(Terminal15On.begin(), Terminal15On.begin() + 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto root = core::Scope::root(io.get_executor());
    Terminal15Gateway gateway({c.first, Terminal15On});
    auto ctx = root->child();
    std::optional<core::Result<std::string_view>> cancelled;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { cancelled.emplace(co_await terminal15At(ctx, gateway.port())); },
        asio::detached);
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return gateway.served() == 1; }));
    std::thread([&] { ctx->cancel(); }).join();
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return cancelled.has_value(); }));
    ASSERT_FALSE(cancelled->ok()) << *cancelled.value();
    EXPECT_TRUE(cancelled->error().is(core::Cancelled)) << cancelled->error().message();

    auto next = run(io, terminal15At(root->child(), gateway.port()));
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(*next, "ON");
    EXPECT_EQ(gateway.request(), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0x10}));
    EXPECT_TRUE(gateway.closedByAgent());
    // Nothing of the cancelled exchange is left on the caller's scope.
    EXPECT_EQ(root->hookCount(), 0u);
  }
}

TEST(Terminal15, OnlyForHSFZVehicles) {
  asio::io_context io;
  auto root = core::Scope::root(io.get_executor());
  enet::Identity doip;
  doip.Protocol = enet::ProtocolDoIP;
  HSFZProvider provider;
  Reading r = run(io, provider.Read(root, doip));
  ASSERT_FALSE(r.Err.ok());
  EXPECT_EQ(r.Err.error().message(), ErrNoQualifiedProvider);
  EXPECT_EQ(r.Sample, Unknown());
}

// ---------------------------------------------------------------------------
// Profile provider

using Key = std::pair<std::uint16_t, std::uint16_t>;  // (ECU, DID)

// The ECUs behind the fake reader, and what the provider asked of them.
struct Car {
  std::map<Key, core::Result<Bytes>> answers;
  std::map<std::string, core::Error> openFailures;  // by profile id
  bool stallIdentity = false;  // identity reads wait for the caller's scope to end
  std::vector<std::string> opens;  // profile ids
  std::vector<Key> reads;
  int closes = 0;

  void set(std::uint16_t ecu, std::uint16_t did, Bytes data) { answers.insert_or_assign({ecu, did}, data); }
  void fail(std::uint16_t ecu, std::uint16_t did, core::Error error) {
    answers.insert_or_assign({ecu, did}, std::move(error));
  }
};

class FakeReader final : public DiagnosticReader, public BMWDiagnosticTransport {
 public:
  FakeReader(Car& car, std::shared_ptr<core::Scope> ctx, const EcuProfile& profile)
      : car_(car), ctx_(std::move(ctx)), ecu_(profile.ECU) {}
  asio::awaitable<core::Status> Close() override {
    ++car_.closes;
    co_return core::Status();
  }
  asio::awaitable<core::Result<Bytes>> ReadDID(std::uint16_t did, int) override {
    co_return co_await ReadDataByIdentifier(ecu_, did);
  }
  asio::awaitable<core::Status> Connect(std::shared_ptr<core::Scope>) override { co_return core::Status(); }
  asio::awaitable<core::Status> Disconnect() override { co_return core::Status(); }
  asio::awaitable<core::Result<Bytes>> ReadDataByIdentifier(std::uint16_t ecu, std::uint16_t did) override {
    car_.reads.emplace_back(ecu, did);
    if (car_.stallIdentity && did == telemetrytest::VinDID) {
      co_await ctx_->done();
      co_return ctx_->err().error();
    }
    auto it = car_.answers.find({ecu, did});
    if (it == car_.answers.end()) co_return ErrMeasurementUnavailable();
    co_return it->second;
  }

 private:
  Car& car_;
  std::shared_ptr<core::Scope> ctx_;
  std::uint16_t ecu_;
};

class FakeIgnition final : public BMWTelemetryProvider {
 public:
  explicit FakeIgnition(int& calls, std::optional<std::string_view> ignition) : calls_(calls), ignition_(ignition) {}
  asio::awaitable<Reading> Read(std::shared_ptr<core::Scope>, const enet::Identity&) override {
    ++calls_;
    Reading r{Unknown(), {}};
    if (ignition_) {
      r.Sample.Ignition = *ignition_;
    } else {
      r.Err = core::Error("read terminal-15 response: deadline exceeded", &core::DeadlineExceeded);
    }
    co_return r;
  }

 private:
  int& calls_;
  std::optional<std::string_view> ignition_;
};

using telemetrytest::BatteryDID;
using telemetrytest::DME;
using telemetrytest::EngineDID;
using telemetrytest::IgnitionDID;
const Bytes VinA = {'W', 'B', 'A', '1'};
const Bytes VinB = {'W', 'B', 'A', '2'};

profiles::BMWTelemetryProfile profileFile(std::string id, const Bytes& vin) {
  return telemetrytest::verifiedProfile(std::move(id), vin);
}

EcuProfile compiled(const profiles::BMWTelemetryProfile& file) {
  auto p = compileProfile(false, file);
  EXPECT_TRUE(p.has_value()) << file.ID << " does not compile";
  return p ? *p : EcuProfile{};
}

// A built-in profile (no file) whose engine is classified by speed and whose
// ignition by raw states.
EcuProfile builtIn(std::string id, const Bytes& vin) {
  EcuProfile p;
  p.ID = std::move(id);
  p.Protocol = "HSFZ";
  p.Evidence = "workshop";
  p.Qualified = true;
  p.Tester = 0xF4;
  p.ECU = DME;
  p.Identity = {{telemetrytest::VinDID, vin, 0}};
  p.Battery = Measurement{0, nullptr, BatteryDID, 1, 0.1, 0, {{0xFF}}, {}, 0};
  p.Engine = Measurement{0, nullptr, EngineDID, 2, 0.25, 0, {}, {}, 500};
  p.Ignition = Measurement{0, nullptr, IgnitionDID, 1, 1, 0, {}, {{0, "OFF"}, {1, "ON"}, {2, "UNKNOWN"}}, 0};
  return p;
}

enet::Identity hsfzVehicle() {
  enet::Identity v = testsupport::labVehicle();
  v.Platform = "F";
  return v;
}

class ProfileProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider.now = [this] { return clock; };
    provider.open = [this](std::shared_ptr<core::Scope> ctx, const enet::Identity&,
                           const EcuProfile& profile) -> asio::awaitable<core::Result<std::unique_ptr<DiagnosticReader>>> {
      car.opens.push_back(profile.ID);
      if (auto it = car.openFailures.find(profile.ID); it != car.openFailures.end()) co_return it->second;
      co_return std::unique_ptr<DiagnosticReader>(std::make_unique<FakeReader>(car, std::move(ctx), profile));
    };
    provider.ignition = std::make_unique<FakeIgnition>(ignitionCalls, IgnitionOn);
    car.set(DME, telemetrytest::VinDID, VinA);
    car.set(DME, BatteryDID, {0x7D});          // 12.5 V
    car.set(DME, EngineDID, {0x0D, 0x48});     // 850 rpm
    car.set(DME, IgnitionDID, {0x01});         // on
  }

  Reading read(const enet::Identity& vehicle = hsfzVehicle()) {
    auto ctx = root->child();
    Reading r = run(io, provider.Read(ctx, vehicle));
    EXPECT_TRUE(r.Sample.Valid());
    clock += 1000;
    return r;
  }

  asio::io_context io;
  std::shared_ptr<core::Scope> root = core::Scope::root(io.get_executor());
  std::int64_t clock = 1'000'000;
  int ignitionCalls = 0;
  Car car;
  ProfileProvider provider;
};

TEST_F(ProfileProviderTest, WithoutProfilesOnlyTheGatewaysIgnition) {
  Reading r = read();
  ASSERT_TRUE(r.Err.ok()) << r.Err.error().message();
  EXPECT_EQ(r.Sample.Ignition, "ON");
  EXPECT_EQ(r.Sample.Source, "HSFZ_KL15");
  EXPECT_EQ(*r.Sample.Support, (Support{"", false, "UNSUPPORTED", "AVAILABLE", "UNSUPPORTED"}));
  EXPECT_TRUE(car.opens.empty());

  // A DoIP vehicle gets no terminal-15 request.
  enet::Identity doip = hsfzVehicle();
  doip.Protocol = "DOIP";
  r = read(doip);
  EXPECT_EQ(ignitionCalls, 1);
  EXPECT_EQ(r.Sample.Ignition, "UNKNOWN");
  EXPECT_EQ(r.Sample.Support->Ignition, "UNSUPPORTED");

  // A terminal-15 read that times out shows in the ignition's status.
  provider.ignition = std::make_unique<FakeIgnition>(ignitionCalls, std::nullopt);
  r = read();
  EXPECT_EQ(r.Sample.Ignition, "UNKNOWN");
  EXPECT_EQ(r.Sample.Support->Ignition, "TIMEOUT");
  EXPECT_EQ(r.Sample.Source, "");
}

TEST_F(ProfileProviderTest, AMatchingProfileIsSelectedAndReadEveryTime) {
  provider.profiles = {compiled(profileFile("f-other-v1", VinB)), compiled(profileFile("f-test-v1", VinA))};
  Reading r = read();
  ASSERT_TRUE(r.Err.ok()) << r.Err.error().message();
  ASSERT_TRUE(provider.selected());
  EXPECT_EQ(provider.selected()->ID, "f-test-v1");
  EXPECT_EQ(r.Sample.Source, "BMW_DIAGNOSTICS");
  // The first engine observation is not yet confirmed.
  EXPECT_EQ(*r.Sample.Support, (Support{"f-test-v1", false, "AVAILABLE", "AVAILABLE", "UNAVAILABLE"}));
  EXPECT_DOUBLE_EQ(*r.Sample.BatteryVoltage, 12.5);
  EXPECT_EQ(r.Sample.Ignition, "ON");
  EXPECT_EQ(r.Sample.EngineState, "UNKNOWN");
  EXPECT_FALSE(r.Sample.RPM.has_value());      // the speed only gives the state
  // Both profiles share one identity read; the match opens again to measure.
  EXPECT_EQ(car.opens, (std::vector<std::string>{"f-other-v1", "f-test-v1"}));

  car.opens.clear();
  car.reads.clear();
  r = read();
  EXPECT_EQ(r.Sample.EngineState, "RUNNING");
  EXPECT_EQ(r.Sample.Support->Engine, "AVAILABLE");
  EXPECT_EQ(car.opens, (std::vector<std::string>{"f-test-v1"}));
  // The identity is checked again before the signals are read.
  ASSERT_FALSE(car.reads.empty());
  EXPECT_EQ(car.reads.front(), (Key{DME, telemetrytest::VinDID}));
  EXPECT_EQ(car.closes, 3);
}

TEST_F(ProfileProviderTest, DiscoveryPasses) {
  struct Case {
    std::string name;
    std::vector<EcuProfile> profiles;
    std::string error;                   // of the read as a whole
    std::optional<std::string> selected;
    std::size_t opens;
  };
  auto withTester = [](EcuProfile p, std::uint16_t tester) {
    p.Tester = tester;  // another identification key
    return p;
  };
  std::vector<EcuProfile> nine;
  for (std::uint16_t i = 0; i < 9; ++i) nine.push_back(withTester(builtIn("BMW_K" + std::to_string(i), VinB), 0xE0 + i));
  const std::vector<Case> cases = {
      // Profiles with the same identification key share one set of reads.
      {"one match", {builtIn("BMW_A", VinB), builtIn("BMW_B", VinA)}, "", "BMW_B", 1},
      {"two matches", {builtIn("BMW_A", VinA), builtIn("BMW_B", VinA)}, "invalid telemetry response", {}, 1},
      {"more than 8 keys", nine, "telemetry connection refused", {}, 8},
      {"no match", {builtIn("BMW_A", VinB)}, "", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider.Reset();
    car.opens.clear();
    provider.profiles = c.profiles;
    Reading r = read();
    EXPECT_EQ(r.Err.ok() ? "" : r.Err.error().message(), c.error);
    EXPECT_EQ(provider.selected() ? std::optional(provider.selected()->ID) : std::nullopt, c.selected);
    EXPECT_EQ(car.opens.size(), c.opens + (c.selected ? 1 : 0));
    // The next pass waits 30 s, whatever this one found.
    if (!c.selected) {
      car.opens.clear();
      read();
      EXPECT_TRUE(car.opens.empty());
    }
  }
}

TEST_F(ProfileProviderTest, ProfilesThatCannotApplyAreSkipped) {
  EcuProfile doip = builtIn("BMW_DOIP", VinA);
  doip.Protocol = "DOIP";
  profiles::BMWTelemetryProfile gFile = profileFile("g-test-v1", VinA);
  gFile.Platform = "G";
  EcuProfile noIgnition = builtIn("BMW_NOIGN", VinA);
  noIgnition.Ignition.reset();
  EcuProfile invalid = builtIn("BMW_BAD", VinA);
  invalid.ECU = invalid.Tester;
  provider.profiles = {doip, compiled(gFile), invalid};
  read();
  EXPECT_TRUE(car.opens.empty());

  provider.Reset();
  provider.ignitionOnly = true;
  provider.profiles = {noIgnition};
  read();
  EXPECT_TRUE(car.opens.empty());
}

TEST_F(ProfileProviderTest, IdentityMismatchOnTheSelectedProfile) {
  provider.profiles = {builtIn("BMW_A", VinA)};
  read();
  ASSERT_TRUE(provider.selected());
  car.set(DME, telemetrytest::VinDID, VinB);  // another car on the same cable
  car.opens.clear();
  Reading r = read();
  EXPECT_FALSE(provider.selected());
  EXPECT_EQ(r.Sample.Support->Battery, "UNSUPPORTED");
  EXPECT_EQ(r.Sample.Support->Engine, "UNSUPPORTED");
  EXPECT_FALSE(r.Sample.BatteryVoltage.has_value());
  // Back to searching, but the last pass was only 2 s ago.
  car.opens.clear();
  read();
  EXPECT_TRUE(car.opens.empty());
  clock += 30000;
  read();
  EXPECT_EQ(car.opens.size(), 1u);
}

TEST_F(ProfileProviderTest, IdentityReadErrorOnTheSelectedProfile) {
  struct Case {
    std::string name;
    core::Error error;
    std::string_view status;
  };
  const std::vector<Case> cases = {
      {"times out", core::Error("read: deadline exceeded", &core::DeadlineExceeded), "TIMEOUT"},
      {"refused", ErrConnectionRefused(), "CONNECTION_ERROR"},
      {"invalid answer", ErrInvalidResponse(), "INVALID_RESPONSE"},
      {"not available", ErrMeasurementUnavailable(), "UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    car = Car{};
    SetUp();
    provider.Reset();
    provider.profiles = {compiled(profileFile("f-test-v1", VinA))};  // its engine speed goes through the debounce
    read();
    read();
    ASSERT_TRUE(provider.selected());
    ASSERT_EQ(provider.engine().confirmed, "RUNNING");

    car.fail(DME, telemetrytest::VinDID, c.error);
    car.reads.clear();
    const int closes = car.closes;
    Reading r = read();
    ASSERT_TRUE(r.Err.ok()) << r.Err.error().message();
    EXPECT_FALSE(provider.selected());
    EXPECT_EQ(*r.Sample.Support, (Support{"", false, std::string(c.status), "AVAILABLE", std::string(c.status)}));
    EXPECT_FALSE(r.Sample.BatteryVoltage.has_value());
    EXPECT_EQ(r.Sample.EngineState, "UNKNOWN");
    EXPECT_EQ(r.Sample.Ignition, "ON");  // the gateway's, read before
    // No signal is read after the failed identity, and the reader is closed.
    EXPECT_EQ(car.reads, (std::vector<Key>{{DME, telemetrytest::VinDID}}));
    EXPECT_EQ(car.closes, closes + 1);
    EXPECT_EQ(provider.engine().confirmed, "");
    EXPECT_EQ(provider.engine().count, 0);

    // Back to searching: the next pass comes 30 s after the last one.
    car.set(DME, telemetrytest::VinDID, VinA);
    car.opens.clear();
    read();
    EXPECT_TRUE(car.opens.empty());
    clock += 30000;
    read();
    EXPECT_EQ(car.opens.size(), 2u);  // identification, then the signals
    EXPECT_TRUE(provider.selected());
  }
}

// A channel to the gateway on loopback, prepared as the agent's opener
// prepares it once the connection is up.
asio::awaitable<core::Result<std::unique_ptr<DiagnosticReader>>> channelOnLoopback(std::shared_ptr<core::Scope> ctx,
                                                                                   std::uint16_t port,
                                                                                   EcuProfile profile) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return core::Error("dial tcp4: " + ec.message());
  auto channel = co_await newDiagnostic(std::move(ctx), std::move(socket), profile.Protocol == "DOIP" ? 2 : 0, profile);
  if (!channel) co_return channel.error();
  co_return std::unique_ptr<DiagnosticReader>(std::move(*channel));
}

// The channel for the signals cannot be opened: nothing listens, the gateway
// refuses the routing activation, or never answers it. The read reports the
// failure in the statuses, ends, and leaves no connection or hook behind; a
// profile matched in this pass is not kept, one selected earlier stays.
TEST_F(ProfileProviderTest, AFailedOpenInTheMeasuringStep) {
  using telemetrytest::expect;
  using telemetrytest::send;
  using telemetrytest::Step;
  constexpr const char* Activation = "02 FD 00 05 00 00 00 07 00 F4 00 00 00 00 00";
  struct Case {
    std::string name;
    std::optional<std::vector<Step>> gateway;  // nullopt: nothing listens
    std::string_view status;
  };
  const std::vector<Case> cases = {
      {"nothing listens", std::nullopt, "CONNECTION_ERROR"},
      {"routing activation refused",
       std::vector<Step>{expect(Activation), send("02 FD 00 06 00 00 00 09 00 F4 10 00 06 00 00 00 00")},
       "CONNECTION_ERROR"},
      {"routing activation never answered", std::vector<Step>{expect(Activation), telemetrytest::stall()}, "TIMEOUT"},
  };
  // A bound socket that does not listen: a connection to it is refused.
  tcp::socket closedPort(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));

  EcuProfile doip = builtIn("BMW_A", VinA);
  doip.Protocol = "DOIP";
  enet::Identity vehicle = hsfzVehicle();
  vehicle.Protocol = "DOIP";
  int fakeOpens = 0;  // opens served by the fake reader before the channel is tried
  std::uint16_t port = 0;
  auto fake = provider.open;
  provider.open = [&, fake](std::shared_ptr<core::Scope> ctx, const enet::Identity& v,
                            const EcuProfile& p) -> asio::awaitable<core::Result<std::unique_ptr<DiagnosticReader>>> {
    if (fakeOpens > 0) {
      --fakeOpens;
      co_return co_await fake(std::move(ctx), v, p);
    }
    co_return co_await channelOnLoopback(std::move(ctx), port, p);
  };

  for (const Case& c : cases) {
    for (const bool selectedEarlier : {false, true}) {
      SCOPED_TRACE(c.name + (selectedEarlier ? ", selected earlier" : ", matched in this pass"));
      provider.Reset();
      provider.profiles = {doip};
      if (selectedEarlier) {
        fakeOpens = 2;
        read(vehicle);
        ASSERT_TRUE(provider.selected());
      }
      std::optional<telemetrytest::FakeGateway> gateway;
      if (c.gateway) gateway.emplace(*c.gateway);
      port = gateway ? gateway->port() : closedPort.local_endpoint().port();
      fakeOpens = selectedEarlier ? 0 : 1;  // the identification pass reads through the fake
      const int closes = car.closes;

      Reading r = read(vehicle);
      ASSERT_TRUE(r.Err.ok()) << r.Err.error().message();
      EXPECT_EQ(*r.Sample.Support, (Support{"", false, std::string(c.status), "UNSUPPORTED", std::string(c.status)}));
      EXPECT_FALSE(r.Sample.BatteryVoltage.has_value());
      EXPECT_EQ(provider.selected().has_value(), selectedEarlier);
      EXPECT_EQ(car.closes, closes + (selectedEarlier ? 0 : 1));  // the identification's reader
      EXPECT_EQ(root->hookCount(), 0u);
      if (gateway) {
        gateway->join();
        EXPECT_TRUE(gateway->sawClose());
        EXPECT_EQ(gateway->problems(), std::vector<std::string>{});
      }
    }
  }
  // A profile selected earlier is read again once its channel opens.
  car.opens.clear();
  fakeOpens = 1;
  Reading r = read(vehicle);
  EXPECT_EQ(car.opens, (std::vector<std::string>{"BMW_A"}));
  ASSERT_TRUE(r.Sample.BatteryVoltage.has_value());
  EXPECT_DOUBLE_EQ(*r.Sample.BatteryVoltage, 12.5);
}

TEST_F(ProfileProviderTest, SignalFailures) {
  struct Case {
    std::string name;
    std::function<void(Car&, EcuProfile&)> fault;
    Support support;
    bool hard;     // the loop stopped: concurrent polling is withdrawn
    bool battery;  // a battery value is present
    std::vector<Key> measured;  // the signal reads after the identity
  };
  const std::vector<Key> all = {{DME, BatteryDID}, {DME, IgnitionDID}, {DME, EngineDID}};
  const core::Error deadline("read: deadline exceeded", &core::DeadlineExceeded);
  const std::vector<Case> cases = {
      {"battery marked unavailable",
       [](Car& c, EcuProfile&) { c.set(DME, BatteryDID, {0xFF}); },
       {"BMW_A", false, "UNAVAILABLE", "AVAILABLE", "AVAILABLE"}, false, false, all},
      {"battery read times out",
       [&](Car& c, EcuProfile&) { c.fail(DME, BatteryDID, deadline); },
       {"BMW_A", false, "TIMEOUT", "AVAILABLE", "TIMEOUT"}, true, false, {{DME, BatteryDID}}},
      {"battery of the wrong length",
       [](Car& c, EcuProfile&) { c.set(DME, BatteryDID, {0x7D, 0x00}); },
       {"BMW_A", false, "INVALID_RESPONSE", "AVAILABLE", "INVALID_RESPONSE"}, true, false, {{DME, BatteryDID}}},
      {"battery above 30 V",
       [](Car& c, EcuProfile& p) {
         p.Battery->Offset = 10;
         c.set(DME, BatteryDID, {0xFE});  // 35.4 V
       },
       {"BMW_A", false, "INVALID_RESPONSE", "AVAILABLE", "AVAILABLE"}, false, false, all},
      {"ignition without a state",
       [](Car& c, EcuProfile&) { c.set(DME, IgnitionDID, {0x02}); },
       {"BMW_A", false, "AVAILABLE", "UNAVAILABLE", "AVAILABLE"}, false, true, all},
      {"engine refused",
       [](Car& c, EcuProfile&) { c.fail(DME, EngineDID, ErrConnectionRefused()); },
       {"BMW_A", false, "AVAILABLE", "AVAILABLE", "CONNECTION_ERROR"}, true, true, all},
      {"engine speed between stopped and running",
       [](Car& c, EcuProfile&) { c.set(DME, EngineDID, {0x00, 0x04}); },
       {"BMW_A", false, "AVAILABLE", "AVAILABLE", "UNAVAILABLE"}, false, true, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    provider.Reset();
    EcuProfile p = builtIn("BMW_A", VinA);
    p.Concurrent = true;
    p.ConcurrentEvidence = "tolerates polling";
    c.fault(car, p);
    provider.profiles = {p};
    car.reads.clear();
    Reading r = read();
    ASSERT_TRUE(r.Err.ok());
    Support want = c.support;
    want.Concurrent = !c.hard;
    EXPECT_EQ(*r.Sample.Support, want);
    EXPECT_EQ(r.Sample.BatteryVoltage.has_value(), c.battery);
    const std::vector<Key> measured(car.reads.begin() + 2, car.reads.end());  // after two identity reads
    EXPECT_EQ(measured, c.measured);
  }
}

TEST_F(ProfileProviderTest, ATimeOutStopsTheDiscoveryPass) {
  EcuProfile other = builtIn("BMW_B", VinA);
  other.Tester = 0xF1;  // its own identification key: it would need a connection of its own
  provider.profiles = {builtIn("BMW_A", VinA), other};
  car.stallIdentity = true;
  auto ctx = root->childWithDeadline(50ms);
  Reading r = run(io, provider.Read(ctx, hsfzVehicle()));
  EXPECT_TRUE(r.Err.ok());
  EXPECT_EQ(car.opens, (std::vector<std::string>{"BMW_A"}));
  EXPECT_EQ(r.Sample.Support->Battery, "TIMEOUT");
  EXPECT_EQ(r.Sample.Support->Engine, "TIMEOUT");
  EXPECT_EQ(car.closes, 1);
}

}  // namespace
