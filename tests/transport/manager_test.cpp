// The stream manager: two managers back to back (HOST and CLIENT) over an
// in-order link, a loopback listener as the vehicle and loopback testers; and
// single managers whose peer the test plays by calling Handle and Binary.
#include "transport/manager.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace transporttest;
using transport::Control;
namespace control = transport::control;
namespace reason = transport::reason;

// The reason comes fourth, after the key, so a CLOSE_STREAM or STREAM_FAILED passes "" for the
// key: ctl(CloseStream, 9, "", "EOF"). Leaving both out gives a message without a reason, which
// the error table in HandleErrors relies on.
Control ctl(std::string_view type, std::uint32_t id, std::string key = "", std::string why = "") {
  return Control{std::string(type), id, std::move(key), std::move(why)};
}

// The text is only viewed as bytes for the length of the call, and the returned vector owns the
// finished frame. A temporary string as the payload is therefore fine.
std::vector<std::uint8_t> dataFrame(std::uint32_t id, std::string_view bytes) {
  return transport::DataFrame(
      id, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Success becomes "", so a single EXPECT_EQ checks both that a call failed or not and which error
// it gave, and a mismatch prints the message itself.
std::string errorOf(const core::Status& st) { return st ? "" : st.error().message(); }

// GoogleTest builds a new fixture object for each test, so no stream number, link log or manager
// carries over from one test to the next. Within a test the log keeps growing, which is why loops
// over cases filter by stream number or compare with an earlier count.
class ManagerTest : public ::testing::Test {
 protected:
  // Runs after the test body even when an ASSERT left it early, so the rules that the link checks
  // are applied to each test here without being asked for. It sees only the link held at the end:
  // a test that replaces rig.link has to check the earlier ones itself.
  void TearDown() override {
    EXPECT_THAT(rig.link->violations(), ::testing::IsEmpty());
  }
  Rig rig;
};

// ---------------------------------------------------------------------------
// Back to back

TEST_F(ManagerTest, BytesFlowBothWaysAndArriveIntact) {
  auto host = rig.makeHost();
  auto client = rig.makeClient();
  auto o = rig.open();
  // Numbers start at 1 and Handle rejects stream 0, so an id of 0 here means that no stream came
  // up. Going on would only make the later waits run out.
  ASSERT_NE(o.id, 0u);

  auto opens = rig.link->sentBy(Side::Host, control::OpenStream);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].id, 1u);
  EXPECT_EQ(opens[0].key, transport::VehicleKey(testVehicle()));

  // The two lengths differ so that swapped directions or swapped counters show up: tester to
  // vehicle is the HOST's TX and the CLIENT's RX, 100000 bytes, and the way back is 70001.
  const std::string up = randomBytes(100'000, 1);
  const std::string down = randomBytes(70'001, 2);
  auto atVehicle = collect(o.vehicle);
  auto atTester = collect(o.tester);
  send(o.tester, up);
  send(o.vehicle, down);
  // Arrival alone is not enough to wait for. TX grows only when the drain for a frame comes back,
  // which is after the far side has written the bytes, so the counters can trail the received
  // data. RX needs no wait of its own, being counted before that drain.
  ASSERT_TRUE(rig.until([&] {
    return atVehicle->bytes.size() >= up.size() && atTester->bytes.size() >= down.size() &&
           host->Snapshot().TX == up.size() && client->Snapshot().TX == down.size();
  }));
  EXPECT_EQ(atVehicle->bytes, up);
  EXPECT_EQ(atTester->bytes, down);

  const transport::Stats h = host->Snapshot(), c = client->Snapshot();
  EXPECT_EQ(h.RX, down.size());
  EXPECT_EQ(c.RX, up.size());
  EXPECT_EQ(h.Active, 1);
  EXPECT_EQ(c.Active, 1);
  EXPECT_TRUE(host->Busy());
  EXPECT_THAT(rig.link->errors(), ::testing::IsEmpty());
}

TEST_F(ManagerTest, ALargeWriteTravelsAsFramesEachReleasedByADrain) {
  rig.makeHost();
  rig.makeClient();
  auto o = rig.open();
  ASSERT_NE(o.id, 0u);
  // Large enough for at least three frames, so there are at least two places where a frame has to
  // wait for the drain of the one before.
  const std::string bytes = randomBytes(40 * 1024, 3);
  auto atVehicle = collect(o.vehicle);
  send(o.tester, bytes);
  ASSERT_TRUE(rig.until([&] { return atVehicle->bytes.size() >= bytes.size(); }));
  EXPECT_EQ(atVehicle->bytes, bytes);

  // In the order the two sides handed them to the link: every data frame after
  // the first follows the drain of the one before.
  std::size_t frames = 0, total = 0;
  // Starts at 1 because the first frame needs no drain. A good run goes data (1 to 0), drain (0 to
  // 1), data (1 to 0). Two data frames in a row find 0 at the second, and two drains in a row
  // leave 2 for the next data frame; both fail the check for exactly 1.
  int credit = 1;
  for (const Sent& s : rig.link->sent()) {
    if (s.id != o.id) continue;
    if (s.from == Side::Host && s.type == Data) {
      ++frames;
      total += s.size;
      EXPECT_LE(s.size, transport::MaxPayload);
      EXPECT_EQ(credit, 1) << "data frame " << frames << " sent before the drain of the previous one";
      credit = 0;
    } else if (s.from == Side::Client && s.type == Drain) {
      ++credit;
    }
  }
  EXPECT_GE(frames, 3u);
  EXPECT_EQ(total, bytes.size());
}

// The side whose local connection ends reports it; the other side closes its
// own connection without answering.
TEST_F(ManagerTest, AnEndingConnectionClosesTheStreamWithItsReasonAtBothEnds) {
  auto host = rig.makeHost();
  auto client = rig.makeClient();
  // The ending side decides which local socket is ended: the tester belongs to the HOST and the
  // vehicle to the CLIENT. The reset flag picks an abortive end over an orderly one, and that
  // alone changes the expected reason from EOF to TCP_ERROR.
  struct Case {
    const char* name;
    Side ending;
    bool reset;
    std::string_view reason;
  };
  const Case cases[] = {
      {"tester closes", Side::Host, false, reason::Eof},
      {"tester resets", Side::Host, true, reason::TCPError},
      {"vehicle closes", Side::Client, false, reason::Eof},
      {"vehicle resets", Side::Client, true, reason::TCPError},
  };
  // All four cases run on the same two managers, so each also shows that the stream before it left
  // nothing behind that would hinder a new one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = rig.open();
    ASSERT_NE(o.id, 0u);
    auto& ending = c.ending == Side::Host ? o.tester : o.vehicle;
    auto& survivor = c.ending == Side::Host ? o.vehicle : o.tester;
    auto atSurvivor = collect(survivor);
    if (c.reset) {
      endWithReset(*ending);
    } else {
      endWithEof(*ending);
    }
    // Busy stays true through the tear-down, so waiting for it on both sides, and for Accept to
    // return, means the messages of this stream have been handed over before they are counted
    // below.
    ASSERT_TRUE(rig.until([&] { return !host->Busy() && !client->Busy() && atSurvivor->ended && *o.returned; }));

    // Even after a reset at the other end the survivor sees an orderly end of file. The kind of
    // ending travels only as the reason in CLOSE_STREAM.
    EXPECT_EQ(atSurvivor->ec, asio::error::eof);
    std::vector<std::string> reasons;
    // The log still holds the messages of the earlier cases, so only those with this stream's
    // number count. ElementsAre then demands exactly one.
    for (const Sent& s : rig.link->sentBy(c.ending, control::CloseStream)) {
      if (s.id == o.id) reasons.push_back(s.reason);
    }
    EXPECT_THAT(reasons, ::testing::ElementsAre(std::string(c.reason)));
    for (const Sent& s : rig.link->sentBy(other(c.ending), control::CloseStream)) {
      EXPECT_NE(s.id, o.id) << "the other side answered";
    }
    EXPECT_EQ(host->Snapshot().LastReason, c.reason);
    EXPECT_EQ(client->Snapshot().LastReason, c.reason);
  }
  EXPECT_THAT(rig.link->errors(), ::testing::IsEmpty());
}

TEST_F(ManagerTest, AFifthConnectionIsClosedAtOnceWithoutAMessage) {
  auto host = rig.makeHost();
  rig.makeClient();
  std::vector<Rig::Open> open;
  // Four streams fill the table. Their handles are kept in the vector so that no stream ends, and
  // frees its place, before the fifth connection arrives.
  for (int i = 0; i < 4; ++i) {
    open.push_back(rig.open());
    ASSERT_NE(open.back().id, 0u);
  }
  auto fifth = rig.accept();
  auto atTester = collect(fifth.tester);
  ASSERT_TRUE(rig.until([&] { return *fifth.returned && atTester->ended; }));
  EXPECT_EQ(atTester->ec, asio::error::eof);
  // The refusal happens before a number is taken: no fifth OPEN_STREAM goes out and the mark stays
  // at 4, so the CLIENT has nothing to learn or to answer.
  EXPECT_EQ(rig.link->count(Side::Host, control::OpenStream), 4u);
  EXPECT_EQ(host->High(), 4u);
  EXPECT_EQ(host->Snapshot().Active, 4);
}

TEST_F(ManagerTest, StreamNumbersContinueFromTheMarkAndAreNeverReused) {
  auto host = rig.makeHost();
  auto client = rig.makeClient();
  // Both sides get the mark, as the CLIENT treats an open at or below its own mark as an error.
  // With 41 on each, the next stream is 42 on both.
  host->SetHigh(41);
  client->SetHigh(41);
  for (std::uint32_t want : {42u, 43u}) {
    auto o = rig.open();
    EXPECT_EQ(o.id, want);
    endWithEof(*o.tester);
    // The first stream is completely gone before the second opens, so 43 shows that a freed place
    // in the table does not free its number.
    ASSERT_TRUE(rig.until([&] { return !host->Busy() && !client->Busy(); }));
  }
  EXPECT_EQ(host->High(), 43u);
  EXPECT_EQ(client->High(), 43u);
  std::vector<std::uint32_t> ids;
  for (const Sent& s : rig.link->sentBy(Side::Host, control::OpenStream)) ids.push_back(s.id);
  EXPECT_THAT(ids, ::testing::ElementsAre(42u, 43u));
}

TEST_F(ManagerTest, AcceptRefusesWithoutAMessage) {
  struct Case {
    const char* name;
    std::function<void(transport::Manager&)> prepare;
  };
  // Each entry takes away one thing that Accept needs. In the last, the mark is the largest 32-bit
  // value, 4294967295; one more would wrap to 0, which is no valid stream number, so there is
  // nothing left to hand out.
  const Case cases[] = {
      {"no vehicle", [this](transport::Manager& m) { ASSERT_TRUE(rig.await(m.SetVehicle(std::nullopt))); }},
      {"closed", [this](transport::Manager& m) { ASSERT_TRUE(rig.await(m.Close())); }},
      {"numbers used up", [](transport::Manager& m) { m.SetHigh(std::numeric_limits<std::uint32_t>::max()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each case, because Close is final and a used-up mark would also make the
    // following case refuse, for the wrong reason.
    auto host = rig.makeHost();
    c.prepare(*host);
    auto l = rig.accept();
    auto atTester = collect(l.tester);
    ASSERT_TRUE(rig.until([&] { return *l.returned && atTester->ended; }));
    EXPECT_FALSE(host->Busy());
  }
  // A CLIENT never accepts local connections.
  rig.makeClient();
  // The rig hands local connections to whatever stands in rig.host, so putting the CLIENT there
  // sends this connection to its Accept.
  rig.host = rig.client;
  auto l = rig.accept();
  ASSERT_TRUE(rig.until([&] { return *l.returned; }));
  // The log covers the whole test, so this one check speaks for the three HOST cases as well as
  // for the CLIENT.
  EXPECT_TRUE(rig.link->sent().empty());
}

TEST_F(ManagerTest, OpenFailsWhenTheVehicleCannotBeReached) {
  auto host = rig.makeHost();
  struct Case {
    const char* name;
    transport::DialFn dial;
  };
  auto refused = [](std::shared_ptr<core::Scope>,
                    const enet::Identity&) -> asio::awaitable<core::Result<tcp::socket>> {
    co_return core::Error("connection refused");
  };
  // Never answers: only the dial limit ends it.
  auto silent = [](std::shared_ptr<core::Scope> scope,
                   const enet::Identity&) -> asio::awaitable<core::Result<tcp::socket>> {
    // The dial function ends only through the scope it was given. The manager has to cancel that
    // scope when its dial limit passes, or this coroutine would wait on and the stream would stay
    // busy.
    co_await scope->done();
    co_return core::Error("gave up");
  };
  const Case cases[] = {{"refused", refused}, {"no answer within the dial limit", silent}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport::ManagerTimings t;
    t.Dial = 100ms;
    auto client = rig.makeClient(t, c.dial);
    // The HOST lives through both cases while the CLIENT is new in each, so the new one takes over
    // the mark: 0 in the first case, then 1 after the failed stream of the first.
    client->SetHigh(host->High());
    // The log spans both cases, so the count is taken beforehand: 0 for the first case and 1 for
    // the second, with exactly one more expected after the attempt.
    const std::size_t failures = rig.link->count(Side::Client, control::StreamFailed);
    auto l = rig.accept();
    auto atTester = collect(l.tester);
    ASSERT_TRUE(rig.until([&] { return *l.returned && atTester->ended && !client->Busy(); }));
    auto sent = rig.link->sentBy(Side::Client, control::StreamFailed);
    ASSERT_EQ(sent.size(), failures + 1);
    EXPECT_EQ(sent.back().reason, reason::OpenFailed);
    EXPECT_EQ(sent.back().id, host->High());
    EXPECT_EQ(host->Snapshot().LastReason, reason::OpenFailed);
    EXPECT_EQ(client->Snapshot().LastReason, reason::OpenFailed);
  }
  // A STREAM_FAILED ends the stream at the HOST for good; answering it with CLOSE_STREAM would
  // name a stream that the CLIENT has already dropped.
  EXPECT_EQ(rig.link->count(Side::Host, control::CloseStream), 0u);
  EXPECT_THAT(rig.link->errors(), ::testing::IsEmpty());
}

TEST_F(ManagerTest, SetVehicleKeepsStreamsForAnEqualIdentityAndEndsThemForAnother) {
  auto host = rig.makeHost();
  auto client = rig.makeClient();
  auto a = rig.open();
  auto b = rig.open();
  ASSERT_NE(b.id, 0u);

  // testVehicle() builds a new object on each call, so the streams can survive only if the
  // identities are compared by value.
  ASSERT_TRUE(rig.await(client->SetVehicle(testVehicle())));
  ASSERT_TRUE(rig.await(host->SetVehicle(testVehicle())));
  auto atVehicle = collect(a.vehicle);
  send(a.tester, "still here");
  ASSERT_TRUE(rig.until([&] { return atVehicle->bytes == "still here"; }));
  EXPECT_EQ(host->Snapshot().Active, 2);

  enet::Identity other = testVehicle();
  other.VIN = "WBA00000000000002";
  // Only the CLIENT changes its vehicle. The HOST has to learn of it through the two
  // CLOSE_STREAMs, which is why its own LastReason below must also be VEHICLE_CHANGED.
  ASSERT_TRUE(rig.await(client->SetVehicle(other)));
  auto atA = collect(a.tester);
  auto atB = collect(b.tester);
  ASSERT_TRUE(rig.until([&] { return !host->Busy() && !client->Busy() && atA->ended && atB->ended; }));
  ASSERT_TRUE(rig.until([&] { return rig.link->count(Side::Client, control::CloseStream) == 2; }));
  std::vector<std::uint32_t> ids;
  for (const Sent& s : rig.link->sentBy(Side::Client, control::CloseStream)) {
    EXPECT_EQ(s.reason, reason::VehicleChanged);
    ids.push_back(s.id);
  }
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(a.id, b.id));
  EXPECT_EQ(rig.link->count(Side::Host, control::CloseStream), 0u);
  EXPECT_EQ(host->Snapshot().LastReason, reason::VehicleChanged);

  // The HOST still names the old vehicle: the CLIENT refuses it.
  auto l = rig.accept();
  ASSERT_TRUE(rig.until([&] { return *l.returned; }));
  auto failed = rig.link->sentBy(Side::Client, control::StreamFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, reason::OpenFailed);
  EXPECT_EQ(host->Snapshot().LastReason, reason::OpenFailed);
  EXPECT_THAT(rig.link->errors(), ::testing::IsEmpty());
}

TEST_F(ManagerTest, ResetAndCloseSendOneCloseStreamPerStream) {
  auto host = rig.makeHost();
  auto client = rig.makeClient();
  // The counts run over the whole link log, so a later call has to list the streams of the earlier
  // one too: two numbers after Reset, all four after Close. The CLIENT must take over the reason
  // and send no CLOSE_STREAM back.
  auto expectOnePerStream = [&](std::vector<std::uint32_t> ids, std::string_view why) {
    ASSERT_TRUE(rig.until([&] {
      return !host->Busy() && !client->Busy() && rig.link->count(Side::Host, control::CloseStream) == ids.size();
    }));
    std::vector<std::uint32_t> got;
    for (const Sent& s : rig.link->sentBy(Side::Host, control::CloseStream)) {
      EXPECT_EQ(s.reason, why);
      got.push_back(s.id);
    }
    EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(ids));
    EXPECT_EQ(rig.link->count(Side::Client, control::CloseStream), 0u);
    EXPECT_EQ(client->Snapshot().LastReason, why);
  };

  auto a = rig.open();
  auto b = rig.open();
  ASSERT_TRUE(rig.await(host->Reset(std::string(reason::LinkLost))));
  expectOnePerStream({a.id, b.id}, reason::LinkLost);
  // Reset cleared the vehicle.
  auto refused = rig.accept();
  ASSERT_TRUE(rig.until([&] { return *refused.returned; }));
  EXPECT_EQ(rig.link->count(Side::Host, control::OpenStream), 2u);

  // After Reset the manager can be used again once it is given a vehicle, and its numbers go on
  // from the mark. Close, further down, takes no reason and reports LINK_LOST by itself.
  ASSERT_TRUE(rig.await(host->SetVehicle(testVehicle())));
  auto c = rig.open();
  auto d = rig.open();
  ASSERT_NE(d.id, 0u);
  ASSERT_TRUE(rig.await(host->Close()));
  expectOnePerStream({a.id, b.id, c.id, d.id}, reason::LinkLost);
  EXPECT_EQ(host->Snapshot().LastReason, reason::LinkLost);
}

TEST_F(ManagerTest, AStreamEndsWithLinkLostWhenAFrameCannotBeSent) {
  auto host = rig.makeHost();
  auto client = rig.makeClient();
  auto o = rig.open();
  // Only binary frames from the HOST fail; control messages still pass. That is what lets the
  // CLOSE_STREAM with LINK_LOST reach the CLIENT after the data frame was lost.
  rig.link->failBinaryFrom(Side::Host);
  auto atVehicle = collect(o.vehicle);
  send(o.tester, "x");
  ASSERT_TRUE(rig.until([&] { return !host->Busy() && !client->Busy() && atVehicle->ended; }));
  auto closes = rig.link->sentBy(Side::Host, control::CloseStream);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].reason, reason::LinkLost);
  EXPECT_EQ(client->Snapshot().LastReason, reason::LinkLost);
  EXPECT_EQ(host->Snapshot().TX, 0u) << "nothing was acknowledged";
}

// The local side is gone but the relay link is not: the CLIENT hears of it
// and frees the stream's slot.
TEST_F(ManagerTest, TheEndOfTheAcceptContextStopsTheStreamAndTellsThePeer) {
  auto host = rig.makeHost();
  auto client = rig.makeClient();
  auto o = rig.open();
  auto atTester = collect(o.tester);
  auto atVehicle = collect(o.vehicle);
  // This scope belongs to the one Accept call, not to the manager. Ending it stops the stream but
  // leaves the way to the peer open, so a CLOSE_STREAM is still due. Ending the manager's own
  // scope sends nothing, as NothingIsSentOnceTheRelayConnectionHasEnded shows.
  o.acceptCtx->cancel();
  ASSERT_TRUE(rig.until([&] { return !host->Busy() && *o.returned && atTester->ended; }));
  EXPECT_EQ(host->Snapshot().LastReason, reason::LinkLost);
  auto closes = rig.link->sentBy(Side::Host, control::CloseStream);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].id, o.id);
  EXPECT_EQ(closes[0].reason, reason::LinkLost);
  ASSERT_TRUE(rig.until([&] { return !client->Busy() && atVehicle->ended; }));
  EXPECT_EQ(client->Snapshot().LastReason, reason::LinkLost);
}

// ---------------------------------------------------------------------------
// Control messages, the peer played by the test

TEST_F(ManagerTest, ClientOpenRules) {
  auto client = rig.makeClient();
  // With the mark at 7, an open for 5 or 7 is an error of the peer and is returned by Handle; 8 is
  // the first number that counts as new.
  client->SetHigh(7);
  const std::string key = transport::VehicleKey(testVehicle());

  EXPECT_EQ(errorOf(client->Handle(ctl(control::OpenStream, 5, key))), transport::ErrInvalidStreamOpen);
  EXPECT_EQ(errorOf(client->Handle(ctl(control::OpenStream, 7, key))), transport::ErrInvalidStreamOpen);
  std::string wrong = key;
  // Changes the first character to one that surely differs: an 'a' becomes 'b', anything else
  // becomes 'a'. The length stays the same, so only the comparison of the contents can refuse the
  // key.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // A key that does not match is no protocol error: Handle returns success and the refusal goes to
  // the peer as STREAM_FAILED. The number is used up all the same, so the retry of 8 with the
  // right key below is an error.
  EXPECT_EQ(errorOf(client->Handle(ctl(control::OpenStream, 8, wrong))), "");
  EXPECT_EQ(client->High(), 8u) << "the number counts even when refused";
  EXPECT_FALSE(client->Busy());
  EXPECT_EQ(errorOf(client->Handle(ctl(control::OpenStream, 8, key))), transport::ErrInvalidStreamOpen);
  // Handle only starts the refusal and the message is sent when the event loop runs, so the count
  // has to be waited for.
  ASSERT_TRUE(rig.until([&] { return rig.link->count(Side::Client, control::StreamFailed) == 1; }));
  auto failed = rig.link->sentBy(Side::Client, control::StreamFailed);
  EXPECT_EQ(failed[0].id, 8u);
  EXPECT_EQ(failed[0].reason, reason::OpenFailed);

  // Without a vehicle every open is refused.
  ASSERT_TRUE(rig.await(client->SetVehicle(std::nullopt)));
  EXPECT_EQ(errorOf(client->Handle(ctl(control::OpenStream, 9, key))), "");
  ASSERT_TRUE(rig.until([&] { return rig.link->count(Side::Client, control::StreamFailed) == 2; }));
  EXPECT_FALSE(client->Busy());

  // With the right key the CLIENT dials and answers.
  ASSERT_TRUE(rig.await(client->SetVehicle(testVehicle())));
  EXPECT_EQ(errorOf(client->Handle(ctl(control::OpenStream, 10, key))), "");
  // Checked before the event loop has run again: the stream takes its place in the table inside
  // Handle, not when the dial completes.
  EXPECT_TRUE(client->Busy());
  ASSERT_TRUE(rig.until([&] { return rig.link->count(Side::Client, control::StreamOpened) == 1; }));
  EXPECT_EQ(rig.link->sentBy(Side::Client, control::StreamOpened)[0].id, 10u);
  // One connection in all, so the refused opens before it did not reach the vehicle.
  EXPECT_EQ(rig.vehicle->accepted(), 1u);
}

TEST_F(ManagerTest, HandleErrors) {
  auto host = rig.makeHost();
  auto client = rig.makeClient();
  auto o = rig.open();  // stream 1, open on both sides
  ASSERT_EQ(o.id, 1u);
  // Losing the OPEN_STREAM keeps the two sides apart: the HOST holds stream 2 as opening, while
  // the CLIENT's mark stays at 1 and 2 is unknown to it. The table below uses both views of the
  // same number.
  rig.link->dropIf([](const Sent& s) { return s.type == control::OpenStream; });
  auto pending = rig.accept();  // stream 2, opening on the HOST only
  ASSERT_TRUE(rig.until([&] { return host->High() == 2 && host->Busy(); }));

  struct Case {
    const char* name;
    std::shared_ptr<transport::Manager> m;
    Control c;
    std::string_view error;
  };
  // The table also pins the order of the checks. A bad reason wins over an unknown stream (99 with
  // "BOGUS"), stream 0 is refused before any lookup, and an unknown stream wins over an unknown
  // type (PING for 2 on the CLIENT). An open on the HOST is refused as such, although 3 is unknown
  // there too.
  const Case cases[] = {
      {"unknown reason", host, ctl(control::CloseStream, 99, "", "BOGUS"), transport::ErrInvalidCloseReason},
      {"no reason", host, ctl(control::CloseStream, 1), transport::ErrInvalidCloseReason},
      {"failure without reason", host, ctl(control::StreamFailed, 2), transport::ErrInvalidCloseReason},
      {"lower-case reason", client, ctl(control::CloseStream, 1, "", "eof"), transport::ErrInvalidCloseReason},
      {"stream 0", host, ctl(control::CloseStream, 0, "", "EOF"), transport::ErrInvalidStreamID},
      {"open on the HOST", host, ctl(control::OpenStream, 3, "k"), transport::ErrInvalidStreamOpen},
      {"opened on the CLIENT", client, ctl(control::StreamOpened, 1), transport::ErrUnexpectedStreamOpened},
      {"opened twice", host, ctl(control::StreamOpened, 1), transport::ErrUnexpectedStreamOpened},
      {"failed on the CLIENT", client, ctl(control::StreamFailed, 1, "", "EOF"),
       transport::ErrUnexpectedStreamFailure},
      {"failed after opening", host, ctl(control::StreamFailed, 1, "", "OPEN_FAILED"),
       transport::ErrUnexpectedStreamFailure},
      {"unsupported type", host, ctl("PING", 1), transport::ErrUnsupportedStreamControl},
      {"unknown stream", host, ctl(control::CloseStream, 3, "", "EOF"), transport::ErrUnknownStream},
      {"unknown stream, other type", client, ctl(control::StreamOpened, 2), transport::ErrUnknownStream},
      {"unknown stream, unknown type", client, ctl("PING", 2), transport::ErrUnknownStream},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(c.m->Handle(c.c)), c.error) << c.name;
  }
  // Stream 2 is still opening and so counts for Busy but not for Active, which covers open streams
  // only.
  EXPECT_EQ(host->Snapshot().Active, 1) << "refused messages change nothing";
  EXPECT_TRUE(host->Busy());

  // A STREAM_FAILED for the stream still opening stops it without a reply.
  EXPECT_EQ(errorOf(host->Handle(ctl(control::StreamFailed, 2, "", "CAPACITY"))), "");
  ASSERT_TRUE(rig.until([&] { return *pending.returned; }));
  EXPECT_EQ(host->Snapshot().LastReason, reason::Capacity);
  // Late messages for it are ignored, and so is anything at or below the mark.
  EXPECT_EQ(errorOf(host->Handle(ctl(control::StreamOpened, 2))), "");
  EXPECT_EQ(errorOf(host->Handle(ctl(control::CloseStream, 2, "", "EOF"))), "");
  EXPECT_EQ(errorOf(host->Handle(ctl("PING", 2))), "");
  // Runs whatever is ready, so that a reply wrongly queued by one of the calls above would be in
  // the log before it is counted.
  rig.io.poll();
  EXPECT_EQ(rig.link->count(Side::Host, control::CloseStream), 0u);
  EXPECT_EQ(host->Snapshot().Active, 1) << "stream 1 is untouched";
}

TEST_F(ManagerTest, AfterCloseEveryMessageIsIgnoredButAnInvalidReason) {
  auto client = rig.makeClient();
  ASSERT_TRUE(rig.await(client->Close()));
  const std::string key = transport::VehicleKey(testVehicle());
  EXPECT_EQ(errorOf(client->Handle(ctl(control::OpenStream, 1, key))), "");
  // Stream 0 would be an error on a running manager; here the closed state is looked at first.
  // Only the check of the reason comes before it, as the last message shows.
  EXPECT_EQ(errorOf(client->Handle(ctl(control::StreamOpened, 0))), "");
  EXPECT_EQ(errorOf(client->Handle(ctl(control::CloseStream, 9, "", "EOF"))), "");
  EXPECT_EQ(errorOf(client->Handle(ctl(control::CloseStream, 9, "", "NOPE"))), transport::ErrInvalidCloseReason);
  // The open for stream 1 was dropped without being counted, so the mark has not moved either.
  EXPECT_EQ(client->High(), 0u);
  EXPECT_FALSE(client->Busy());
  rig.io.poll();
  EXPECT_TRUE(rig.link->sent().empty());
}

// ---------------------------------------------------------------------------
// Binary frames, the peer played by the test

class ManagerHostAloneTest : public ManagerTest {
 protected:
  // A HOST stream that the test opens by answering STREAM_OPENED itself.
  Rig::Local openAlone(transport::ManagerTimings t = {}) {
    host = rig.makeHost(t);
    auto l = rig.accept();
    // EXPECT instead of ASSERT, because a fatal assertion needs a function that returns void and
    // this one returns the local connection.
    EXPECT_TRUE(rig.until([&] { return rig.link->count(Side::Host, control::OpenStream) == 1; }));
    id = host->High();
    // No CLIENT sends STREAM_OPENED through the link here, so the link is told of the opening
    // directly. This comes before Handle, after which the manager may send data for the stream.
    rig.link->openedFor(Side::Host, id);
    EXPECT_EQ(errorOf(host->Handle(ctl(control::StreamOpened, id))), "");
    return l;
  }
  // Kept in the fixture along with id, since openAlone already returns the connection. Tests that
  // need another setup fill in both themselves.
  std::shared_ptr<transport::Manager> host;
  std::uint32_t id = 0;
};

TEST_F(ManagerHostAloneTest, CreditIsOneFramePerDirection) {
  auto l = openAlone();
  auto atTester = collect(l.tester);

  // Peer to tester: a frame is written, then drained; a second frame before
  // the first is written exceeds the credit.
  EXPECT_EQ(errorOf(host->Binary(dataFrame(id, "ab"))), "");
  EXPECT_EQ(errorOf(host->Binary(dataFrame(id, "cd"))), transport::ErrReceiveCreditExceeded);
  ASSERT_TRUE(rig.until([&] { return rig.link->count(Side::Host, Drain) == 1 && atTester->bytes == "ab"; }));
  EXPECT_EQ(errorOf(host->Binary(dataFrame(id, "ef"))), "");
  ASSERT_TRUE(rig.until([&] { return rig.link->count(Side::Host, Drain) == 2 && atTester->bytes == "abef"; }));
  EXPECT_EQ(host->Snapshot().RX, 4u);

  // Tester to peer: no drain is due before a data frame; one drain per frame.
  EXPECT_EQ(errorOf(host->Binary(transport::DrainFrame(id))), transport::ErrUnsolicitedDrain);
  send(l.tester, "xyz");
  ASSERT_TRUE(rig.until([&] { return rig.link->count(Side::Host, Data) == 1; }));
  EXPECT_EQ(host->Snapshot().TX, 0u) << "counted only once acknowledged";
  EXPECT_EQ(errorOf(host->Binary(transport::DrainFrame(id))), "");
  ASSERT_TRUE(rig.until([&] { return host->Snapshot().TX == 3; }));
  EXPECT_EQ(errorOf(host->Binary(transport::DrainFrame(id))), transport::ErrUnsolicitedDrain);
}

TEST_F(ManagerHostAloneTest, FramesForUnknownFinishedAndOpeningStreams) {
  host = rig.makeHost();
  // With the mark at 11 the new stream is number 12. That leaves 9 as a number below the mark
  // without a stream, which stands for a finished one, and 13 as one that has not been given out.
  host->SetHigh(11);
  // Set before the stream ends so that its CLOSE_STREAM is caught. A held message is already
  // counted by the link, but the send does not complete, which keeps the stream between stopped
  // and gone.
  rig.link->holdIf([](const Sent& s) { return s.type == control::CloseStream; });
  auto l = rig.accept();
  ASSERT_TRUE(rig.until([&] { return host->High() == 12 && rig.link->count(Side::Host, control::OpenStream); }));

  EXPECT_EQ(errorOf(host->Binary(dataFrame(12, "a"))), transport::ErrDataBeforeOpen);
  EXPECT_EQ(errorOf(host->Binary(transport::DrainFrame(12))), transport::ErrDataBeforeOpen);
  EXPECT_EQ(errorOf(host->Binary(dataFrame(9, "a"))), "") << "a finished stream";
  EXPECT_EQ(errorOf(host->Binary(dataFrame(13, "a"))), transport::ErrUnknownBinaryStream);
  EXPECT_EQ(errorOf(host->Binary(std::vector<std::uint8_t>(9, 1))), transport::ErrInvalidBinarySize);
  EXPECT_EQ(errorOf(host->Binary(transport::DrainFrame(0))), transport::ErrInvalidBinaryEnvelope);

  // Stopped but not yet gone (its CLOSE_STREAM is held): frames are ignored,
  // and the table still counts it.
  EXPECT_EQ(errorOf(host->Handle(ctl(control::StreamOpened, 12))), "");
  endWithEof(*l.tester);
  ASSERT_TRUE(rig.until([&] { return rig.link->count(Side::Host, control::CloseStream) == 1; }));
  // The two values part here: a stopped stream no longer counts as active, yet it keeps the
  // manager busy until its CLOSE_STREAM has been sent.
  EXPECT_TRUE(host->Busy());
  EXPECT_EQ(host->Snapshot().Active, 0);
  EXPECT_EQ(errorOf(host->Binary(dataFrame(12, "a"))), "");
  EXPECT_EQ(errorOf(host->Binary(transport::DrainFrame(12))), "");
  rig.link->release();
  ASSERT_TRUE(rig.until([&] { return !host->Busy() && *l.returned; }));
  // Now the stream has left the table, and the frame is ignored because 12 is at or below the
  // mark. The result is the same as while it was being torn down, so the peer need not know which
  // of the two applies.
  EXPECT_EQ(errorOf(host->Binary(dataFrame(12, "a"))), "");
  EXPECT_EQ(host->Snapshot().LastReason, reason::Eof);
}

TEST_F(ManagerHostAloneTest, TimeLimits) {
  struct Case {
    const char* name;
    transport::ManagerTimings timings;
    bool answer;      // the test answers STREAM_OPENED
    bool writeFirst;  // the tester writes a byte, which is never drained
  };
  // Each set shortens one limit and leaves the others at their defaults, so that the short one is
  // what ends the stream.
  transport::ManagerTimings open, drain, life;
  open.OpenWait = 100ms;
  drain.Drain = 100ms;
  life.Lifetime = 200ms;
  const Case cases[] = {
      {"no STREAM_OPENED", open, false, false},
      {"no drain", drain, true, true},
      {"lifetime", life, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new link makes every count start at 0 again. It also takes the old link out of TearDown's
    // sight, hence the check of the violations at the end of each pass.
    rig.link = std::make_shared<Link>(rig.io.get_executor());
    host = rig.makeHost(c.timings);
    auto l = rig.accept();
    ASSERT_TRUE(rig.until([&] { return rig.link->count(Side::Host, control::OpenStream) == 1; }));
    if (c.answer) {
      rig.link->openedFor(Side::Host, host->High());
      EXPECT_EQ(errorOf(host->Handle(ctl(control::StreamOpened, host->High()))), "");
    }
    if (c.writeFirst) {
      send(l.tester, "x");
      // The data frame must be out before the wait for the end begins: the drain limit concerns a
      // frame that was sent and not acknowledged, and the test does not answer this one.
      ASSERT_TRUE(rig.until([&] { return rig.link->count(Side::Host, Data) == 1; }));
    }
    auto atTester = collect(l.tester);
    ASSERT_TRUE(rig.until([&] { return *l.returned && atTester->ended; }));
    auto closes = rig.link->sentBy(Side::Host, control::CloseStream);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].reason, reason::Timeout);
    EXPECT_EQ(host->Snapshot().LastReason, reason::Timeout);
    EXPECT_THAT(rig.link->violations(), ::testing::IsEmpty());
    ASSERT_TRUE(rig.await(host->Close()));
  }
}

TEST_F(ManagerHostAloneTest, SnapshotCountsRunningTimeAndBusyLastsThroughTearDown) {
  auto l = openAlone();
  // DurationMS has to include a stream that is still open, so a snapshot taken in the middle
  // already shows these 30 ms.
  rig.pass(30ms);
  transport::Stats s = host->Snapshot();
  EXPECT_EQ(s.Active, 1);
  EXPECT_GE(s.DurationMS, 30);
  EXPECT_EQ(s.LastReason, "");

  rig.link->holdIf([](const Sent& m) { return m.type == control::CloseStream; });
  endWithEof(*l.tester);
  ASSERT_TRUE(rig.until([&] { return rig.link->count(Side::Host, control::CloseStream) == 1; }));
  EXPECT_TRUE(host->Busy()) << "being torn down";
  s = host->Snapshot();
  EXPECT_EQ(s.Active, 0);
  EXPECT_GE(s.DurationMS, 30) << "its open time was added when it ended";
  EXPECT_EQ(s.LastReason, reason::Eof);
  rig.link->release();
  ASSERT_TRUE(rig.until([&] { return !host->Busy(); }));
  // The time was fixed when the stream stopped. Had it run on through the held CLOSE_STREAM, or
  // been added again when the stream left the table, this value would be larger than the earlier
  // one.
  EXPECT_EQ(host->Snapshot().DurationMS, s.DurationMS) << "added once";
}

// A stream stopped by the peer and then reset before its clean-up keeps the
// peer's reason, and the reset reports nothing for it: the peer knows.
TEST_F(ManagerHostAloneTest, TheFirstStopReasonSticks) {
  auto l = openAlone();
  // Handle returns before the stream's own clean-up has had a chance to run, so the Reset below
  // meets a stream that is stopped but still in the table.
  EXPECT_EQ(errorOf(host->Handle(ctl(control::CloseStream, id, "", "CAPACITY"))), "");
  ASSERT_TRUE(rig.await(host->Reset(std::string(reason::VehicleChanged))));
  ASSERT_TRUE(rig.until([&] { return !host->Busy() && *l.returned; }));
  rig.io.poll();
  EXPECT_EQ(host->Snapshot().LastReason, reason::Capacity);
  EXPECT_EQ(rig.link->count(Side::Host, control::CloseStream), 0u);
}

TEST_F(ManagerHostAloneTest, NothingIsSentOnceTheRelayConnectionHasEnded) {
  auto l = openAlone();
  auto atTester = collect(l.tester);
  // Opening the stream has already put a message into the log, so the check is that nothing is
  // added, not that the log is empty.
  const std::size_t before = rig.link->sent().size();
  // This is the scope of the manager itself. With the connection to the peer over, even the
  // CLOSE_STREAM is left out, and the reason is recorded only locally.
  rig.hostCtx->cancel();
  ASSERT_TRUE(rig.until([&] { return !host->Busy() && atTester->ended; }));
  ASSERT_TRUE(rig.await(host->Close()));
  rig.io.poll();
  EXPECT_EQ(rig.link->sent().size(), before);
  EXPECT_EQ(host->Snapshot().LastReason, reason::LinkLost);
}

}  // namespace

// ---------------------------------------------------------------------------
// What the owner relies on at the end of a connection and on a slow link

namespace {

// Close and Reset return once their streams are gone: no stream is left in
// the table and the statistics no longer move.
TEST_F(ManagerTest, CloseAndResetReturnWithTheStreamsGone) {
  struct Case {
    const char* name;
    // Each entry returns the awaitable without running it, so that rig.await below can drive it
    // and the checks follow directly on its completion.
    std::function<asio::awaitable<void>(transport::Manager&)> end;
  };
  const Case cases[] = {
      {"Close", [](transport::Manager& m) { return m.Close(); }},
      // As at the end of a relay connection: its scope is over first.
      {"Close after the connection's end", [this](transport::Manager& m) {
         (&m == rig.host.get() ? rig.hostCtx : rig.clientCtx)->cancel();
         return m.Close();
       }},
      {"Reset", [](transport::Manager& m) { return m.Reset(std::string(reason::VehicleChanged)); }},
      {"SetVehicle to another", [](transport::Manager& m) {
         enet::Identity other = testVehicle();
         other.VIN = "WBA00000000000002";
         return m.SetVehicle(other);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = rig.makeHost();
    auto client = rig.makeClient();
    auto a = rig.open();
    auto b = rig.open();
    ASSERT_NE(b.id, 0u);
    // Both streams are open for these 20 ms and their times are added up: 2 x 20 gives the 40 ms
    // expected as the least DurationMS below.
    rig.pass(20ms);
    // The HOST goes first, so by the CLIENT's turn its streams may already be ending on the peer's
    // word. The call must still wait until they are gone.
    for (auto* m : {host.get(), client.get()}) {
      ASSERT_TRUE(rig.await(c.end(*m)));
      // Looked at directly after the await, with no further wait: the owner may rely on this state
      // as soon as the call completes.
      EXPECT_FALSE(m->Busy());
      const transport::Stats final = m->Snapshot();
      EXPECT_EQ(final.Active, 0);
      EXPECT_GE(final.DurationMS, 40);
      rig.pass(20ms);
      // The whole statistics are compared after another 20 ms, so a stream that was still counting
      // time or moving bytes would show.
      EXPECT_EQ(m->Snapshot(), final);
    }
    // For the cases that used Close this is a second call on the same manager, which has to
    // complete as well.
    ASSERT_TRUE(rig.await(host->Close()));
    ASSERT_TRUE(rig.await(client->Close()));
  }
}

// A control message of the opening that cannot be sent ends the stream with
// TCP_ERROR, on either side.
TEST_F(ManagerTest, AFailedSendWhileOpeningEndsTheStream) {
  struct Case {
    const char* name;
    std::string_view failing;
  };
  const Case cases[] = {{"HOST: OPEN_STREAM", control::OpenStream}, {"CLIENT: STREAM_OPENED", control::StreamOpened}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = rig.makeHost();
    auto client = rig.makeClient();
    rig.link->failIf([&](const Sent& s) { return s.type == c.failing; });
    auto l = rig.accept();
    auto atTester = collect(l.tester);
    ASSERT_TRUE(rig.until([&] { return *l.returned && atTester->ended && !host->Busy() && !client->Busy(); }));
    // The side whose own send failed is the one to record TCP_ERROR. The other side is only
    // required to end, so its reason is not checked.
    auto& ended = c.failing == control::OpenStream ? *host : *client;
    EXPECT_EQ(ended.Snapshot().LastReason, reason::TCPError);
    EXPECT_EQ(host->Snapshot().Active, 0);
    // The predicate refers to the current case, so it is removed before the loop moves on. The
    // closing calls below then also run on a link that works.
    rig.link->failIf(nullptr);
    ASSERT_TRUE(rig.await(host->Close()));
    ASSERT_TRUE(rig.await(client->Close()));
  }
}

// A peer flooding a slow link with opens it cannot have gets a bounded
// number of refusals, from one sender; the rest are dropped.
TEST_F(ManagerTest, RefusalsOfOpensAreBounded) {
  auto client = rig.makeClient();
  rig.link->holdIf([](const Sent& s) { return s.type == control::StreamFailed; });
  const std::string wrongKey(64, '0');
  const std::uint32_t floods = 3 * transport::MaxQueuedRefusals;
  // The first refusal is in the sender's hands (held on the link) before the rest arrive.
  EXPECT_EQ(errorOf(client->Handle(ctl(control::OpenStream, 1, wrongKey))), "");
  ASSERT_TRUE(rig.until([&] { return rig.link->count(Side::Client, control::StreamFailed) == 1; }));
  // With N for MaxQueuedRefusals, these are 3N - 1 opens. N of them fit into the queue and 2N - 1
  // are dropped, yet Handle reports success for each, since a dropped refusal is no error of the
  // peer.
  for (std::uint32_t id = 2; id <= floods; ++id) {
    EXPECT_EQ(errorOf(client->Handle(ctl(control::OpenStream, id, wrongKey))), "");
  }
  // Time for a second sender, if one were started, to take messages out of the queue. That would
  // make room for more, and the total would exceed 1 + N.
  rig.pass(20ms);
  rig.link->release();
  const std::size_t expected = 1 + transport::MaxQueuedRefusals;  // one in the sender's hands, the queue full
  ASSERT_TRUE(rig.until([&] { return rig.link->count(Side::Client, control::StreamFailed) == expected; }))
      << rig.link->count(Side::Client, control::StreamFailed);
  // The count has just reached the expected value; the extra time shows that it also stays there.
  rig.pass(20ms);
  EXPECT_EQ(rig.link->count(Side::Client, control::StreamFailed), expected);
  // Dropped opens use up their numbers too, so the next one has to be floods + 1.
  EXPECT_EQ(client->High(), floods);
  // With the queue drained, the next refusal goes out again.
  EXPECT_EQ(errorOf(client->Handle(ctl(control::OpenStream, floods + 1, wrongKey))), "");
  ASSERT_TRUE(rig.until([&] { return rig.link->count(Side::Client, control::StreamFailed) == expected + 1; }));
}

}  // namespace

namespace {

// The drain goes to the peer only once the payload is written to the local
// connection: a tester that does not read holds it back.
TEST_F(ManagerHostAloneTest, TheDrainWaitsForTheLocalWrite) {
  host = rig.makeHost();
  // Small buffers at both ends (the receiver's before it connects, so that
  // its window starts small), so one payload does not fit until the tester reads.
  tcp::acceptor acceptor(rig.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket tester(rig.io);
  tester.open(tcp::v4());
  tester.set_option(asio::socket_base::receive_buffer_size(1024));
  // Connecting and accepting one after the other on a single thread works because the system
  // completes the connection in the listener's backlog, before accept is called.
  tester.connect(acceptor.local_endpoint());
  tcp::socket local(rig.io);
  acceptor.accept(local);
  local.set_option(asio::socket_base::send_buffer_size(1024));
  auto returned = std::make_shared<bool>(false);
  auto ctx = core::Scope::root(rig.io.get_executor());
  // The coroutine takes all it needs as parameters, which are kept in its frame. Captures would
  // live in the lambda object, a temporary that is gone at the end of this statement while the
  // coroutine is still running.
  asio::co_spawn(rig.io, [](std::shared_ptr<transport::Manager> m, std::shared_ptr<core::Scope> ctx, tcp::socket s,
                            std::shared_ptr<bool> done) -> asio::awaitable<void> {
    co_await m->Accept(ctx, std::move(s));
    *done = true;
  }(host, ctx, std::move(local), returned), rethrow);
  ASSERT_TRUE(rig.until([&] { return rig.link->count(Side::Host, control::OpenStream) == 1; }));
  id = host->High();
  rig.link->openedFor(Side::Host, id);
  ASSERT_EQ(errorOf(host->Handle(ctl(control::StreamOpened, id))), "");

  const std::string payload = randomBytes(transport::MaxPayload, 7);
  ASSERT_EQ(errorOf(host->Binary(dataFrame(id, payload))), "");
  // RX grows with each part of the payload that is written, not with the whole frame. Being above
  // 0 but below the payload size therefore means that the write has begun and is stuck on the full
  // buffers.
  ASSERT_TRUE(rig.until([&] { return host->Snapshot().RX > 0; }));
  rig.pass(50ms);
  EXPECT_LT(host->Snapshot().RX, payload.size());
  EXPECT_EQ(rig.link->count(Side::Host, Drain), 0u) << "drained before the bytes were written";

  auto testerSock = std::make_shared<tcp::socket>(std::move(tester));
  // Reading from here on empties the buffers, which lets the write complete and the single drain
  // go out.
  auto atTester = collect(testerSock);
  ASSERT_TRUE(rig.until([&] { return rig.link->count(Side::Host, Drain) == 1; }));
  EXPECT_EQ(host->Snapshot().RX, payload.size());
  ASSERT_TRUE(rig.until([&] { return atTester->bytes.size() == payload.size(); }));
  EXPECT_EQ(atTester->bytes, payload);
  // The stream is still open, so its accept scope is ended and Accept waited for; the coroutine
  // then finishes while the objects of this test still exist.
  ctx->cancel();
  ASSERT_TRUE(rig.until([&] { return *returned; }));
}

// One sender task at a time writes the queued OPEN_STREAMs. The interleaving
// that once started a second sender, made to happen in order on one thread:
// the sender of #1 finds the queue empty and ends, #2 is queued before the
// sender's completion runs (which must not reset the running flag of the
// sender that #2 started), and #3 is queued while #2 is still being written.
TEST(StreamOrder, AQueueRefilledAsItsSenderEndsKeepsOneSender) {
  asio::io_context io;
  const asio::any_io_executor ex = io.get_executor();
  auto root = core::Scope::root(ex);
  // Declared empty because of a circle: the manager needs sendControl, sendControl posts accept,
  // and accept needs the manager. The lambdas take it by reference and read it only once it has
  // been created.
  std::shared_ptr<transport::Manager> host;
  std::vector<std::uint32_t> seen;  // OPEN_STREAM numbers in the order their writes began
  // writing is the number of OPEN_STREAM sends in progress, overlaps counts the sends that began
  // while another was running, and returned counts the Accept calls that have ended.
  int writing = 0, overlaps = 0, returned = 0;

  auto accept = [&] {
    auto [tester, local] = loopbackPair(ex);
    // Captures nothing, since the lambda object is gone when accept returns. The counter is passed
    // by reference and outlives the coroutine's use of it.
    auto run = [](std::shared_ptr<transport::Manager> m, std::shared_ptr<core::Scope> ctx, tcp::socket s,
                  int& done) -> asio::awaitable<void> {
      co_await m->Accept(ctx, std::move(s));
      ++done;
    };
    asio::co_spawn(ex, run(host, root, std::move(local), returned), rethrow);
  };
  auto sendControl = [&](const transport::Control& c) -> asio::awaitable<core::Status> {
    // Other messages succeed at once and stay out of the counters, so that only the order of the
    // opens is judged.
    if (c.Type != control::OpenStream) co_return core::Status();
    if (writing++ != 0) ++overlaps;
    seen.push_back(c.StreamID);
    // Posted now, so it runs before whatever the sender posts once it ends.
    if (c.StreamID < 3) asio::post(io, accept);
    if (c.StreamID == 2) {
      // Keeps the write of #2 in progress for 20 ms, long enough for #3 to join the queue. A
      // second sender would start #3 now and find writing at 1.
      asio::steady_timer slow(co_await asio::this_coro::executor, 20ms);
      (void)co_await slow.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    --writing;
    // The failure ends each stream in its opening, so its Accept returns without any peer to
    // answer. That is what brings returned to 3.
    co_return core::Error("relay write failed");
  };
  auto noBinary = [](std::vector<std::uint8_t>) -> asio::awaitable<core::Status> { co_return core::Status(); };
  // A HOST does not dial, so it gets no dial function.
  host = transport::Manager::Create(root->child(), transport::Role::Host, sendControl, noBinary, nullptr);
  // Spawned before the first connection, as without a vehicle Accept would refuse it and no
  // OPEN_STREAM would be written.
  asio::co_spawn(ex, host->SetVehicle(testVehicle()), rethrow);
  accept();
  // The time limit turns a sender that got stuck into a failed assertion on returned instead of a
  // test that hangs.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (returned < 3 && std::chrono::steady_clock::now() < limit) io.run_one_for(100ms);
  ASSERT_EQ(returned, 3);
  EXPECT_EQ(overlaps, 0) << "a second sender wrote beside the first";
  EXPECT_THAT(seen, ::testing::ElementsAre(1u, 2u, 3u));
  asio::co_spawn(ex, host->Close(), rethrow);
  root->cancel();
  // Lets the close and the cancelled work run while the manager, the counters and the event loop
  // they refer to are still alive.
  io.poll();
}

}  // namespace
