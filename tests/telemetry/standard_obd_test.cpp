// The standard OBD-II provider with scripted ECUs behind a fake opener, a
// fake ignition source and a fake clock: candidates, capability discovery and
// its resumption, the values and their statuses, the engine debounce, the
// vehicle change and the log lines with their rate limit.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/scope.h"
#include "fake_gateway.h"
#include "support/io.h"
#include "support/vehicle.h"
#include "telemetry/standard_obd.h"

namespace telemetry {
// GoogleTest finds this printer by argument-dependent lookup, so it has to be declared in the
// type's own namespace and before the first comparison of a Support; otherwise a failing EXPECT_EQ
// prints raw bytes instead of the fields.
void PrintTo(const Support& s, std::ostream* os);  // provider_test.cpp
}  // namespace telemetry

namespace {

using namespace telemetry;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using telemetrytest::hx;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  return testsupport::runAwaitable(io, std::move(op));
}

// The width is a minimum, not a limit: 0x12 at width 2 gives "12", while 0x112 at width 2 still
// gives "112". The 16-byte buffer holds any 32-bit value at the widths used here, 2 and 4.
std::string hex(unsigned v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", width, v);
  return buf;
}

// One scripted ECU: the answer per PID (a missing PID is answered "not
// available"), and how opening it goes.
struct FakeEcu {
  // A value may also be an error, which scripts a read that fails in a particular way rather than
  // one that is merely not available.
  std::map<std::uint8_t, core::Result<Bytes>> answers;
  // Stays in force for each open until a test clears it, unlike stallOpens, which counts down. A
  // pending stall is handled first, so this error shows only once no stalls are left.
  std::optional<core::Error> openError;
  int stallOpens = 0;  // the next n opens wait until their context ends
};

// The car behind the fake opener, and what the provider did to it:
// "open 12", "read 12 00", "close 12".
struct FakeCar {
  // Keyed by diagnostic address. An address without an entry refuses the connection, so an empty
  // map is a car in which nothing can be opened.
  std::map<std::uint16_t, FakeEcu> ecus;
  std::vector<std::string> events;
  // Goes up when a connection is constructed and down exactly once per connection, by Close or
  // else by the destructor. The fixture expects 0 after each of its reads.
  int openConnections = 0;
  std::function<void()> onStall;  // runs when an open starts to stall
};

// Keeps a reference to the car, so the car must outlive the connection. Tests may replace the
// car's contents only between reads, when no connection is left.
class FakeConnection final : public ObdConnection {
 public:
  FakeConnection(FakeCar& car, DiagnosticTarget target) : car_(car), target_(std::move(target)) {
    ++car_.openConnections;
  }
  // Balances the counter for a connection dropped without Close, but records no event. A missing
  // "close" therefore shows only in tests that compare the event list.
  ~FakeConnection() override {
    if (!closed_) --car_.openConnections;
  }
  asio::awaitable<core::Status> Close() override {
    // A second Close changes nothing: the counter must not drop twice and the event list must show
    // one "close" per connection.
    if (!closed_) {
      closed_ = true;
      --car_.openConnections;
      car_.events.push_back("close " + hex(target_.DiagnosticAddress, 2));
    }
    co_return core::Status();
  }
  asio::awaitable<core::Result<Bytes>> ReadMode01Pid(const DiagnosticTarget& target, std::uint8_t pid) override {
    // Recorded before the checks below, so a read that gets refused still appears in the event
    // list.
    car_.events.push_back("read " + hex(target.DiagnosticAddress, 2) + " " + hex(pid, 2));
    // A connection serves only the target it was opened for. Reading a PID of 0x13 over the
    // connection to 0x12 fails here instead of quietly returning the other ECU's answer.
    if (closed_ || !(target == target_)) co_return ErrConnectionRefused();
    const FakeEcu& ecu = car_.ecus.at(target.DiagnosticAddress);
    auto it = ecu.answers.find(pid);
    if (it == ecu.answers.end()) co_return ErrMeasurementUnavailable();
    co_return it->second;
  }

 private:
  FakeCar& car_;
  DiagnosticTarget target_;
  bool closed_ = false;
};

// An asio awaitable starts suspended, so the target, held by reference, has to stay alive until
// the open has finished. The scope is taken by value, which lets the coroutine share its ownership
// across the wait.
asio::awaitable<core::Result<std::unique_ptr<ObdConnection>>> fakeOpen(FakeCar* car, std::shared_ptr<core::Scope> ctx,
                                                                       const DiagnosticTarget& target) {
  car->events.push_back("open " + hex(target.DiagnosticAddress, 2));
  auto it = car->ecus.find(target.DiagnosticAddress);
  if (it == car->ecus.end()) co_return ErrConnectionRefused();
  FakeEcu& ecu = it->second;
  if (ecu.stallOpens > 0) {
    // Counted down before the wait, so the retry after an interrupted open finds one stall fewer
    // and can go through.
    --ecu.stallOpens;
    // Runs before the wait on the scope, which lets a test cancel that scope at the moment the
    // open is known to be in progress.
    if (car->onStall) car->onStall();
    co_await ctx->done();
    co_return ctx->err().error();
  }
  if (ecu.openError) co_return *ecu.openError;
  // Converted to the base pointer explicitly, which leaves just the one step into the Result for
  // the return.
  co_return std::unique_ptr<ObdConnection>(std::make_unique<FakeConnection>(*car, target));
}

// A DME that supports 0x0C and 0x42 (the 0x00 bitmap chains to 0x20, which
// chains to 0x40) and answers them.
FakeEcu fullDme(Bytes rpm = hx("0C 80"), Bytes voltage = hx("30 39")) {
  FakeEcu e;
  // The lowest bit of the last byte, 0x13, announces PID 0x20 and so the next bitmap. In the 0x20
  // bitmap only that bit is set, leading on to 0x40, and the 0x40 bitmap has just the bit for
  // 0x42, which ends the chain.
  e.answers.emplace(0x00, hx("BE 1F A8 13"));
  e.answers.emplace(0x20, hx("00 00 00 01"));
  e.answers.emplace(0x40, hx("40 00 00 00"));
  e.answers.emplace(PidEngineRpm, std::move(rpm));
  e.answers.emplace(PidControlModuleVoltage, std::move(voltage));
  return e;
}

class StandardObd : public ::testing::Test {
 protected:
  StandardObd() {
    // This lambda is no coroutine itself: it hands the car's address to fakeOpen as a parameter,
    // so the suspended open does not depend on the lambda's captures.
    provider.open = [this](std::shared_ptr<core::Scope> ctx, const enet::Identity&, const DiagnosticTarget& target) {
      return fakeOpen(&car, std::move(ctx), target);
    };
    // The provider sees time only as the tests move it, in milliseconds. It stands still during a
    // read, although scope deadlines still run on real time.
    provider.now = [this] { return clock; };
    provider.Logf = [this](std::string_view line) { logs.emplace_back(line); };
  }

  // Reads under the root scope, which has no deadline of its own, and checks after each read that
  // the provider gave back its connections. Tests that need a limited or cancelled scope call
  // provider.Read directly and go without that check.
  Reading read(const enet::Identity& vehicle = testsupport::labVehicle()) {
    Reading r = run(io, provider.Read(root, vehicle));
    EXPECT_EQ(car.openConnections, 0) << "a connection was left open";
    return r;
  }

  // Reads `n` times, 1 s apart.
  Reading readTimes(int n, const enet::Identity& vehicle = testsupport::labVehicle()) {
    Reading r;
    for (int i = 0; i < n; ++i) {
      // Moved before the read, so even the first of the n reads comes 1 s after whatever happened
      // before. Only the last reading is returned.
      clock += 1000;
      r = read(vehicle);
    }
    return r;
  }

  int countLogs(std::string_view prefix) const {
    int n = 0;
    // Searching backwards from position 0 can match only at the start, which makes this a plain
    // prefix test.
    for (const auto& l : logs) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  // The order of these members matters. The root scope needs the io_context's executor, and the
  // provider comes last so that it is destroyed first, while the car, clock and logs its callbacks
  // use still exist.
  asio::io_context io;
  std::shared_ptr<core::Scope> root = core::Scope::root(io.get_executor());
  FakeCar car;
  std::int64_t clock = 1'000'000;
  std::vector<std::string> logs;
  StandardObdProvider provider;
};

// ---------------------------------------------------------------------------
// Candidates

TEST(StandardObdCandidates, DefaultsPerProtocol) {
  const auto hsfz = defaultObdCandidates(testsupport::labVehicle("HSFZ"));
  EXPECT_EQ(hsfz, (std::vector<DiagnosticTarget>{{0x12, "DME/DDE candidate", "HSFZ", 0xF4},
                                                 {0x13, "DME/DDE secondary candidate", "HSFZ", 0xF4}}));
  const auto doip = defaultObdCandidates(testsupport::labVehicle("DOIP"));
  EXPECT_EQ(doip, (std::vector<DiagnosticTarget>{{0x12, "DME/DDE candidate", "DOIP", 0x0EF3},
                                                 {0x13, "DME/DDE secondary candidate", "DOIP", 0x0EF3}}));
  EXPECT_TRUE(defaultObdCandidates(testsupport::labVehicle("KLINE")).empty());
}

TEST(StandardObdCandidates, ValidTargets) {
  struct Case {
    DiagnosticTarget target;
    std::string protocol;
    bool valid;
  };
  // The last row shows that agreeing with the vehicle's protocol is not enough: the protocol
  // itself must be one the provider can address. The two rows with 0x112 differ in protocol, since
  // that address needs more than the one byte HSFZ has.
  const std::vector<Case> cases = {
      {{0x12, "DME", "HSFZ", 0xF4}, "HSFZ", true},
      {{0x12, "dde 2", "HSFZ", 0xF4}, "HSFZ", true},  // the name is compared in upper case
      {{0x12, "EGS", "HSFZ", 0xF4}, "HSFZ", false},
      {{0x12, "DM", "HSFZ", 0xF4}, "HSFZ", false},
      {{0x12, "DME", "HSFZ", 0x12}, "HSFZ", false},    // tester == ECU
      {{0x00, "DME", "HSFZ", 0xF4}, "HSFZ", false},
      {{0x12, "DME", "HSFZ", 0x00}, "HSFZ", false},
      {{0x112, "DME", "HSFZ", 0xF4}, "HSFZ", false},   // HSFZ carries one byte per address
      {{0x12, "DME", "HSFZ", 0x0EF3}, "HSFZ", false},
      {{0x112, "DME", "DOIP", 0x0EF3}, "DOIP", true},
      {{0x12, "DME", "DOIP", 0xF4}, "HSFZ", false},    // another protocol than the vehicle's
      {{0x12, "DME", "KLINE", 0xF4}, "KLINE", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validObdTarget(c.target, c.protocol), c.valid) << c.target.ECUName << " 0x" << hex(c.target.DiagnosticAddress, 4)
                                                             << " tester 0x" << hex(c.target.TesterAddress, 4);
  }
}

TEST_F(StandardObd, TopologyIsFilteredAndCappedAtEight) {
  provider.Topology = [](const enet::Identity&) {
    std::vector<DiagnosticTarget> list = {
        {0x20, "EGS", "HSFZ", 0xF4},   // not a powertrain ECU
        {0x21, "DME", "HSFZ", 0x21},   // tester == ECU
        {0x22, "DME", "DOIP", 0xF4},   // another protocol
    };
    // Ten usable addresses, 0x30 to 0x39, two more than the provider keeps.
    for (std::uint16_t a = 0x30; a < 0x3A; ++a) list.push_back({a, "DME " + hex(a, 2), "HSFZ", 0xF4});
    // Position 4 is right behind the first 0x30, so the duplicate falls within the first eight
    // usable entries.
    list.insert(list.begin() + 4, {0x30, "DDE again", "HSFZ", 0xF4});  // an address already kept
    return list;
  };
  (void)read();
  std::vector<std::uint16_t> kept;
  for (const auto& c : provider.candidates()) kept.push_back(c.DiagnosticAddress);
  // The limit applies after filtering. If the three rejected entries or the duplicate used up
  // places, the list would end before 0x37.
  EXPECT_EQ(kept, (std::vector<std::uint16_t>{0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37}));
  EXPECT_EQ(car.events.size(), 8u);  // each kept candidate opened once; none answers
}

// ---------------------------------------------------------------------------
// Support bitmaps

TEST(StandardObdSupport, DecodeSupportedPIDs) {
  // Bits count from the highest one down, starting at base + 1. 0xBE is 1011 1110 and gives 0x01
  // and 0x03 to 0x07; 0x1F gives 0x0C to 0x10; 0xA8 gives 0x11, 0x13 and 0x15; 0x13 gives 0x1C,
  // 0x1F and 0x20.
  auto pids = DecodeSupportedPIDs(0x00, hx("BE 1F A8 13"));
  ASSERT_TRUE(pids.ok());
  EXPECT_EQ(*pids, (std::set<std::uint8_t>{0x01, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11,
                                           0x13, 0x15, 0x1C, 0x1F, 0x20}));
  auto last = DecodeSupportedPIDs(0x40, hx("40 00 00 01"));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, (std::set<std::uint8_t>{0x42, 0x60}));
  auto none = DecodeSupportedPIDs(0x20, hx("00 00 00 00"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Two wrong lengths, then two wrong bases: 0x10 is not the start of a 32-PID block, and 0x60
  // lies beyond the last bitmap the decoder accepts, even though the 0x40 bitmap may name it as
  // supported.
  for (auto [base, data] : std::vector<std::pair<std::uint8_t, Bytes>>{
           {0x00, hx("BE 1F A8")}, {0x00, hx("BE 1F A8 13 00")}, {0x10, hx("BE 1F A8 13")}, {0x60, hx("BE 1F A8 13")}}) {
    auto bad = DecodeSupportedPIDs(base, data);
    ASSERT_FALSE(bad.ok()) << hex(base, 2);
    EXPECT_TRUE(bad.error().is(InvalidResponse));
  }
}

TEST_F(StandardObd, DiscoveryFollowsTheChainAndStopsOnceBothSignalsHaveATarget) {
  car.ecus[0x12] = fullDme();
  car.ecus[0x13] = fullDme();
  (void)read();
  // The whole chain runs over one connection, and 0x13 is never opened although it would answer,
  // because 0x12 already supplies both signals. No value PID is read during discovery.
  EXPECT_EQ(car.events, (std::vector<std::string>{"open 12", "read 12 00", "read 12 20", "read 12 40", "close 12"}));
  EXPECT_TRUE(provider.initialised());
  EXPECT_TRUE(provider.SupportsPid(0x0C));
  // The PIDs that announce the next bitmap are recorded like any other supported PID.
  EXPECT_TRUE(provider.SupportsPid(0x20));
  EXPECT_TRUE(provider.SupportsPid(0x42));
  EXPECT_FALSE(provider.SupportsPid(0x02));
}

TEST_F(StandardObd, ABitmapWithoutTheChainBitEndsThatCandidate) {
  FakeEcu engineOnly;
  // The last byte 0x12 is 0001 0010: its lowest bit is clear, so PID 0x20 is not announced.
  // Without 0x42, discovery goes on to the next candidate.
  engineOnly.answers.emplace(0x00, hx("BE 1F A8 12"));  // 0x0C, no 0x20
  engineOnly.answers.emplace(0x20, hx("00 00 00 01"));  // never asked
  engineOnly.answers.emplace(PidEngineRpm, hx("0C 80"));
  car.ecus[0x12] = engineOnly;
  // This ECU reports 0x0C too, with a different engine speed, but the target found first, 0x12,
  // must stay in place for that PID.
  car.ecus[0x13] = fullDme(hx("00 00"), hx("30 39"));
  (void)read();
  EXPECT_EQ(car.events, (std::vector<std::string>{"open 12", "read 12 00", "close 12", "open 13", "read 13 00",
                                                  "read 13 20", "read 13 40", "close 13"}));
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "OBD-II capability discovery (HSFZ)",
                      "Mode 01 PID 0x0C: SUPPORTED; powertrain ECU: DME/DDE candidate 0x0012",
                      "Mode 01 PID 0x42: SUPPORTED; powertrain ECU: DME/DDE secondary candidate 0x0013",
                      "Standard telemetry: UNAVAILABLE; Battery=UNAVAILABLE; Engine=UNAVAILABLE",
                  }));

  // Each PID is read from the first candidate that reported it: one target
  // at a time within the batch.
  car.events.clear();
  Reading r = readTimes(1);
  EXPECT_EQ(car.events, (std::vector<std::string>{"open 12", "read 12 0C", "close 12", "open 13", "read 13 42",
                                                  "close 13"}));
  EXPECT_EQ(r.Sample.BatteryVoltage, 12.345);
}

TEST_F(StandardObd, FailingCandidatesLeaveTheirReason) {
  struct Case {
    std::string name;
    std::function<void(FakeCar&)> script;
    std::string status;  // Support.Battery and .Engine after discovery
    std::vector<std::string> logs;
  };
  // A failed candidate outweighs one that answers but supports nothing, as the garbled bitmap
  // shows. Where both fail, the status is that of the last one: a TIMEOUT followed by a refusal
  // ends as CONNECTION_ERROR. UNSUPPORTED needs candidates that answered properly. Where both
  // fail, only the line for 0x0012 is expected.
  const std::vector<Case> cases = {
      {"no ECU answers the support request",
       [](FakeCar& c) {
         c.ecus[0x12] = FakeEcu{};
         c.ecus[0x13] = FakeEcu{};
       },
       "UNAVAILABLE",
       {"OBD-II capability discovery (HSFZ)", "OBD-II candidate 0x0012 unavailable: UNAVAILABLE",
        "Mode 01 PID 0x0C: UNAVAILABLE (UNAVAILABLE); powertrain ECU:  0x0000",
        "Mode 01 PID 0x42: UNAVAILABLE (UNAVAILABLE); powertrain ECU:  0x0000",
        "Standard telemetry: UNAVAILABLE; Battery=UNAVAILABLE; Engine=UNAVAILABLE"}},
      {"a garbled bitmap",
       [](FakeCar& c) {
         // Two bytes instead of the four a bitmap needs.
         c.ecus[0x12].answers.emplace(0x00, hx("BE 1F"));
         c.ecus[0x13].answers.emplace(0x00, hx("00 00 00 00"));  // answers, supports nothing
       },
       "INVALID_RESPONSE",
       {"OBD-II capability discovery (HSFZ)", "OBD-II candidate 0x0012 unavailable: INVALID_RESPONSE",
        "Mode 01 PID 0x0C: UNAVAILABLE (INVALID_RESPONSE); powertrain ECU:  0x0000",
        "Mode 01 PID 0x42: UNAVAILABLE (INVALID_RESPONSE); powertrain ECU:  0x0000",
        "Standard telemetry: UNAVAILABLE; Battery=INVALID_RESPONSE; Engine=INVALID_RESPONSE"}},
      {"candidates that answer but support neither signal",
       [](FakeCar& c) {
         // Only the highest bit is set, which is PID 0x01: a well-formed answer with neither
         // signal and no further bitmap.
         c.ecus[0x12].answers.emplace(0x00, hx("80 00 00 00"));
         c.ecus[0x13].answers.emplace(0x00, hx("80 00 00 00"));
       },
       "UNSUPPORTED",
       {"OBD-II capability discovery (HSFZ)", "Mode 01 PID 0x0C: NOT SUPPORTED; powertrain ECU:  0x0000",
        "Mode 01 PID 0x42: NOT SUPPORTED; powertrain ECU:  0x0000",
        "Standard telemetry: UNAVAILABLE; Battery=UNSUPPORTED; Engine=UNSUPPORTED"}},
      {"a candidate that never opens times out after 250 ms",
       [](FakeCar& c) {
         c.ecus[0x12].stallOpens = 1;
         c.ecus[0x13].openError = ErrConnectionRefused();
       },
       "CONNECTION_ERROR",
       {"OBD-II capability discovery (HSFZ)", "OBD-II candidate 0x0012 unavailable: TIMEOUT",
        "Mode 01 PID 0x0C: UNAVAILABLE (CONNECTION_ERROR); powertrain ECU:  0x0000",
        "Mode 01 PID 0x42: UNAVAILABLE (CONNECTION_ERROR); powertrain ECU:  0x0000",
        "Standard telemetry: UNAVAILABLE; Battery=CONNECTION_ERROR; Engine=CONNECTION_ERROR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the log lines as well as the state: the clock moves only 1 s per case, so without
    // a reset the 30 s limit would suppress the discovery line from the second case on.
    provider.Reset();
    // Assigned in place, because the opener set up in the fixture keeps using this same object.
    car = FakeCar{};
    logs.clear();
    c.script(car);
    Reading r = read();
    // Failures of single candidates are reported through the support statuses, never as an error
    // of the read, and discovery still counts as completed.
    EXPECT_TRUE(r.Err.ok());
    EXPECT_TRUE(provider.initialised());
    EXPECT_EQ(r.Sample.Support->Battery, c.status);
    EXPECT_EQ(r.Sample.Support->Engine, c.status);
    EXPECT_EQ(logs, c.logs);
    // Nothing is read once discovery found nothing.
    car.events.clear();
    r = readTimes(1);
    EXPECT_TRUE(car.events.empty());
    EXPECT_FALSE(r.Sample.BatteryVoltage);
  }
}

// With no candidates, discovery completes at once without opening anything, and both signals count
// as not supported rather than failed.
TEST_F(StandardObd, AVehicleOfAnotherProtocolHasNoCandidates) {
  Reading r = read(testsupport::labVehicle("KLINE"));
  EXPECT_TRUE(car.events.empty());
  EXPECT_EQ(*r.Sample.Support, (Support{"BMW_STANDARD_OBD", false, "UNSUPPORTED", "UNSUPPORTED", "UNSUPPORTED"}));
  EXPECT_EQ(countLogs("Mode 01 PID 0x0C: NOT SUPPORTED"), 1);
  EXPECT_EQ(countLogs("Mode 01 PID 0x42: NOT SUPPORTED"), 1);
}

// ---------------------------------------------------------------------------
// Discovery under the read's deadline

TEST_F(StandardObd, DiscoveryInterruptedByTheDeadlineResumesAtTheSameCandidate) {
  car.ecus[0x12].openError = ErrConnectionRefused();
  car.ecus[0x13] = fullDme();
  car.ecus[0x13].stallOpens = 1;
  // Shorter than the 250 ms a single candidate gets, so it is the read's own deadline that ends
  // the stalled open. That is what separates an interrupted discovery from a candidate that timed
  // out.
  auto limited = root->childWithDeadline(100ms);
  Reading first = run(io, provider.Read(limited, testsupport::labVehicle()));
  EXPECT_TRUE(first.Err.ok()) << "a deadline is not an error of the read";
  EXPECT_FALSE(provider.initialised());
  // Index 1 is 0x13, the candidate that was interrupted. The refused 0x12 is finished with and is
  // not opened again by the next read.
  EXPECT_EQ(provider.nextCandidate(), 1u);
  EXPECT_FALSE(first.Sample.BatteryVoltage);
  EXPECT_EQ(countLogs("OBD-II candidate 0x0013"), 0) << "an interrupted probe is no candidate failure";

  clock += 1000;
  (void)read();
  EXPECT_EQ(car.events, (std::vector<std::string>{"open 12", "open 13", "open 13", "read 13 00", "read 13 20",
                                                  "read 13 40", "close 13"}));
  EXPECT_TRUE(provider.initialised());
  // The read that completed discovery was not ready yet: the next one reads.
  clock += 1000;
  EXPECT_EQ(read().Sample.BatteryVoltage, 12.345);
}

TEST_F(StandardObd, ACancelledDiscoveryIsTheReadsError) {
  car.ecus[0x12] = fullDme();
  car.ecus[0x12].stallOpens = 1;
  auto scope = root->child();
  // Cancels a child scope, which leaves the root usable. Unlike a deadline, a cancellation has to
  // reach the caller as the reading's error.
  car.onStall = [&] { scope->cancel(); };
  Reading r = run(io, provider.Read(scope, testsupport::labVehicle()));
  ASSERT_FALSE(r.Err.ok());
  EXPECT_TRUE(r.Err.error().is(core::Cancelled));
  // The interrupted candidate is not skipped; a later read would start with it again.
  EXPECT_EQ(provider.nextCandidate(), 0u);
  EXPECT_EQ(r.Sample.EngineState, "UNKNOWN");
}

// ---------------------------------------------------------------------------
// Values

TEST_F(StandardObd, FirstReadOnlyDiscovers) {
  car.ecus[0x12] = fullDme();
  Reading r = read();
  EXPECT_TRUE(r.Err.ok());
  EXPECT_EQ(car.events.size(), 5u);  // open, three bitmaps, close: no value read
  EXPECT_FALSE(r.Sample.BatteryVoltage);
  EXPECT_FALSE(r.Sample.RPM);
  EXPECT_EQ(r.Sample.EngineState, "UNKNOWN");
  EXPECT_EQ(r.Sample.Source, "BMW_DIAGNOSTICS");
  // UNAVAILABLE means that a target is known but there is no value yet. The ignition, the middle
  // status, is UNSUPPORTED because this provider has no ignition source set.
  EXPECT_EQ(*r.Sample.Support, (Support{"BMW_STANDARD_OBD", false, "UNAVAILABLE", "UNSUPPORTED", "UNAVAILABLE"}));

  r = readTimes(1);
  EXPECT_EQ(r.Sample.BatteryVoltage, 12.345);
  EXPECT_FALSE(r.Sample.RPM) << "the engine speed only yields the engine state";
  EXPECT_EQ(r.Sample.Sources.Battery.Source, "OBD_J1979_PID_42");
  EXPECT_GT(r.Sample.Sources.Battery.Timestamp, 0);
  // The battery is available after a single value, while the engine still waits for a second
  // agreeing sample.
  EXPECT_EQ(*r.Sample.Support, (Support{"BMW_STANDARD_OBD", false, "AVAILABLE", "UNSUPPORTED", "UNAVAILABLE"}));
  EXPECT_TRUE(r.Sample.Valid());
}

TEST_F(StandardObd, VoltageAnswers) {
  struct Case {
    core::Result<Bytes> answer;
    std::optional<double> volts;
    std::string status;
  };
  // The value is in millivolts and must lie above 0 and at most at 30 V: 0x7530 is 30000 and
  // passes, 0x7531 is 30001 and fails. An answer of one or three bytes is rejected, not padded or
  // cut. The last four rows map each kind of read error to its status.
  const std::vector<Case> cases = {
      {hx("30 39"), 12.345, "AVAILABLE"},
      {hx("75 30"), 30.0, "AVAILABLE"},
      {hx("00 01"), 0.001, "AVAILABLE"},
      {hx("00 00"), std::nullopt, "INVALID_RESPONSE"},  // 0 V
      {hx("75 31"), std::nullopt, "INVALID_RESPONSE"},  // 30.001 V
      {hx("30"), std::nullopt, "INVALID_RESPONSE"},
      {hx("30 39 00"), std::nullopt, "INVALID_RESPONSE"},
      {ErrMeasurementUnavailable(), std::nullopt, "UNAVAILABLE"},
      {ErrInvalidResponse(), std::nullopt, "INVALID_RESPONSE"},
      {core::Error("deadline", &core::DeadlineExceeded), std::nullopt, "TIMEOUT"},
      {ErrConnectionRefused(), std::nullopt, "CONNECTION_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.ok() ? telemetrytest::hexText(*c.answer) : c.answer.error().message());
    provider.Reset();
    car = FakeCar{};
    car.ecus[0x12] = fullDme();
    // The DME already has an answer for this PID, and emplace would leave that one in place.
    car.ecus[0x12].answers.insert_or_assign(PidControlModuleVoltage, c.answer);
    // Two reads, because the first one only discovers.
    Reading r = readTimes(2);
    EXPECT_EQ(r.Sample.BatteryVoltage, c.volts);
    EXPECT_EQ(r.Sample.Support->Battery, c.status);
    EXPECT_EQ(r.Sample.Sources.Battery.Source, c.volts ? "OBD_J1979_PID_42" : "");
  }
}

TEST_F(StandardObd, DecodersBounds) {
  EXPECT_EQ(decodeEngineRPM(hx("0C 80")), 800.0);
  // Zero is a valid engine speed, meaning a stopped engine, whereas 0 V is not a valid battery
  // voltage.
  EXPECT_EQ(decodeEngineRPM(hx("00 00")), 0.0);
  EXPECT_EQ(decodeEngineRPM(hx("FF FF")), 16383.75);
  EXPECT_EQ(decodeEngineRPM(hx("0C")), std::nullopt);
  EXPECT_EQ(decodeControlModuleVoltage(hx("30 39")), 12.345);
  // 0xFFFF would be 65.535 V, above the 30 V limit.
  EXPECT_EQ(decodeControlModuleVoltage(hx("FF FF")), std::nullopt);
}

TEST_F(StandardObd, EngineStateIsDebounced) {
  struct Case {
    Bytes rpm;
    std::vector<std::string> states;       // per read, the first only discovering
    std::vector<std::string> engineStatus;  // Support.Engine per read
  };
  // The first read discovers, the second yields one sample, and the third confirms it with an
  // equal one. Until then the status stays UNAVAILABLE although the ECU answered. A one-byte
  // answer yields no sample, so the state never leaves UNKNOWN and the status names the bad
  // response.
  const std::vector<Case> cases = {
      {hx("0C 80"), {"UNKNOWN", "UNKNOWN", "RUNNING", "RUNNING"},
       {"UNAVAILABLE", "UNAVAILABLE", "AVAILABLE", "AVAILABLE"}},
      {hx("00 00"), {"UNKNOWN", "UNKNOWN", "STOPPED", "STOPPED"},
       {"UNAVAILABLE", "UNAVAILABLE", "AVAILABLE", "AVAILABLE"}},
      {hx("FF"), {"UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN"},
       {"UNAVAILABLE", "INVALID_RESPONSE", "INVALID_RESPONSE", "INVALID_RESPONSE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(telemetrytest::hexText(c.rpm));
    provider.Reset();
    car = FakeCar{};
    car.ecus[0x12] = fullDme(c.rpm);
    for (std::size_t i = 0; i < c.states.size(); ++i) {
      Reading r = readTimes(1);  // 1 s apart: within the debounce's 3 s
      EXPECT_EQ(r.Sample.EngineState, c.states[i]) << "read " << i;
      EXPECT_EQ(r.Sample.Support->Engine, c.engineStatus[i]) << "read " << i;
      EXPECT_EQ(r.Sample.Sources.Engine.Source, c.states[i] == "UNKNOWN" ? "" : "OBD_J1979_PID_0C");
    }
  }
}

TEST_F(StandardObd, AFailedReadKeepsThePidSupportedAndTriesAgain) {
  car.ecus[0x12] = fullDme();
  (void)readTimes(2);
  // An error that carries no particular kind ends up as CONNECTION_ERROR. Both PIDs are read from
  // 0x12, so the one failure shows in both statuses.
  car.ecus[0x12].openError = core::Error("connect: refused");
  Reading r = readTimes(1);
  EXPECT_FALSE(r.Sample.BatteryVoltage);
  EXPECT_EQ(r.Sample.Support->Battery, "CONNECTION_ERROR");
  EXPECT_EQ(r.Sample.Support->Engine, "CONNECTION_ERROR");
  EXPECT_TRUE(provider.SupportsPid(PidControlModuleVoltage));
  EXPECT_EQ(countLogs("Standard OBD telemetry read unavailable (PID 0x0C): CONNECTION_ERROR"), 1);
  EXPECT_EQ(countLogs("Standard OBD telemetry read unavailable (PID 0x42)"), 0) << "one key for both PIDs";

  // The next read delivers a value straight away, which it could not do if the failure had thrown
  // away the discovered targets and forced a new discovery.
  car.ecus[0x12].openError.reset();
  r = readTimes(1);
  EXPECT_EQ(r.Sample.BatteryVoltage, 12.345);
  EXPECT_EQ(r.Sample.Support->Battery, "AVAILABLE");
}

// ---------------------------------------------------------------------------
// Ignition and the vehicle change

// An ignition source that answers from a script and counts its resets.
class FakeIgnition final : public BMWTelemetryProvider {
 public:
  std::string ignition = "ON";
  asio::awaitable<Reading> Read(std::shared_ptr<core::Scope>, const enet::Identity&) override {
    Reading r{Unknown(), {}};
    r.Sample.Ignition = ignition;
    r.Sample.Source = "HSFZ_KL15";
    co_return r;
  }
};

TEST_F(StandardObd, IgnitionComesFromTheIgnitionProvider) {
  car.ecus[0x12] = fullDme();
  auto ignition = std::make_unique<ProfileProvider>();
  // This is the ignition source inside the profile provider, not the one of the provider under
  // test. The profile opener below refuses each connection, so the "ON" can have come only from
  // here.
  ignition->ignition = std::make_unique<FakeIgnition>();
  ignition->now = [this] { return clock; };
  ignition->open = [](std::shared_ptr<core::Scope>, const enet::Identity&,
                      const EcuProfile&) -> asio::awaitable<core::Result<std::unique_ptr<DiagnosticReader>>> {
    co_return ErrConnectionRefused();
  };
  provider.SetIgnitionProvider(std::move(ignition));
  ASSERT_TRUE(provider.ignition->ignitionOnly);

  // The first read only discovers on the OBD side, yet the ignition is already delivered: it does
  // not wait for discovery.
  Reading r = read();
  EXPECT_EQ(r.Sample.Ignition, "ON");
  EXPECT_EQ(r.Sample.Support->Ignition, "AVAILABLE");
  EXPECT_EQ(r.Sample.Sources.Ignition.Source, "HSFZ_KL15");
  // The sample keeps its own overall source; where the ignition came from is recorded only in the
  // ignition's entry under Sources.
  EXPECT_EQ(r.Sample.Source, "BMW_DIAGNOSTICS");
  EXPECT_EQ(countLogs("Standard telemetry: UNAVAILABLE"), 1) << "the ignition alone is not standard telemetry";
}

TEST_F(StandardObd, AVehicleChangeResetsEverything) {
  car.ecus[0x12] = fullDme();
  int ignitionOpens = 0;
  auto ignition = std::make_unique<ProfileProvider>();
  // A single profile, so one search by the ignition provider makes one open and the counter equals
  // the number of searches.
  ignition->profiles = {telemetrytest::profileFor("HSFZ")};
  ignition->now = [this] { return clock; };
  ignition->open = [&ignitionOpens](std::shared_ptr<core::Scope>, const enet::Identity&, const EcuProfile&)
      -> asio::awaitable<core::Result<std::unique_ptr<DiagnosticReader>>> {
    ++ignitionOpens;
    co_return ErrConnectionRefused();
  };
  provider.SetIgnitionProvider(std::move(ignition));

  const enet::Identity first = testsupport::labVehicle();
  enet::Identity second = first;
  // Only the VIN differs, so the VIN alone must be enough to count as another vehicle.
  second.VIN = "WBA00000000000002";
  // Three reads are the least that reach a confirmed state: discovery, first sample, second
  // sample.
  EXPECT_EQ(readTimes(3, first).Sample.EngineState, "RUNNING");
  EXPECT_EQ(ignitionOpens, 1) << "the ignition provider searches at most every 30 s";

  car.events.clear();
  Reading r = readTimes(1, second);
  EXPECT_EQ(r.Sample.EngineState, "UNKNOWN");
  EXPECT_FALSE(r.Sample.BatteryVoltage) << "the first read for the new vehicle only discovers";
  EXPECT_EQ(car.events.front(), "open 12");
  EXPECT_EQ(car.events.size(), 5u);
  // Only 4 s of fake time have passed in this test, well within the 30 s search interval, so a
  // second open is possible only after a reset. The same reasoning holds for the repeated
  // discovery line below.
  EXPECT_EQ(ignitionOpens, 2) << "the ignition provider was reset";
  EXPECT_EQ(countLogs("OBD-II capability discovery (HSFZ)"), 2) << "the log limits were cleared";

  // The debounce starts over: the confirmed RUNNING of the first vehicle is gone.
  r = readTimes(1, second);
  EXPECT_EQ(r.Sample.EngineState, "UNKNOWN");
  EXPECT_EQ(r.Sample.BatteryVoltage, 12.345);
  EXPECT_EQ(readTimes(1, second).Sample.EngineState, "RUNNING");
}

// ---------------------------------------------------------------------------
// Log lines

TEST_F(StandardObd, LogLinesAreRateLimitedPerKey) {
  provider.logLimited("k", "line %d", 1);
  clock += 29'999;
  provider.logLimited("k", "line %d", 2);
  provider.logLimited("other", "other %s", "x");
  clock += 1;
  provider.logLimited("k", "line %d", 3);
  EXPECT_EQ(logs, (std::vector<std::string>{"line 1", "other x", "line 3"}));

  provider.Logf = nullptr;
  // Far beyond the interval, so the rate limit would let the next line through and the missing
  // sink is the only thing that stops it.
  clock += 60'000;
  provider.logLimited("k", "line %d", 4);  // no sink: nothing, and no crash
  EXPECT_EQ(logs.size(), 3u);
}

TEST_F(StandardObd, PerPidLinesOncePerCompletedDiscovery) {
  car.ecus[0x12] = fullDme();
  (void)readTimes(5);
  EXPECT_EQ(countLogs("Mode 01 PID 0x0C: SUPPORTED; powertrain ECU: DME/DDE candidate 0x0012"), 1);
  EXPECT_EQ(countLogs("Mode 01 PID 0x42: SUPPORTED; powertrain ECU: DME/DDE candidate 0x0012"), 1);
  // The first read gives this line and the second, 1 s later, the ACTIVE one. Both are expected,
  // so the change to ACTIVE must not be held back by the limit on the UNAVAILABLE line.
  EXPECT_EQ(countLogs("Standard telemetry: UNAVAILABLE; Battery=UNAVAILABLE; Engine=UNAVAILABLE"), 1);
  EXPECT_EQ(countLogs("Standard telemetry: ACTIVE; Battery source=OBD_J1979_PID_42; Engine source="), 1)
      << "5 reads within 30 s give one line";

  // A reset makes the next read discover again, and that second completed discovery brings a
  // second line for each PID.
  provider.Reset();
  (void)readTimes(1);
  EXPECT_EQ(countLogs("Mode 01 PID 0x0C"), 2);
  EXPECT_EQ(countLogs("Mode 01 PID 0x42"), 2);
}

// Checks only how the factory wires the provider and opens no connection. Without a Topology
// callback the provider works from the default candidates, as in the tests above that set none.
TEST(StandardObdAgent, TheAgentsProvider) {
  auto provider = NewStandardObdProvider();
  EXPECT_FALSE(provider->Topology);
  EXPECT_TRUE(provider->open);
  EXPECT_TRUE(provider->Logf);
  // An assertion rather than an expectation, since the next line dereferences the pointer.
  ASSERT_NE(provider->ignition, nullptr);
  EXPECT_TRUE(provider->ignition->ignitionOnly);
}

}  // namespace
