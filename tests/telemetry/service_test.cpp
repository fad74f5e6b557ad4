// The telemetry service, its freshness rules and its safety manager, with a
// scripted provider and a clock the test sets. Read deadlines are real time
// (the scope's timer), shortened by the test's timings.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/json.h"
#include "core/scope.h"
#include "support/io.h"
#include "support/vehicle.h"
#include "telemetry/freshness.h"
#include "telemetry/safety.h"
#include "telemetry/service.h"

namespace {

using namespace telemetry;
namespace asio = boost::asio;

constexpr std::int64_t T0 = 1'700'000'000'000;  // a time in ms since 1970
constexpr std::string_view Profile = "BMW_STANDARD_OBD";

// A reading as the diagnostic providers give it: source BMW_DIAGNOSTICS and a
// support record with the profile.
Sample reading(std::optional<double> volts, std::string_view ignition, std::string_view engine = EngineUnknown,
               std::optional<double> rpm = std::nullopt, bool concurrent = false) {
  Sample s = Unknown();
  s.BatteryVoltage = volts;
  s.Ignition = ignition;
  s.EngineState = engine;
  s.RPM = rpm;
  s.Source = source::BmwDiagnostics;
  s.Support = availability(s);
  s.Support->ProfileID = Profile;
  s.Support->Concurrent = concurrent;
  return s;
}

// The ignition-only reading of the gateway's terminal-15 status.
Sample ignitionOnly(std::string_view ignition) {
  Sample s = Unknown();
  s.Ignition = ignition;
  s.Source = source::HsfzKL15;
  s.Support = availability(s);
  return s;
}

// The freshness rules with both clocks reading the same time (a wall clock
// that does not step), the default source HSFZ_KL15.
Tracked mergeAt(const Tracked& before, std::int64_t at, const Sample& sample, bool concurrencyBlocked = false) {
  return merge(before, ReadTime{at, at}, sample, source::HsfzKL15, concurrencyBlocked);
}

const Tracked polling{Empty(status::Polling), {}};

// ---------------------------------------------------------------------------
// Safety manager

TEST(SafetyManager, Sequences) {
  struct Step {
    std::int64_t now;
    bool busy;
    bool concurrent;
    std::uint64_t total;
    std::string_view want;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"three active ticks: busy, reduced, paused",
       {{1000, true, true, 1000, safety::Busy},
        {2000, true, true, 2000, safety::Reduced},
        {3000, true, true, 3000, safety::Paused}}},
      {"a first observation without traffic", {{1000, true, true, 0, safety::Normal}}},
      {"65535 bytes on a first active tick", {{1000, true, true, 65535, safety::Busy}}},
      {"65536 bytes on a first active tick", {{1000, true, true, 65536, safety::Reduced}}},
      {"262143 bytes on a first active tick", {{1000, true, true, 262143, safety::Reduced}}},
      {"262144 bytes on a first active tick, then quiet ticks",
       {{1000, true, true, 262144, safety::Paused},
        {2000, true, true, 262144, safety::Paused},
        {3000, true, true, 262144, safety::Paused},
        {4000, true, true, 262144, safety::Normal}}},
      {"a quiet tick keeps the state until 2 s have passed",
       {{1000, true, true, 70000, safety::Reduced},
        {2000, true, true, 70000, safety::Reduced},
        {3999, true, true, 70000, safety::Reduced},
        {4000, true, true, 70000, safety::Normal}}},
      {"a smaller total counts as no traffic",
       {{1000, true, true, 5000, safety::Busy},
        {2000, true, true, 100, safety::Busy},
        {4000, true, true, 50, safety::Normal},
        {5000, true, true, 150, safety::Busy}}},
      {"traffic after a quiet tick starts the count again",
       {{1000, true, true, 1000, safety::Busy},
        {2000, true, true, 1000, safety::Busy},
        {3000, true, true, 2000, safety::Busy},
        {4000, true, true, 3000, safety::Reduced}}},
      {"no streams: normal whatever the traffic",
       {{1000, false, false, 1 << 20, safety::Normal}, {2000, false, true, 1 << 21, safety::Normal}}},
      {"a profile that may not poll beside streams pauses at every busy tick",
       {{1000, true, false, 0, safety::Paused}, {2000, true, false, 0, safety::Paused}}},
      {"a pause for a non-concurrent profile keeps the count of active ticks",
       {{1000, true, true, 1000, safety::Busy},
        {2000, true, false, 2000, safety::Paused},
        {3000, true, true, 3000, safety::Reduced}}},
      {"leaving the streams resets the count",
       {{1000, true, true, 1000, safety::Busy},
        {2000, true, true, 2000, safety::Reduced},
        {3000, false, true, 3000, safety::Normal},
        {4000, true, true, 4000, safety::Busy}}},
  };
  for (const Case& c : cases) {
    TelemetrySafetyManager m;
    EXPECT_EQ(m.state(), "");
    for (const Step& s : c.steps) {
      EXPECT_EQ(m.Observe(s.now, s.busy, s.concurrent, s.total), s.want) << c.name << " at " << s.now;
    }
  }
}

// ---------------------------------------------------------------------------
// Freshness

// Battery and ignition read at T0, then readings with ignition only from the
// same provider: the battery stays until a reading more than 10 s later, and
// the snapshot is STALE from the first reading 3 s or more after it.
TEST(Freshness, BatteryKeptTenSecondsAndStaleFromThree) {
  struct Case {
    std::int64_t after;
    bool battery;
    std::string_view status;
  };
  const std::vector<Case> cases = {
      {1000, true, status::Live},    {2999, true, status::Live},   {3000, true, status::Stale},
      {10000, true, status::Stale},  {10001, false, status::Live},
  };
  for (const Case& c : cases) {
    Tracked t = mergeAt(polling, T0, reading(12.6, IgnitionOn));
    const Snapshot& s = t.snapshot;
    ASSERT_TRUE(s.Valid());
    // A reading in between keeps the ignition fresh; the battery is only carried.
    t = mergeAt(t, T0 + c.after / 2, reading(std::nullopt, IgnitionOn));
    t = mergeAt(t, T0 + c.after, reading(std::nullopt, IgnitionOn));
    SCOPED_TRACE(c.after);
    EXPECT_TRUE(s.Valid());
    EXPECT_EQ(s.Sample.BatteryVoltage.has_value(), c.battery);
    EXPECT_EQ(s.UpdatedAt->Battery.has_value(), c.battery);
    EXPECT_EQ(s.Support->Battery, c.battery ? reason::Available : reason::Unsupported);
    EXPECT_EQ(s.Status, c.status);
    EXPECT_EQ(s.MeasuredAt, T0 + c.after);
    EXPECT_EQ(s.Source, source::BmwDiagnostics);
  }
}

TEST(Freshness, CarriedValuesKeepTheirMetadata) {
  Sample first = reading(12.6, IgnitionOn, EngineRunning, 850);
  first.Sources.Battery = {std::string(origin::ObdPid42), T0};
  first.Sources.Engine = {std::string(origin::ObdPid0C), T0};
  const Snapshot s = mergeAt(mergeAt(polling, T0, first), T0 + 1000, reading(std::nullopt, IgnitionOff)).snapshot;
  EXPECT_EQ(s.Sample.BatteryVoltage, 12.6);
  EXPECT_EQ(s.Sample.RPM, 850);
  EXPECT_EQ(s.Sample.EngineState, EngineRunning);
  EXPECT_EQ(s.Sample.Ignition, IgnitionOff);
  EXPECT_EQ(s.Sample.Sources.Battery, first.Sources.Battery);
  EXPECT_EQ(s.Sample.Sources.Engine, first.Sources.Engine);
  EXPECT_EQ(s.UpdatedAt, (FieldTimes{T0, T0 + 1000, T0}));
  EXPECT_TRUE(s.Valid());
}

TEST(Freshness, IgnitionOnlyReadingKeepsTheDiagnosticSource) {
  struct Case {
    std::string name;
    std::int64_t after;
    std::string_view source;
    std::string_view profile;
  };
  const std::vector<Case> cases = {
      {"battery still kept", 5000, source::BmwDiagnostics, Profile},
      {"battery expired", 10001, source::HsfzKL15, ""},
  };
  for (const Case& c : cases) {
    const Snapshot s =
        mergeAt(mergeAt(polling, T0, reading(12.6, IgnitionOn)), T0 + c.after, ignitionOnly(IgnitionOff)).snapshot;
    EXPECT_TRUE(s.Valid()) << c.name;
    EXPECT_EQ(s.Source, c.source) << c.name;
    ASSERT_TRUE(s.Support) << c.name;
    EXPECT_EQ(s.Support->ProfileID, c.profile) << c.name;
    EXPECT_FALSE(s.Support->Concurrent) << c.name;
    EXPECT_EQ(s.Sample.Ignition, IgnitionOff) << c.name;
  }
}

TEST(Freshness, ConcurrencyBlockedClearsConcurrent) {
  const Sample concurrent = reading(12.6, IgnitionOn, EngineUnknown, std::nullopt, true);
  EXPECT_TRUE(mergeAt(polling, T0, concurrent).snapshot.Support->Concurrent);
  EXPECT_FALSE(mergeAt(polling, T0, concurrent, true).snapshot.Support->Concurrent);
}

// Everything expired: the snapshot keeps an "updatedAt" record of three nulls
// and loses its time and source; PAUSED stays PAUSED.
TEST(Freshness, ExpireEverything) {
  struct Case {
    std::string_view before;
    std::int64_t after;
    std::string_view status;
    bool known;
  };
  const std::vector<Case> cases = {
      {status::Live, 2999, status::Live, true},     {status::Live, 3000, status::Stale, true},
      {status::Paused, 3000, status::Paused, true}, {status::Live, 10001, status::Unavailable, false},
      {status::Stale, 10001, status::Unavailable, false}, {status::Paused, 10001, status::Paused, false},
  };
  for (const Case& c : cases) {
    Tracked t = mergeAt(polling, T0, reading(12.6, IgnitionOn, EngineRunning, 850));
    Snapshot& s = t.snapshot;
    s.Status = c.before;
    expire(t, T0 + c.after);
    SCOPED_TRACE(std::string(c.before) + " after " + std::to_string(c.after));
    EXPECT_EQ(s.Status, c.status);
    EXPECT_TRUE(s.Valid());
    ASSERT_TRUE(s.UpdatedAt);
    EXPECT_EQ(s.Sample.Known(), c.known);
    if (c.known) continue;
    EXPECT_EQ(s.MeasuredAt, std::nullopt);
    EXPECT_EQ(s.Source, std::nullopt);
    EXPECT_EQ(s.Sample.Sources, SignalSources{});
    EXPECT_EQ(s.Support, (Support{std::string(Profile), false, "UNAVAILABLE", "UNAVAILABLE", "UNAVAILABLE"}));
    const auto json = core::json::encode(s);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, R"({"updatedAt":{"battery":null,"ignition":null,"engine":null},)"
                     R"("batteryVoltage":null,"ignition":"UNKNOWN","engineState":"UNKNOWN","rpm":null,)"
                     R"("status":")" + std::string(c.status) +
                         R"(","measuredAt":null,"source":null,)"
                         R"("support":{"profileId":"BMW_STANDARD_OBD","concurrent":false,)"
                         R"("battery":"UNAVAILABLE","ignition":"UNAVAILABLE","engine":"UNAVAILABLE"}})");
  }
}

TEST(Freshness, ExpireLeavesSnapshotsWithoutTimesAlone) {
  for (std::string_view st : {status::Idle, status::Polling, status::Paused, status::Unavailable}) {
    Tracked t{Empty(st), {}};
    expire(t, T0);
    EXPECT_EQ(t.snapshot, Empty(st));
  }
}

// A reading that knows nothing after values older than 10 s: the empty
// snapshot, without "updatedAt", carrying the reading's support.
TEST(Freshness, MergeThatKeepsNothingIsEmpty) {
  Sample nothing = Unknown();
  nothing.Support = Support{std::string(Profile), false, "TIMEOUT", "TIMEOUT", "UNSUPPORTED"};
  const Tracked t = mergeAt(mergeAt(polling, T0, reading(12.6, IgnitionOn)), T0 + 10001, nothing);
  const Snapshot& s = t.snapshot;
  EXPECT_EQ(t.readAt, FieldTimes{});
  Snapshot want = Empty(status::Unavailable);
  want.Support = nothing.Support;
  EXPECT_EQ(s, want);
  EXPECT_TRUE(s.Valid());
  const auto json = core::json::encode(s);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("updatedAt"), std::string::npos) << *json;
}

// ---------------------------------------------------------------------------
// The service

// A provider that plays a script, one step per read.
class ScriptedProvider : public BMWTelemetryProvider {
 public:
  enum class Mode {
    Now,          // answers at once
    Gate,         // answers when the test opens the gate, ignoring its scope
    UntilScope,   // answers (with its reading) when its scope ends
    Never,        // waits an hour, ignoring its scope
  };
  struct Step {
    Reading answer{Unknown(), {}};
    Mode mode = Mode::Now;
  };

  std::deque<Step> script;  // an empty script answers with a reading that knows nothing
  core::Signal gate;
  int reads = 0;     // reads started
  int finished = 0;  // reads that returned
  int resets = 0;
  std::shared_ptr<core::Scope> lastScope;

  void add(const Sample& sample, Mode mode = Mode::Now, core::Status err = {}) {
    script.push_back(Step{Reading{sample, std::move(err)}, mode});
  }

  asio::awaitable<Reading> Read(std::shared_ptr<core::Scope> ctx, const enet::Identity&) override {
    ++reads;
    lastScope = ctx;
    Step step;
    if (!script.empty()) {
      step = script.front();
      script.pop_front();
    }
    switch (step.mode) {
      case Mode::Now:
        break;
      case Mode::Gate:
        (void)co_await gate.raised();
        break;
      case Mode::UntilScope:
        co_await ctx->done();
        break;
      case Mode::Never: {
        asio::steady_timer hour(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await hour.async_wait(asio::use_awaitable);
        break;
      }
    }
    ++finished;
    co_return step.answer;
  }

  void Reset() override { ++resets; }
};

using Mode = ScriptedProvider::Mode;

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    timings.ReadDeadlineMs = 100;
    timings.ReadGraceMs = 20;
    service = make(&provider);
  }

  void TearDown() override {
    if (service) run(service->Close());
  }

  std::unique_ptr<VehicleTelemetryService> make(BMWTelemetryProvider* p, std::string source = "HSFZ_KL15") {
    VehicleTelemetryService::Clocks clocks{[this] { return now + wallStep; }, [this] { return now; }};
    return VehicleTelemetryService::New(root, p, std::move(source), std::move(clocks), timings);
  }

  // Runs `op` on the io_context until it and its completion have finished
  // (the completion writes into this frame, so it must not run later).
  void run(asio::awaitable<void> op) {
    bool completed = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
      failure = e;
      completed = true;
    });
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return completed; }));
    if (failure) std::rethrow_exception(failure);
  }

  void setVehicle(const std::optional<enet::Identity>& v) { run(service->SetVehicle(v)); }
  void tick(bool busy = false) { run(service->Tick(now, busy)); }

  // The next finished read, or none within `limit`.
  std::optional<ReadResult> result(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::optional<ReadResult> got;
    (void)testsupport::runUntil(
        io,
        [&] {
          if (!got) got = service->Ready().tryReceive();
          return got.has_value();
        },
        limit);
    return got;
  }

  // A tick that starts a read, and the read's result applied.
  void poll(bool busy = false) {
    const int before = provider.reads;
    tick(busy);
    ASSERT_EQ(provider.reads, before + 1) << "no read started at " << now - T0;
    auto r = result();
    ASSERT_TRUE(r);
    run(service->Apply(*r));
  }

  // A new service at T0 on both clocks, polling the vehicle, with `first`
  // read and applied.
  void restartWithReading(const Sample& first) {
    now = T0;
    wallStep = 0;
    service = make(&provider);
    setVehicle(vehicle);
    provider.add(first);
    poll();
  }

  // Nothing more arrives from reads (the gate-free ones finish at once).
  bool quiet() {
    io.restart();
    io.poll();
    return !service->Ready().tryReceive().has_value();
  }

  asio::io_context io;
  std::shared_ptr<core::Scope> root = core::Scope::root(io.get_executor());
  std::int64_t now = T0;      // the steady clock, which the test moves and hands to Tick
  std::int64_t wallStep = 0;  // how far the wall clock has been set away from it
  TelemetryTimings timings;
  ScriptedProvider provider;
  std::unique_ptr<VehicleTelemetryService> service;
  const enet::Identity vehicle = testsupport::labVehicle();
};

TEST_F(ServiceTest, StartsIdleAndPollsAfterSetVehicle) {
  EXPECT_EQ(service->Snapshot().Status, status::Idle);
  setVehicle(vehicle);
  EXPECT_EQ(service->Snapshot().Status, status::Polling);
  provider.add(reading(12.6, IgnitionOn));
  poll();
  now += 250;
  const Snapshot s = service->Snapshot();
  EXPECT_EQ(s.Status, status::Live);
  EXPECT_EQ(s.Timestamp, now);
  EXPECT_EQ(s.Safety, safety::Normal);
  EXPECT_EQ(s.MeasuredAt, T0);
  EXPECT_EQ(s.Sample.BatteryVoltage, 12.6);
  EXPECT_TRUE(s.Valid());
}

TEST_F(ServiceTest, SameVehicleChangesNothing) {
  setVehicle(vehicle);
  provider.add(reading(12.6, IgnitionOn));
  poll();
  service->ObserveTraffic(500);
  const Snapshot before = service->Snapshot();
  ASSERT_EQ(provider.resets, 1);

  setVehicle(vehicle);
  EXPECT_EQ(service->Snapshot(), before);
  EXPECT_EQ(provider.resets, 1);

  // Another vehicle starts over: values, safety and the provider's knowledge.
  enet::Identity other = vehicle;
  other.VIN = "WBA00000000000002";
  setVehicle(other);
  EXPECT_EQ(service->Snapshot().Status, status::Polling);
  EXPECT_EQ(service->Snapshot().Safety, "");
  EXPECT_EQ(provider.resets, 2);

  // None, or an invalid identity, stops polling.
  enet::Identity invalid = vehicle;
  invalid.VIN = "not a VIN";
  setVehicle(invalid);
  EXPECT_EQ(service->Snapshot().Status, status::Idle);
  tick();
  EXPECT_EQ(provider.reads, 1);
}

TEST_F(ServiceTest, WithoutVehicleTickOnlyAges) {
  for (int i = 0; i < 3; ++i) {
    tick(i == 1);
    now += 1000;
  }
  EXPECT_EQ(provider.reads, 0);
  EXPECT_EQ(service->Snapshot().Status, status::Idle);
  EXPECT_EQ(service->Snapshot().Safety, "");
}

TEST_F(ServiceTest, ReadsAboutOncePerSecond) {
  setVehicle(vehicle);
  // Ticks every 500 ms: a read at every other tick.
  std::vector<int> started;
  for (int i = 0; i < 8; ++i) {
    const int before = provider.reads;
    tick();
    if (provider.reads > before) {
      started.push_back(static_cast<int>(now - T0));
      auto r = result();
      ASSERT_TRUE(r);
      run(service->Apply(*r));
    }
    now += 500;
  }
  EXPECT_EQ(started, (std::vector<int>{0, 1000, 2000, 3000}));
}

TEST_F(ServiceTest, NoSecondReadWhileOneRuns) {
  provider.add(reading(12.6, IgnitionOn), Mode::Gate);
  timings.ReadDeadlineMs = 60'000;
  service = make(&provider);
  setVehicle(vehicle);
  tick();
  for (int i = 0; i < 3; ++i) {
    now += 1000;
    tick();
  }
  EXPECT_EQ(provider.reads, 1);
  provider.gate.tryRaise();
  auto r = result();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Err.ok());
  run(service->Apply(*r));
  EXPECT_EQ(service->Snapshot().Status, status::Live);
  now += 1000;
  tick();
  EXPECT_EQ(provider.reads, 2);
}

// A result that was waiting, taken, or still being read when polling paused
// never reaches the snapshot.
TEST_F(ServiceTest, ResultAfterPauseIsNeverApplied) {
  enum class When { Queued, Taken, Running };
  for (When when : {When::Queued, When::Taken, When::Running}) {
    SCOPED_TRACE(static_cast<int>(when));
    service = make(&provider);
    setVehicle(vehicle);
    provider.add(reading(12.6, IgnitionOn), when == When::Running ? Mode::Gate : Mode::Now);
    tick();
    std::optional<ReadResult> taken;
    if (when == When::Queued) {
      ASSERT_TRUE(testsupport::runUntil(io, [&] { return provider.finished > 0; }));
    }
    if (when == When::Taken) {
      taken = result();
      ASSERT_TRUE(taken);
    }
    run(service->Pause(now));
    EXPECT_EQ(service->Snapshot().Status, status::Paused);
    provider.gate.tryRaise();
    EXPECT_TRUE(quiet());
    // Polling resumes with a new read; the old result still does not count.
    now += 2000;
    tick();
    now += 2000;
    tick();
    ASSERT_EQ(provider.reads, 2);
    if (taken) run(service->Apply(*taken));
    EXPECT_EQ(service->Snapshot().Status, status::Paused);
    EXPECT_FALSE(service->Snapshot().Sample.Known());
    provider.gate.tryTake();
    provider.finished = 0;
    provider.reads = 0;
  }
}

// Reads that fail: the values of the earlier read stay (STALE), and the
// failed read's AVAILABLE statuses turn into the failure's reason.
TEST_F(ServiceTest, FailedReadsKeepValuesAsStale) {
  Sample invalid = reading(12.0, IgnitionOn, EngineRunning, 0);  // running at 0 rpm
  ASSERT_FALSE(invalid.Valid());
  struct Case {
    std::string name;
    Sample sample;
    Mode mode;
    core::Status err;
    std::string_view engine;  // the engine was not known before the failure
  };
  const Sample all = reading(12.0, IgnitionOn, EngineRunning, 900);
  const std::vector<Case> cases = {
      {"invalid sample", invalid, Mode::Now, {}, reason::InvalidResponse},
      {"connection refused", all, Mode::Now, ErrConnectionRefused(), reason::ConnectionError},
      {"measurement unavailable", all, Mode::Now, ErrMeasurementUnavailable(), reason::Unavailable},
      {"invalid response", all, Mode::Now, ErrInvalidResponse(), reason::InvalidResponse},
      {"past the read deadline", all, Mode::UntilScope, {}, reason::Timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now = T0;
    service = make(&provider);
    setVehicle(vehicle);
    provider.add(reading(12.6, IgnitionOn));
    poll();
    provider.add(c.sample, c.mode, c.err);
    now += 1000;
    poll();
    const Snapshot s = service->Snapshot();
    EXPECT_TRUE(s.Valid());
    EXPECT_EQ(s.Status, status::Stale);
    EXPECT_EQ(s.Sample.BatteryVoltage, 12.6);
    EXPECT_EQ(s.Sample.Ignition, IgnitionOn);
    EXPECT_EQ(s.Sample.EngineState, EngineUnknown);
    EXPECT_EQ(s.Sample.RPM, std::nullopt);
    ASSERT_TRUE(s.Support);
    EXPECT_EQ(s.Support->Battery, reason::Available);
    EXPECT_EQ(s.Support->Engine, c.engine);
    EXPECT_EQ(s.UpdatedAt, (FieldTimes{T0, T0, std::nullopt}));
  }
}

// Failures go on: values are kept up to 10 s, then nothing is known and the
// snapshot is UNAVAILABLE with the failure's statuses.
TEST_F(ServiceTest, TimeoutsUntilNothingIsKept) {
  setVehicle(vehicle);
  provider.add(reading(12.6, IgnitionOn));
  poll();
  const Sample all = reading(12.0, IgnitionOn, EngineRunning, 900);
  for (std::int64_t after : {1000, 5000, 9000, 10001}) {
    now = T0 + after;
    provider.add(all, Mode::UntilScope);
    poll();
    const Snapshot s = service->Snapshot();
    SCOPED_TRACE(after);
    EXPECT_TRUE(s.Valid());
    if (after <= 9000) {
      EXPECT_EQ(s.Status, status::Stale);
      EXPECT_EQ(s.Sample.BatteryVoltage, 12.6);
    } else {
      EXPECT_EQ(s.Status, status::Unavailable);
      EXPECT_EQ(s.Support, (Support{std::string(Profile), false, "TIMEOUT", "TIMEOUT", "TIMEOUT"}));
    }
  }
}

// A provider that ignores its scope and never answers: the read is cut off
// (an error with no values), and stopping does not wait for it.
TEST_F(ServiceTest, ProviderThatNeverAnswers) {
  setVehicle(vehicle);
  provider.add(reading(12.6, IgnitionOn));
  poll();
  now += 1000;
  provider.add(Unknown(), Mode::Never);
  tick();
  auto r = result();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Err.error().is(core::DeadlineExceeded));
  run(service->Apply(*r));
  EXPECT_EQ(service->Snapshot().Status, status::Stale);

  // With a deadline far away, Close (and Pause) end the read at once.
  timings.ReadDeadlineMs = 3'600'000;
  for (bool close : {true, false}) {
    service = make(&provider);
    setVehicle(vehicle);
    provider.add(Unknown(), Mode::Never);
    tick();
    ASSERT_TRUE(provider.lastScope && !provider.lastScope->ended());
    const auto started = std::chrono::steady_clock::now();
    run(close ? service->Close() : service->Pause(now));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(provider.lastScope->ended());
    EXPECT_TRUE(quiet());
    EXPECT_EQ(service->Snapshot().Status, close ? status::Idle : status::Paused);
  }
}

TEST_F(ServiceTest, CancelledConnectionStopsReads) {
  setVehicle(vehicle);
  root->cancel();
  tick();
  EXPECT_EQ(provider.reads, 0);
}

TEST_F(ServiceTest, UnavailableWithoutProviderOrWithAnInvalidSource) {
  struct Case {
    std::string name;
    bool provider;
    std::string source;
  };
  const std::vector<Case> cases = {{"no provider", false, "HSFZ_KL15"}, {"invalid source", true, "KL15"}};
  for (const Case& c : cases) {
    service = make(c.provider ? &provider : nullptr, c.source);
    setVehicle(vehicle);
    tick();
    EXPECT_EQ(service->Snapshot().Status, status::Unavailable) << c.name;
    EXPECT_EQ(provider.reads, 0) << c.name;
  }
}

// A profile that may not poll beside diagnostics: a stream pauses polling at
// once and at every busy tick; polling resumes 2 s after the streams end.
TEST_F(ServiceTest, DiagnosticsPauseANonConcurrentProfile) {
  setVehicle(vehicle);
  provider.add(reading(12.6, IgnitionOn));
  poll();
  EXPECT_FALSE(service->CanConcurrent());
  run(service->BeforeDiagnostics(now));
  EXPECT_EQ(service->Snapshot().Status, status::Paused);
  EXPECT_EQ(service->Snapshot().Sample.BatteryVoltage, 12.6);  // a pause keeps the values
  for (int i = 0; i < 3; ++i) {
    now += 1000;
    service->ObserveTraffic(1000 * (i + 1));
    tick(true);
    EXPECT_EQ(service->Snapshot().Safety, safety::Paused);
  }
  EXPECT_EQ(provider.reads, 1);
  now += 1000;  // the streams have ended
  tick(false);
  now += 1000;
  tick(false);
  EXPECT_EQ(provider.reads, 1);
  now += 1000;
  tick(false);
  EXPECT_EQ(provider.reads, 2);
}

// A concurrent profile keeps polling beside light traffic, every 5 s.
TEST_F(ServiceTest, DiagnosticsKeepPollingAConcurrentProfile) {
  setVehicle(vehicle);
  provider.add(reading(12.6, IgnitionOn, EngineUnknown, std::nullopt, true));
  poll();
  ASSERT_TRUE(service->CanConcurrent());
  run(service->BeforeDiagnostics(now));
  EXPECT_EQ(service->Snapshot().Status, status::Live);

  // One light tick: BUSY, a read, then the next no sooner than 5 s later.
  now += 1000;
  service->ObserveTraffic(1000);
  provider.add(reading(12.7, IgnitionOn, EngineUnknown, std::nullopt, true));
  poll(true);
  EXPECT_EQ(service->Snapshot().Safety, safety::Busy);
  EXPECT_EQ(service->Snapshot().Sample.BatteryVoltage, 12.7);
  for (int i = 1; i < 5; ++i) {
    now += 1000;
    tick(true);  // quiet: no traffic since
  }
  EXPECT_EQ(provider.reads, 2);
  now += 1000;
  provider.add(reading(12.8, IgnitionOn, EngineUnknown, std::nullopt, true));
  poll(true);
  EXPECT_EQ(service->Snapshot().Sample.BatteryVoltage, 12.8);
}

// The first unsafe read while streams run blocks concurrent polling for this
// vehicle: polling pauses and the support says not concurrent.
TEST_F(ServiceTest, UnsafeResultWhileBusyBlocksConcurrency) {
  struct Case {
    std::string name;
    Sample sample;
    core::Status err;
  };
  Sample notConcurrent = reading(12.7, IgnitionOn);
  Sample timedOutSignal = reading(12.7, IgnitionOn, EngineUnknown, std::nullopt, true);
  timedOutSignal.Support->Engine = reason::Timeout;
  const std::vector<Case> cases = {
      {"not concurrent", notConcurrent, {}},
      {"a signal timed out", timedOutSignal, {}},
      {"an error", reading(12.7, IgnitionOn, EngineUnknown, std::nullopt, true), ErrConnectionRefused()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now = T0;
    service = make(&provider);
    setVehicle(vehicle);
    provider.add(reading(12.6, IgnitionOn, EngineUnknown, std::nullopt, true));
    poll();
    run(service->BeforeDiagnostics(now));
    now += 1000;
    service->ObserveTraffic(1000);
    provider.add(c.sample, Mode::Now, c.err);
    poll(true);
    Snapshot s = service->Snapshot();
    EXPECT_EQ(s.Status, status::Paused);
    EXPECT_EQ(s.Sample.BatteryVoltage, 12.6);  // the unsafe result is dropped
    ASSERT_TRUE(s.Support);
    EXPECT_FALSE(s.Support->Concurrent);
    EXPECT_FALSE(service->CanConcurrent());
    EXPECT_TRUE(s.Valid());

    // Once the streams have ended, a concurrent answer no longer unblocks it.
    now += 3000;
    tick(false);
    now += 2000;
    provider.add(reading(12.9, IgnitionOn, EngineUnknown, std::nullopt, true));
    poll(false);
    EXPECT_EQ(service->Snapshot().Sample.BatteryVoltage, 12.9);
    EXPECT_FALSE(service->CanConcurrent());
    EXPECT_FALSE(service->Snapshot().Support->Concurrent);
  }
}

// The wall clock is set back or forward (a time correction) after the first
// reading: reads go on once a second, the battery that is no longer read
// turns STALE and is dropped by its age on the steady clock, and no snapshot
// is dated before its own measurement (which the HOST would refuse).
TEST_F(ServiceTest, AWallClockStepChangesNoScheduleOrAge) {
  constexpr std::int64_t hour = 3'600'000;
  for (std::int64_t step : {-hour, std::int64_t{-1500}, hour}) {
    SCOPED_TRACE(step);
    restartWithReading(reading(12.6, IgnitionOn));
    wallStep = step;
    for (std::int64_t after = 1000; after <= 12000 && !HasFatalFailure(); after += 1000) {
      SCOPED_TRACE(after);
      now = T0 + after;
      provider.add(ignitionOnly(IgnitionOn));
      poll();
      const Snapshot s = service->Snapshot();
      EXPECT_TRUE(s.Valid());
      ASSERT_TRUE(s.MeasuredAt && s.UpdatedAt);
      EXPECT_GE(s.Timestamp, *s.MeasuredAt);
      EXPECT_GE(s.Timestamp, now + step);
      EXPECT_EQ(s.UpdatedAt->Ignition, now + step);
      EXPECT_EQ(s.Sample.BatteryVoltage.has_value(), after <= 10000);
      EXPECT_EQ(s.Status, after >= 3000 && after <= 10000 ? status::Stale : status::Live);
    }
  }
}

// Without reads (polling paused for a stream), kept values still expire by
// their age on the steady clock, whichever way the wall clock was set.
TEST_F(ServiceTest, PausedValuesExpireByTheSteadyClock) {
  constexpr std::int64_t hour = 3'600'000;
  for (std::int64_t step : {-hour, hour}) {
    SCOPED_TRACE(step);
    restartWithReading(reading(12.6, IgnitionOn));
    run(service->BeforeDiagnostics(now));
    wallStep = step;
    for (std::int64_t after : {1000, 10000, 10001}) {
      now = T0 + after;
      tick(true);
      const Snapshot s = service->Snapshot();
      EXPECT_TRUE(s.Valid()) << after;
      EXPECT_EQ(s.Status, status::Paused) << after;
      EXPECT_EQ(s.Sample.BatteryVoltage.has_value(), after <= 10000) << after;
    }
    EXPECT_EQ(provider.reads, 1);
    provider.reads = 0;
  }
}

}  // namespace
