// The diagnostic channel against a scripted gateway on loopback that checks
// every byte the channel sends: framing, the exchange rules, the one deadline,
// cancellation, Close, and the transport's own refusals.
#include "telemetry/diagnostic.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_gateway.h"
#include "support/io.h"
#include "telemetry/transport.h"
#include "telemetry/types.h"

namespace {

using namespace std::chrono_literals;
using namespace telemetry;
using telemetrytest::expect;
using telemetrytest::FakeGateway;
using telemetrytest::hx;
using telemetrytest::profileFor;
using telemetrytest::reset;
using telemetrytest::send;
using telemetrytest::stall;
using telemetrytest::Step;
namespace asio = boost::asio;
using asio::ip::tcp;

// Any failure that is not one of the three telemetry errors (a network error).
const core::ErrorKind NetworkError{"network error (test)"};

// HSFZ, tester 0xF4, ECU 0x12, DID 0x5815.
constexpr const char* HsfzRequest = "00 00 00 05 00 01 F4 12 22 58 15";
// The length counts the bytes after the control word, here five. Control word 0x0002 marks an
// acknowledgement; it repeats the request's payload with the addresses in the request's order,
// tester first.
constexpr const char* HsfzAck = "00 00 00 05 00 02 F4 12 22 58 15";
// An answer has the addresses the other way round, ECU first. Length 6 is two addresses, the
// service 0x22 + 0x40 = 0x62, the two DID bytes and one data byte.
constexpr const char* HsfzPositive = "00 00 00 06 00 01 12 F4 62 58 15 7D";
// A negative response, 7F, names the refused service 22 and gives code 78, response pending: the
// real answer is still to come, so the channel has to keep reading.
constexpr const char* HsfzPending = "00 00 00 05 00 01 12 F4 7F 22 78";

// DoIP version 2, tester 0x0EF4, ECU 0x0012, activation type 0x00.
constexpr const char* DoipActivation = "02 FD 00 05 00 00 00 07 0E F4 00 00 00 00 00";
// Length 9 is the tester address, the gateway's own address 0x0010, the code 0x10 for success and
// four reserved bytes.
constexpr const char* DoipActivated = "02 FD 00 06 00 00 00 09 0E F4 10 00 10 00 00 00 00";
// Payload type 0x8001 with 16-bit addresses, tester first: 2 + 2 + 3 UDS bytes give the length 7.
constexpr const char* DoipRequest = "02 FD 80 01 00 00 00 07 0E F4 00 12 22 58 15";
// Sent by the ECU's side, so unlike the HSFZ acknowledgement it has the ECU address first. Code 00
// follows the addresses, then the echo of the request.
constexpr const char* DoipAck = "02 FD 80 02 00 00 00 08 00 12 0E F4 00 22 58 15";
constexpr const char* DoipPositive = "02 FD 80 01 00 00 00 08 00 12 0E F4 62 58 15 7D";
// The gateway may send this between any two steps of an exchange; the channel must answer with its
// tester address and then go on waiting for the value.
constexpr const char* DoipAliveCheck = "02 FD 00 07 00 00 00 00";
constexpr const char* DoipAliveAnswer = "02 FD 00 08 00 00 00 02 0E F4";

// Both profiles are const and shared by the tests, so a test that needs a variation changes a
// copy.
const EcuProfile Hsfz = profileFor("HSFZ");
const EcuProfile Doip = profileFor("DOIP");

// Takes `a` by value, so the steps are appended to a copy and a shared opening such as the DoIP
// activation can be used again for the next case.
std::vector<Step> concat(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A frame with `n` payload bytes of `fill`: HSFZ control word or DoIP type `type`.
Bytes hsfzFrame(std::uint16_t control, std::size_t n, std::uint8_t fill = 0) {
  // The length and the control word are written high byte first: n = 256 gives 00 00 01 00, and
  // control 0x0012 gives 00 12.
  Bytes f = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(control >> 8), static_cast<std::uint8_t>(control)};
  f.insert(f.end(), n, fill);
  return f;
}

// An error may have no kind; then the message stands alone, without the bracketed name.
std::string describe(const core::Error& e) { return e.message() + (e.kind() ? " [" + std::string(e.kind()->name) + "]" : ""); }

// The error matches `kind` (NetworkError: any error that is none of the telemetry kinds).
::testing::AssertionResult failsWith(const core::Error& e, const core::ErrorKind* kind) {
  // Kinds are compared by address, not by name. NetworkError is a marker that exists in this file
  // alone, so no channel can return it; asking for it turns the check into "none of the three
  // telemetry kinds".
  const bool telemetryKind = e.is(ConnectionRefused) || e.is(InvalidResponse) || e.is(MeasurementUnavailable);
  const bool ok = kind == &NetworkError ? !telemetryKind : e.kind() == kind;
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << describe(e) << ", want kind " << kind->name;
}

// Either kind passes, so the tests do not depend on whether the scope or an operation under it
// reports the expiry first.
bool timedOut(const core::Error& e) { return e.is(core::DeadlineExceeded) || e.is(core::TimedOut); }

// Runs `op` on `io` and puts its value in `out` (a failure to finish leaves it empty).
template <class T>
void spawnInto(asio::io_context& io, asio::awaitable<T> op, std::optional<T>& out) {
  // The lambda is mutable because an awaitable can be moved but not copied, and a const capture
  // could not be moved from. `out` is held by reference and must outlive the operation.
  asio::co_spawn(
      io, [&out, op = std::move(op)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [](std::exception_ptr e) {
        // A null pointer means the coroutine ended normally and `out` has been filled.
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          // An exception becomes a test failure here instead of leaving through the io_context.
          // `out` stays empty, so a caller waiting for it runs on to its time limit.
          ADD_FAILURE() << "threw: " << ex.what();
        }
      });
}

// Common ground for the channel tests: one io_context that makes progress just while a helper
// drives it from the test's thread, and a root scope on its executor. Coroutines therefore stand
// still between two calls of run or runUntil.
class ChannelTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> op, std::chrono::milliseconds limit = 10s) {
    // The optional tells "not finished" from any result, and T needs no default constructor.
    std::optional<T> out;
    spawnInto(io_, std::move(op), out);
    // This is EXPECT, not ASSERT, because the ASSERT macros return without a value and do not
    // compile in a function that returns T.
    EXPECT_TRUE(testsupport::runUntil(io_, [&] { return out.has_value(); }, limit)) << "did not finish";
    // There is no value to return, so the test is ended by an exception, which gtest reports as a
    // failure.
    if (!out) throw std::runtime_error("the operation hung");
    // Moved because some results, such as one holding a unique_ptr to a channel, cannot be copied.
    return std::move(*out);
  }

  // Connects to the gateway and prepares a channel under `ctx` (the root by default).
  core::Result<std::unique_ptr<Diagnostic>> open(const FakeGateway& gw, const EcuProfile& profile,
                                                 std::shared_ptr<core::Scope> ctx = nullptr) {
    // The connect is blocking and throws on failure, so newDiagnostic gets a socket that is
    // already connected, and owns it from then on.
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), gw.port()));
    // Version 2 matches the 02 FD at the start of the DoIP frames above. HSFZ frames carry no
    // version, so 0 is passed.
    const std::uint8_t version = profile.Protocol == "DOIP" ? 2 : 0;
    // For DoIP this call also does the routing activation, so a DoIP script has to begin with that
    // exchange. An HSFZ channel opens without any traffic.
    return run(newDiagnostic(ctx ? ctx : root_, std::move(socket), version, profile));
  }

  // Opens a channel on `script`, runs `use` on it, closes it and checks the
  // gateway saw exactly what the script expects.
  template <class Use>
  auto withChannel(const EcuProfile& profile, std::vector<Step> script, Use use) {
    // Meant for scripts on which opening succeeds; tests of a failing open call open() themselves.
    // The result of `use` is handed back unchecked, so a case may expect an error from it.
    FakeGateway gw(std::move(script));
    auto channel = open(gw, profile);
    EXPECT_TRUE(channel.ok()) << describe(channel.error());
    auto result = run(use(**channel));
    // The order matters: the channel is closed first so that the gateway meets the end of the
    // stream, then join waits for its script to end, and after that its list of problems is
    // complete and can be read.
    EXPECT_TRUE(run((*channel)->Close()).ok());
    gw.join();
    EXPECT_EQ(gw.problems(), std::vector<std::string>{});
    return result;
  }

  // Waits on a timer instead of putting the thread to sleep, so that the channel's own timers and
  // handlers on io_ can run meanwhile. The duration has to stay below run's limit of 10 s.
  void sleepOnIo(std::chrono::milliseconds d) {
    // The duration is a parameter, which the coroutine keeps in its own frame, and the bool result
    // is there because run stores a value and cannot take void.
    run([](std::chrono::milliseconds d) -> asio::awaitable<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor, d);
      co_await t.async_wait(asio::use_awaitable);
      co_return true;
    }(d));
  }

  // Declared before root_, which is built from its executor; members are destroyed in reverse
  // order, so the scope also goes first.
  asio::io_context io_;
  std::shared_ptr<core::Scope> root_ = core::Scope::root(io_.get_executor());
};

// ---------------------------------------------------------------------------
// One ReadDID(0x5815, size) per case: the script after the request frame.

struct ExchangeCase {
  const char* name;
  // The steps after the request frame. They may hold more than sends: an alive check needs an
  // expect for the channel's answer in the middle.
  std::vector<Step> answers;
  std::string value;                  // expected data (hex) when it succeeds
  // Null means the read must succeed and `value` is compared; otherwise `value` is ignored and the
  // error must be of this kind.
  const core::ErrorKind* error = nullptr;
  // The number of data bytes ReadDID asks for; 1 fits the single byte 7D of the positive answers.
  int size = 1;
};

// The using declaration makes the protected helper public, so that the free function below can
// call it on the fixture.
class Exchange : public ChannelTest {
 public:
  using ChannelTest::withChannel;
};

// Runs every case on a fresh gateway and channel, so a case that breaks the connection cannot
// affect the next. `opening` is what the channel exchanges before its first request: nothing for
// HSFZ, the activation for DoIP.
void runExchangeCases(Exchange& t, const EcuProfile& profile, const std::vector<Step>& opening, const char* request,
                      const std::vector<ExchangeCase>& cases) {
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = concat(opening, {expect(request)});
    script = concat(script, c.answers);
    auto r = t.withChannel(profile, script, [&](Diagnostic& d) { return d.ReadDID(0x5815, c.size); });
    if (c.error) {
      // A failed ASSERT leaves this function and skips the remaining cases. The value is formatted
      // just when the check fails, that is, when there is one.
      ASSERT_FALSE(r.ok()) << "value " << telemetrytest::hexText(*r);
      EXPECT_TRUE(failsWith(r.error(), c.error));
    } else {
      ASSERT_TRUE(r.ok()) << describe(r.error());
      EXPECT_EQ(*r, hx(c.value));
    }
  }
}

// Repeats any frame n times; the limit on acknowledgements is tested with it as well.
std::vector<Step> pending(int n, const char* frame) { return std::vector<Step>(n, send(frame)); }

// Where a bad frame is the last step, the gateway sends nothing more, so the channel has to judge
// by what it has. If it waited for another frame, the read would end at the deadline with another
// kind of error and the case would fail.
TEST_F(Exchange, HsfzAnswers) {
  // An alive check with the largest payload a frame may carry (256 bytes) is still read and answered.
  Bytes bigAlive = hsfzFrame(0x0012, 256);
  // The limits are met exactly. Fifteen pending answers and the value make sixteen frames and
  // pass; sixteen frames without a value fail. The 257-byte case announces 00 00 01 01 but sends
  // three payload bytes, so the refusal must come from the header alone. A length of 0xFFFFFFFF
  // must be refused before it is used in a sum: plus the six header bytes it would wrap to 5 in 32
  // bits. In the size-2 case, length 8 is 2 addresses + 3 bytes of service and DID + 3 data bytes.
  const std::vector<ExchangeCase> cases = {
      {"acknowledged, then the value", {send(HsfzAck), send(HsfzPositive)}, "7D"},
      {"a shorter acknowledgement echo", {send("00 00 00 03 00 02 F4 12 22"), send(HsfzPositive)}, "7D"},
      {"response pending, then the value", {send(HsfzAck), send(HsfzPending), send(HsfzPositive)}, "7D"},
      {"request out of range (0x31)", {send("00 00 00 05 00 01 12 F4 7F 22 31")}, "", &MeasurementUnavailable},
      {"security access denied (0x33)", {send("00 00 00 05 00 01 12 F4 7F 22 33")}, "", &ConnectionRefused},
      {"an answer from ECU 0x13", {send("00 00 00 06 00 01 13 F4 62 58 15 7D")}, "", &InvalidResponse},
      {"an answer to another tester", {send("00 00 00 06 00 01 12 F5 62 58 15 7D")}, "", &InvalidResponse},
      {"alive check answered mid-exchange",
       {send(HsfzAck), send("00 00 00 00 00 12"), expect("00 00 00 02 00 13 00 F4"), send(HsfzPositive)},
       "7D"},
      {"a 256-byte payload is read", {send(bigAlive), expect("00 00 00 02 00 13 00 F4"), send(HsfzPositive)}, "7D"},
      {"a 257-byte payload is refused unread", {send("00 00 01 01 00 01 12 F4 62")}, "", &InvalidResponse},
      {"a length of 0xFFFFFFFF", {send("FF FF FF FF 00 01 12 F4 62 58 15 7D")}, "", &InvalidResponse},
      {"an acknowledgement that differs from the request", {send("00 00 00 05 00 02 F4 12 22 58 16")}, "",
       &InvalidResponse},
      {"an acknowledgement longer than the request", {send("00 00 00 06 00 02 F4 12 22 58 15 00")}, "",
       &InvalidResponse},
      {"gateway error 0x0042", {send("00 00 00 05 00 42 F4 12 22 58 15")}, "", &ConnectionRefused},
      {"unknown control word 0x0005", {send("00 00 00 02 00 05 12 F4")}, "", &InvalidResponse},
      {"a diagnostic message without addresses", {send("00 00 00 01 00 01 12")}, "", &InvalidResponse},
      {"a value of 3 bytes where 2 were expected", {send("00 00 00 08 00 01 12 F4 62 58 15 01 02 03")}, "",
       &InvalidResponse, 2},
      {"another DID in the answer", {send("00 00 00 06 00 01 12 F4 62 58 16 7D")}, "", &InvalidResponse},
      {"another service's answer", {send("00 00 00 06 00 01 12 F4 63 58 15 7D")}, "", &InvalidResponse},
      {"the connection reset mid-exchange", {send(HsfzAck), reset()}, "", &NetworkError},
      {"the connection ends mid-frame", {send("00 00 00 06 00 01 12 F4"), reset()}, "", &NetworkError},
      {"fifteen pending answers, then the value", concat(pending(15, HsfzPending), {send(HsfzPositive)}), "7D"},
      {"sixteen pending answers", pending(16, HsfzPending), "", &InvalidResponse},
      {"sixteen acknowledgements", pending(16, HsfzAck), "", &InvalidResponse},
  };
  // The opening is empty because the HSFZ channel's first frame is the request itself.
  runExchangeCases(*this, Hsfz, {}, HsfzRequest, cases);
}

TEST_F(Exchange, DoipAnswers) {
  // The channel activates routing while it opens, so these two steps come before the request in
  // every case.
  const std::vector<Step> activation = {expect(DoipActivation), send(DoipActivated)};
  // The second header byte is the complement of the version: 02 goes with FD. So 03 FC is a sound
  // pair but not this channel's version, while 02 FC breaks the pair; both are refused. The
  // negative acknowledgement, type 0x8003, counts as a refusal by the gateway, but a positive one,
  // type 0x8002, with a code other than 00 contradicts itself and is an invalid response.
  const std::vector<ExchangeCase> cases = {
      {"acknowledged, then the value", {send(DoipAck), send(DoipPositive)}, "7D"},
      {"alive check answered mid-exchange",
       {send(DoipAck), send(DoipAliveCheck), expect(DoipAliveAnswer), send(DoipPositive)}, "7D"},
      {"response pending, then the value",
       {send("02 FD 80 01 00 00 00 07 00 12 0E F4 7F 22 78"), send(DoipPositive)}, "7D"},
      {"a header of version 3", {send("03 FC 80 01 00 00 00 08 00 12 0E F4 62 58 15 7D")}, "", &InvalidResponse},
      {"a wrong inverse version", {send("02 FC 80 01 00 00 00 08 00 12 0E F4 62 58 15 7D")}, "", &InvalidResponse},
      {"a negative acknowledgement", {send("02 FD 80 03 00 00 00 05 00 12 0E F4 02")}, "", &ConnectionRefused},
      {"an acknowledgement with code 0x01", {send("02 FD 80 02 00 00 00 08 00 12 0E F4 01 22 58 15")}, "",
       &InvalidResponse},
      {"an acknowledgement echoing other data", {send("02 FD 80 02 00 00 00 08 00 12 0E F4 00 22 58 16")}, "",
       &InvalidResponse},
      {"an answer from ECU 0x0013", {send("02 FD 80 01 00 00 00 08 00 13 0E F4 62 58 15 7D")}, "", &InvalidResponse},
      {"an answer to another tester", {send("02 FD 80 01 00 00 00 08 00 12 0E F5 62 58 15 7D")}, "",
       &InvalidResponse},
      {"an unexpected payload type", {send("02 FD 00 06 00 00 00 09 00 12 0E F4 10 00 00 00 00")}, "",
       &InvalidResponse},
      {"an alive check that carries a payload", {send("02 FD 00 07 00 00 00 02 0E F4")}, "", &InvalidResponse},
      {"a 257-byte payload", {send("02 FD 80 01 00 00 01 01 00 12 0E F4")}, "", &InvalidResponse},
      {"sixteen pending answers", pending(16, "02 FD 80 01 00 00 00 07 00 12 0E F4 7F 22 78"), "", &InvalidResponse},
      {"measurement unavailable (0x31)", {send("02 FD 80 01 00 00 00 07 00 12 0E F4 7F 22 31")}, "",
       &MeasurementUnavailable},
  };
  runExchangeCases(*this, Doip, activation, DoipRequest, cases);
}

// A positive acknowledgement is the two addresses, the code and an echo of
// the request that may stop anywhere: one that is cut before its code, or
// whose echo runs on past the request, is refused and never read beyond.
TEST_F(Exchange, DoipAcknowledgementLengths) {
  const std::vector<Step> activation = {expect(DoipActivation), send(DoipActivated)};
  // With the 3-byte request the shortest valid payload is 4 address bytes + 1 code = 5, and a full
  // echo makes it 8. Lengths 4, 2 and 0 end before the code; length 9 echoes one byte too many.
  const std::vector<ExchangeCase> cases = {
      {"no echo", {send("02 FD 80 02 00 00 00 05 00 12 0E F4 00"), send(DoipPositive)}, "7D"},
      {"a shorter echo", {send("02 FD 80 02 00 00 00 06 00 12 0E F4 00 22"), send(DoipPositive)}, "7D"},
      {"the addresses only", {send("02 FD 80 02 00 00 00 04 00 12 0E F4")}, "", &InvalidResponse},
      {"two bytes", {send("02 FD 80 02 00 00 00 02 00 12")}, "", &InvalidResponse},
      {"empty", {send("02 FD 80 02 00 00 00 00")}, "", &InvalidResponse},
      {"an echo one byte longer than the request",
       {send("02 FD 80 02 00 00 00 09 00 12 0E F4 00 22 58 15 00")},
       "",
       &InvalidResponse},
  };
  runExchangeCases(*this, Doip, activation, DoipRequest, cases);
}

// ---------------------------------------------------------------------------

TEST_F(ChannelTest, DoipRoutingActivation) {
  struct Case {
    const char* name;
    std::vector<Step> answer;
    const core::ErrorKind* error;  // nullptr: activated
  };
  // The payload may be 9 bytes, or 13 with the optional last field, but nothing between, so 10 is
  // refused. A readable answer that does not activate this tester gives ConnectionRefused,
  // whatever is wrong with it; a bad header is still InvalidResponse, and a lost connection keeps
  // its network error.
  const std::vector<Case> cases = {
      {"activated (9 bytes)", {send(DoipActivated)}, nullptr},
      {"activated (13 bytes)", {send("02 FD 00 06 00 00 00 0D 0E F4 10 00 10 00 00 00 00 00 00 00 00")}, nullptr},
      {"refused with code 0x06", {send("02 FD 00 06 00 00 00 09 0E F4 10 00 06 00 00 00 00")}, &ConnectionRefused},
      {"for another tester", {send("02 FD 00 06 00 00 00 09 0E F5 10 00 10 00 00 00 00")}, &ConnectionRefused},
      {"an answer of 10 bytes", {send("02 FD 00 06 00 00 00 0A 0E F4 10 00 10 00 00 00 00 00")}, &ConnectionRefused},
      {"another payload type", {send("02 FD 00 07 00 00 00 00")}, &ConnectionRefused},
      {"a header of version 3", {send("03 FC 00 06 00 00 00 09 0E F4 10 00 10 00 00 00 00")}, &InvalidResponse},
      {"the connection reset", {reset()}, &NetworkError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw(concat({expect(DoipActivation)}, c.answer));
    // The activation runs inside open, so its failure appears here as a missing channel and there
    // is no object to call Close on.
    auto channel = open(gw, Doip);
    if (c.error) {
      ASSERT_FALSE(channel.ok());
      EXPECT_TRUE(failsWith(channel.error(), c.error));
      // The refused channel is closed: the gateway sees the end of the stream.
      gw.join();
      EXPECT_EQ(gw.problems(), std::vector<std::string>{});
    } else {
      ASSERT_TRUE(channel.ok()) << describe(channel.error());
      EXPECT_TRUE(run((*channel)->Close()).ok());
      gw.join();
      EXPECT_EQ(gw.problems(), std::vector<std::string>{});
    }
  }
}

TEST_F(ChannelTest, DoipActivationCarriesTheProfilesTypeAndTheVehiclesVersion) {
  // A copy, because the shared profile must keep its activation type for the other tests.
  EcuProfile p = Doip;
  // Expected as the byte after the tester address 0E F4 in the request below.
  p.Activation = 0xE0;
  FakeGateway gw({expect("03 FC 00 05 00 00 00 07 0E F4 E0 00 00 00 00"),
                  send("03 FC 00 06 00 00 00 09 0E F4 10 00 10 00 00 00 00")});
  // Connects by hand because open() would pass version 2 for a DoIP profile; here 3 must show up
  // as 03 FC in the frames.
  tcp::socket socket(io_);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), gw.port()));
  auto channel = run(newDiagnostic(root_, std::move(socket), 3, p));
  ASSERT_TRUE(channel.ok()) << describe(channel.error());
  EXPECT_TRUE(run((*channel)->Close()).ok());
  gw.join();
  EXPECT_EQ(gw.problems(), std::vector<std::string>{});
}

TEST_F(ChannelTest, ReadMode01Pid) {
  // The target repeats the channel's own ECU, protocol and tester. The channel sends nothing if
  // one of these three differs, as the cases below show.
  const DiagnosticTarget dme{0x12, "DME", "HSFZ", 0xF4};
  // The request is service 01 and the PID, so the length is 4 with the addresses. The answer is
  // 0x01 + 0x40 = 0x41, the PID again and the data 1A F8; the caller gets the data alone.
  auto r = withChannel(Hsfz, {expect("00 00 00 04 00 01 F4 12 01 0C"), send("00 00 00 06 00 01 12 F4 41 0C 1A F8")},
                       [&](Diagnostic& d) { return d.ReadMode01Pid(dme, 0x0C); });
  ASSERT_TRUE(r.ok()) << describe(r.error());
  EXPECT_EQ(*r, hx("1A F8"));

  struct Case {
    const char* name;
    std::vector<Step> script;
    DiagnosticTarget target;
    std::uint8_t pid;
    const core::ErrorKind* error;
  };
  // An empty script means the call must fail before a frame is sent. Codes 0x11 and 0x12 say the
  // ECU does not offer the value and map to MeasurementUnavailable, while the general 0x10 is a
  // refusal. PID 0x20 returns a four-byte bit map: length 7 is 2 addresses + 2 + 3 data bytes, one
  // too few.
  const std::vector<Case> cases = {
      {"unknown PID 0x05, no traffic", {}, dme, 0x05, &ConnectionRefused},
      {"another ECU, no traffic", {}, {0x13, "DME", "HSFZ", 0xF4}, 0x0C, &ConnectionRefused},
      {"another tester, no traffic", {}, {0x12, "DME", "HSFZ", 0xF5}, 0x0C, &ConnectionRefused},
      {"another protocol, no traffic", {}, {0x12, "DME", "DOIP", 0xF4}, 0x0C, &ConnectionRefused},
      {"sub-function not supported (0x12)",
       {expect("00 00 00 04 00 01 F4 12 01 42"), send("00 00 00 05 00 01 12 F4 7F 01 12")}, dme, 0x42,
       &MeasurementUnavailable},
      {"service not supported (0x11)",
       {expect("00 00 00 04 00 01 F4 12 01 00"), send("00 00 00 05 00 01 12 F4 7F 01 11")}, dme, 0x00,
       &MeasurementUnavailable},
      {"general reject (0x10)",
       {expect("00 00 00 04 00 01 F4 12 01 0C"), send("00 00 00 05 00 01 12 F4 7F 01 10")}, dme, 0x0C,
       &ConnectionRefused},
      {"a bit map one byte short",
       {expect("00 00 00 04 00 01 F4 12 01 20"), send("00 00 00 07 00 01 12 F4 41 20 01 02 03")}, dme, 0x20,
       &InvalidResponse},
      {"another PID echoed",
       {expect("00 00 00 04 00 01 F4 12 01 0C"), send("00 00 00 06 00 01 12 F4 41 0D 1A F8")}, dme, 0x0C,
       &InvalidResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = withChannel(Hsfz, c.script, [&](Diagnostic& d) { return d.ReadMode01Pid(c.target, c.pid); });
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(failsWith(got.error(), c.error));
  }
}

TEST_F(ChannelTest, SizeAndAddressRulesSendNothing) {
  struct Case {
    const char* name;
    // std::function gives the different lambdas one type, so that calls to both read methods fit
    // in the same table.
    std::function<asio::awaitable<core::Result<Bytes>>(Diagnostic&)> call;
    const core::ErrorKind* error;
  };
  // Sizes run from 1 to 128, so 0 and 129 lie just outside. ECU 0x112 does not fit HSFZ's one-byte
  // address; cut to its low byte it would become 0x12 and reach the profile's ECU, so it has to be
  // refused, not shortened.
  const std::vector<Case> cases = {
      {"ReadDID size 0", [](Diagnostic& d) { return d.ReadDID(0x5815, 0); }, &InvalidResponse},
      {"ReadDID size 129", [](Diagnostic& d) { return d.ReadDID(0x5815, 129); }, &InvalidResponse},
      {"ReadDID of DID 0", [](Diagnostic& d) { return d.ReadDID(0, 1); }, &InvalidResponse},
      {"a DID of the tester itself", [](Diagnostic& d) { return d.ReadDataByIdentifier(0xF4, 0x5815); },
       &ConnectionRefused},
      {"ECU 0", [](Diagnostic& d) { return d.ReadDataByIdentifier(0, 0x5815); }, &ConnectionRefused},
      {"an HSFZ ECU above 0xFF", [](Diagnostic& d) { return d.ReadDataByIdentifier(0x112, 0x5815); },
       &ConnectionRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With an empty script a single byte from the channel counts as a problem, which proves that
    // the check comes before sending.
    auto r = withChannel(Hsfz, {}, c.call);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(failsWith(r.error(), c.error));
  }
}

TEST_F(ChannelTest, ReadDataByIdentifierTakesAnyLengthUpTo128) {
  // The channel itself reads from ECUs other than the profile's 0x12, here 0x40; keeping to
  // declared pairs is the transport's job. No size is passed, so the number of bytes follows from
  // the answer: 8 - 2 addresses - 3 = 3.
  auto r = withChannel(Hsfz, {expect("00 00 00 05 00 01 F4 40 22 12 34"), send("00 00 00 08 00 01 40 F4 62 12 34 01 02 03")},
                       [](Diagnostic& d) { return d.ReadDataByIdentifier(0x40, 0x1234); });
  ASSERT_TRUE(r.ok()) << describe(r.error());
  EXPECT_EQ(*r, hx("01 02 03"));

  // 0x86 is 134: 2 addresses + 3 bytes of service and DID + 129 data bytes. That is well under the
  // 256-byte frame limit, so it is the limit of 128 data bytes that refuses it.
  Bytes tooLong = hx("00 00 00 86 00 01 40 F4 62 12 34");  // 129 data bytes
  tooLong.insert(tooLong.end(), 129, 0x55);
  r = withChannel(Hsfz, {expect("00 00 00 05 00 01 F4 40 22 12 34"), send(tooLong)},
                  [](Diagnostic& d) { return d.ReadDataByIdentifier(0x40, 0x1234); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(failsWith(r.error(), &InvalidResponse));
}

TEST_F(ChannelTest, EveryUdsResponseIsCaptured) {
  FakeGateway gw({expect(HsfzRequest), send(HsfzPending), send(HsfzPositive)});
  auto channel = open(gw, Hsfz);
  ASSERT_TRUE(channel.ok());
  // The callback gets a span, which owns nothing, so the bytes are copied to be compared later.
  // `seen` is held by reference and has to live as long as the channel may call back.
  std::vector<Bytes> seen;
  (*channel)->responseCapture = [&](std::span<const std::uint8_t> r) { seen.emplace_back(r.begin(), r.end()); };
  EXPECT_TRUE(run((*channel)->ReadDID(0x5815, 1)).ok());
  EXPECT_TRUE(run((*channel)->Close()).ok());
  // The pending response is reported too, in order of arrival, and both come without the frame
  // header and the addresses.
  EXPECT_EQ(seen, (std::vector<Bytes>{hx("7F 22 78"), hx("62 58 15 7D")}));
}

// ---------------------------------------------------------------------------
// The one deadline, cancellation and Close

TEST_F(ChannelTest, ASilentGatewayEndsTheReadAtTheDeadline) {
  // Each round waits out a whole channel lifetime, as nothing else ends the read.
  for (const EcuProfile* p : {&Hsfz, &Doip}) {
    SCOPED_TRACE(p->Protocol);
    const bool doip = p == &Doip;
    std::vector<Step> script = doip ? std::vector<Step>{expect(DoipActivation), send(DoipActivated), expect(DoipRequest)}
                                    : std::vector<Step>{expect(HsfzRequest)};
    // The request has been accepted by now; from here the connection stays open and silent, so
    // neither a reset nor an end of stream can finish the read.
    script.push_back(stall());
    auto r = withChannel(*p, script, [](Diagnostic& d) { return d.ReadDID(0x5815, 1); });
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(timedOut(r.error())) << describe(r.error());
  }
}

TEST_F(ChannelTest, AGatewayThatStallsMidFrameEndsAtTheDeadline) {
  // The last frame announces six payload bytes and delivers one. The channel must not treat the
  // part it has as an answer; it waits for the rest until the deadline.
  auto r = withChannel(Hsfz, {expect(HsfzRequest), send(HsfzPending), send("00 00 00 06 00 01 12"), stall()},
                       [](Diagnostic& d) { return d.ReadDID(0x5815, 1); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(timedOut(r.error())) << describe(r.error());
}

TEST_F(ChannelTest, AChannelStillUsedAfterOneSecondFailsWithoutTraffic) {
  FakeGateway gw({});
  auto channel = open(gw, Hsfz);
  ASSERT_TRUE(channel.ok());
  // The lifetime counts from opening, not from the first read, so an idle channel uses it up as
  // well. The extra 100 ms puts the read clearly past its end.
  sleepOnIo(DiagnosticLifetime + 100ms);
  auto r = run((*channel)->ReadDID(0x5815, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(timedOut(r.error())) << describe(r.error());
  EXPECT_TRUE(run((*channel)->Close()).ok());
  gw.join();
  EXPECT_EQ(gw.problems(), std::vector<std::string>{});
}

TEST_F(ChannelTest, TheCallersEarlierDeadlineBoundsTheChannel) {
  FakeGateway gw({expect(HsfzRequest), stall()});
  // The channel lives until the earlier of two deadlines: this one after 100 ms or its own after
  // DiagnosticLifetime.
  auto ctx = root_->childWithDeadline(100ms);
  auto channel = open(gw, Hsfz, ctx);
  ASSERT_TRUE(channel.ok());
  // Taken after opening, so the measured time covers the read alone.
  const auto start = std::chrono::steady_clock::now();
  auto r = run((*channel)->ReadDID(0x5815, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(timedOut(r.error())) << describe(r.error());
  // Well before the channel's own second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, DiagnosticLifetime);
  EXPECT_TRUE(run((*channel)->Close()).ok());
  gw.join();
}

TEST_F(ChannelTest, CancellingTheCallerClosesTheConnectionAtOnce) {
  FakeGateway gw({expect(HsfzRequest), stall()});
  auto ctx = root_->child();
  auto channel = open(gw, Hsfz, ctx);
  ASSERT_TRUE(channel.ok());
  std::optional<core::Result<Bytes>> read;
  // Started without waiting, unlike run, because the test has to act while the read is pending.
  spawnInto(io_, (*channel)->ReadDID(0x5815, 1), read);
  // Waits until the gateway has taken the request, so the cancellation meets a read in flight and
  // not one that has yet to start.
  ASSERT_TRUE(testsupport::runUntil(io_, [&] { return gw.stepsDone() >= 1; }));
  // The caller's scope ends on another thread, as the provider's may.
  std::thread([&] { ctx->cancel(); }).join();
  // While the other thread ran, this one was blocked in join and nobody drove io_. So cancel had
  // to return without waiting for the loop, and the read can finish from here on.
  ASSERT_TRUE(testsupport::runUntil(io_, [&] { return read.has_value(); }));
  ASSERT_FALSE(read->ok());
  // The closed connection breaks the read as well, but the caller must see the cancellation as the
  // cause, not a network error.
  EXPECT_TRUE(read->error().is(core::Cancelled)) << describe(read->error());
  // The gateway sees the connection end before anyone calls Close.
  EXPECT_TRUE(testsupport::runUntil(io_, [&] { return gw.sawClose(); }));
  // The socket is already closed at this point; Close still has to succeed.
  EXPECT_TRUE(run((*channel)->Close()).ok());
  EXPECT_TRUE(run((*channel)->Close()).ok());  // later calls: no error
  gw.join();
  EXPECT_EQ(gw.problems(), std::vector<std::string>{});
}

TEST_F(ChannelTest, CloseRunsOnceAndLeavesNoHookBehind) {
  FakeGateway gw({});
  auto ctx = root_->child();
  auto channel = open(gw, Hsfz, ctx);
  ASSERT_TRUE(channel.ok());
  // A lower bound, because how many hooks the channel registers is its own affair. What counts is
  // that none remain after Close; otherwise a long-lived scope would gather hooks of channels that
  // are gone.
  EXPECT_GE(ctx->hookCount(), 1u);
  EXPECT_TRUE(run((*channel)->Close()).ok());
  EXPECT_EQ(ctx->hookCount(), 0u);  // the hook and the deadline's child are gone
  EXPECT_TRUE(run((*channel)->Close()).ok());
  auto r = run((*channel)->ReadDID(0x5815, 1));  // a closed channel is not reused
  EXPECT_FALSE(r.ok());
  gw.join();
  EXPECT_TRUE(gw.sawClose());
  EXPECT_EQ(gw.problems(), std::vector<std::string>{});
}

TEST_F(ChannelTest, AChannelOpenedOnAnEndedScopeIsClosedAndFails) {
  FakeGateway gw({});
  auto ctx = root_->child();
  // The scope ends before the channel exists, but open() still connects the socket first.
  // newDiagnostic has taken that socket over and must close it when it fails.
  ctx->cancel();
  auto channel = open(gw, Doip, ctx);
  ASSERT_FALSE(channel.ok());
  EXPECT_TRUE(channel.error().is(core::Cancelled)) << describe(channel.error());
  gw.join();
  EXPECT_TRUE(gw.sawClose());
}

// ---------------------------------------------------------------------------
// The transport

class TransportTest : public ChannelTest {
 protected:
  // A transport whose channel goes to the fake gateway on loopback.
  std::unique_ptr<TransportWrapper> transportTo(const FakeGateway& gw, const EcuProfile& profile) {
    enet::Identity vehicle;
    // The opener below uses nothing but the protocol and connects to loopback, so the identity's
    // address fields stay unset.
    vehicle.Protocol = profile.Protocol;
    // The port is copied, but `this` is captured, so the transport must not outlive the fixture.
    ChannelOpener open = [this, port = gw.port()](std::shared_ptr<core::Scope> ctx, const enet::Identity& v,
                                                  const EcuProfile& p)
        -> asio::awaitable<core::Result<std::unique_ptr<Diagnostic>>> {
      // Counts the attempts, so a test can show that a refused call did not open a second
      // connection.
      ++opened_;
      tcp::socket socket(io_);
      socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
      auto channel = co_await newDiagnostic(ctx, std::move(socket), v.Protocol == "DOIP" ? 2 : 0, p);
      co_return channel;
    };
    // The wrapper type depends on the protocol; the tests check it with dynamic_cast.
    return wrapTransport(std::make_unique<DiagnosticTransport>(vehicle, profile, open));
  }

  int opened_ = 0;
};

TEST_F(TransportTest, ReadsOnlyWhatTheProfileDeclares) {
  // All three exchanges run over one connection, so the calls below that send something must come
  // in this order. The refused calls between them would upset the script if they sent anything.
  FakeGateway gw({
      // ReadDID: the profile's ECU, through the declared battery DID.
      expect(HsfzRequest), send(HsfzPositive),
      // readProfileDID to the ignition's own ECU 0x40: addressed.
      expect("00 00 00 05 00 01 F4 40 22 12 34"), send("00 00 00 06 00 01 40 F4 62 12 34 01"),
      // A declared DID whose answer has another length than asked.
      expect(HsfzRequest), send("00 00 00 07 00 01 12 F4 62 58 15 7D 7E"),
  });
  auto t = transportTo(gw, Hsfz);
  ASSERT_NE(dynamic_cast<HsfzDiagnosticTransport*>(t.get()), nullptr);
  auto ctx = root_->child();
  ASSERT_TRUE(run(t->Connect(ctx)).ok());
  // Connecting twice is an error, not a silent reuse, and the count below shows that the opener
  // was not called again.
  auto second = run(t->Connect(ctx));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(failsWith(second.error(), &ConnectionRefused));
  EXPECT_EQ(opened_, 1);

  // ReadDID names no ECU, so the request goes to the profile's ECU 0x12.
  auto value = run(t->ReadDID(0x5815, 1));
  ASSERT_TRUE(value.ok()) << describe(value.error());
  EXPECT_EQ(*value, hx("7D"));

  // Pairs the profile does not declare: refused without traffic.
  for (auto [ecu, did] : {std::pair{0x12, 0x1234}, std::pair{0x40, 0x5815}, std::pair{0x13, 0xF190}}) {
    // The first two pairs cross declared values: 0x12 goes with 0x5815 and 0x40 with 0x1234.
    // Checking ECU and DID separately would let both through; they have to be checked as a pair.
    auto r = run(t->ReadDataByIdentifier(static_cast<std::uint16_t>(ecu), static_cast<std::uint16_t>(did)));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(failsWith(r.error(), &ConnectionRefused));
  }
  EXPECT_FALSE(run(t->ReadDID(0x4242, 1)).ok());

  auto addressed = run(readProfileDID(*t, 0x40, 0x1234, 1, Hsfz));
  ASSERT_TRUE(addressed.ok()) << describe(addressed.error());
  EXPECT_EQ(*addressed, hx("01"));

  // The pair is declared, so the request is sent; the answer has length 7 = 2 + 3 + 2 data bytes
  // where one was asked for.
  auto wrongLength = run(readAt(*t, 0x12, 0x5815, 1));
  ASSERT_FALSE(wrongLength.ok());
  EXPECT_TRUE(failsWith(wrongLength.error(), &InvalidResponse));
  // readAt's size rule, before any traffic.
  for (int size : {0, 129}) EXPECT_TRUE(failsWith(run(readAt(*t, 0x12, 0x5815, size)).error(), &InvalidResponse));

  EXPECT_TRUE(run(t->Close()).ok());
  EXPECT_TRUE(run(t->Close()).ok());
  gw.join();
  EXPECT_EQ(gw.problems(), std::vector<std::string>{});
}

TEST_F(TransportTest, WithoutAChannelEverythingIsRefused) {
  FakeGateway gw({});
  auto t = transportTo(gw, Doip);
  // Connect is not called in this test, so the transport has no channel, and a read must fail
  // instead of opening one by itself.
  ASSERT_NE(dynamic_cast<DoipDiagnosticTransport*>(t.get()), nullptr);
  EXPECT_TRUE(failsWith(run(t->ReadDataByIdentifier(0x12, 0x5815)).error(), &ConnectionRefused));
  EXPECT_TRUE(failsWith(run(t->ReadDID(0x5815, 1)).error(), &ConnectionRefused));
  EXPECT_TRUE(failsWith(run(t->ReadMode01Pid({0x12, "DME", "DOIP", 0x0EF4}, 0x0C)).error(), &ConnectionRefused));
  EXPECT_TRUE(run(t->Close()).ok());
  EXPECT_EQ(opened_, 0);
  // Let the gateway's accept give up at once: connect and close.
  tcp::socket s(io_);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), gw.port()));
  s.close();
}

TEST_F(TransportTest, AProfileReadOfAnotherEcuNeedsAnAddressedReader) {
  FakeGateway gw({});
  // A bare channel this time, not a transport, although it has a ReadDataByIdentifier of its own.
  auto channel = open(gw, Hsfz);
  ASSERT_TRUE(channel.ok());
  // ECU 0x40 is not the profile's. ReadDID takes no ECU, so falling back to it would ask 0x12 for
  // the DID and return a value from the wrong ECU; the read is refused instead.
  auto r = run(readProfileDID(**channel, 0x40, 0x1234, 1, Hsfz));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(failsWith(r.error(), &ConnectionRefused));
  EXPECT_TRUE(run((*channel)->Close()).ok());
  gw.join();
  EXPECT_EQ(gw.problems(), std::vector<std::string>{});
}

TEST(OpenAddressedDiagnostic, RefusesBadVehiclesAndAddressesBeforeDialing) {
  asio::io_context io;
  auto root = core::Scope::root(io.get_executor());
  // A complete identity, so that a case built from it fails for the one thing it changes.
  enet::Identity hsfz;
  hsfz.VIN = "WBA00000000000001";
  hsfz.Protocol = "HSFZ";
  hsfz.GatewayIP = "169.254.1.1";
  hsfz.InterfaceName = "en7";
  hsfz.InterfaceAddress = "169.254.3.4";
  struct Case {
    const char* name;
    enet::Identity vehicle;
    EcuProfile profile;
  };
  // Takes the profile by value and returns the changed copy, so the shared constant stays as it
  // is.
  auto with = [](EcuProfile p, auto change) {
    change(p);
    return p;
  };
  enet::Identity invalid = hsfz;
  invalid.VIN = "short";
  // 0x1F4 and 0x112 end in the valid bytes F4 and 12; if they were cut to HSFZ's one-byte
  // addresses, they would pass as the usual tester and ECU.
  const std::vector<Case> cases = {
      {"invalid vehicle", invalid, Hsfz},
      {"protocol mismatch", hsfz, Doip},
      {"tester 0", hsfz, with(Hsfz, [](EcuProfile& p) { p.Tester = 0; })},
      {"ECU 0", hsfz, with(Hsfz, [](EcuProfile& p) { p.ECU = 0; })},
      {"ECU equal to tester", hsfz, with(Hsfz, [](EcuProfile& p) { p.ECU = p.Tester; })},
      {"HSFZ tester above 0xFF", hsfz, with(Hsfz, [](EcuProfile& p) { p.Tester = 0x1F4; })},
      {"HSFZ ECU above 0xFF", hsfz, with(Hsfz, [](EcuProfile& p) { p.ECU = 0x112; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<core::Result<std::unique_ptr<Diagnostic>>> out;
    // No gateway runs in this test: the call has to end on its checks alone. The result is
    // declared inside the loop so that each case starts with an empty one.
    spawnInto(io, openAddressedDiagnostic(root, c.vehicle, c.profile), out);
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return out.has_value(); }));
    ASSERT_FALSE(out->ok());
    EXPECT_TRUE(failsWith(out->error(), &ConnectionRefused));
  }
}

}  // namespace
