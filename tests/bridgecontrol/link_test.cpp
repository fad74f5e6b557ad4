// The helper link: frame encoding, the strict frame decoder, the receive
// rules, and frames on a real TLS connection with its limits and deadlines.
#include "bridgecontrol/link.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cctype>
#include <string>
#include <vector>

#include "support/io.h"
#include "tls_pair.h"

namespace {

using bridgecontrol::Frame;
using bridgecontrol::Side;
using bridgecontrol::Verdict;
namespace asio = boost::asio;

// Checks the helper link from the bottom up. Frames are first encoded and decoded as text, then
// judged by classify for the side that received them, then counted by RateWindow. The remaining
// tests send them between two Link objects over one TLS pair, where a frame is a four-byte length,
// high byte first, followed by that many bytes of JSON. Both ends share one io_context that is
// driven from the test's own thread, so a spawned task moves on only while a read or a send is
// being awaited.
TEST(HelperFrames, EncodeLeavesEmptyMembersOutAndInsertsTheStateAsItStands) {
  struct Case {
    Frame frame;
    std::string json;
  };
  // Members at their default (empty text, `failed` false) are left out, but `type` is written even
  // when it is empty. The text is compared byte for byte, so the order of the members is fixed as
  // well.
  const std::vector<Case> cases = {
      {{.Type = "HEARTBEAT"}, R"({"type":"HEARTBEAT"})"},
      {{.Type = "COMMAND", .ID = "7", .Command = "END_SESSION"}, R"({"type":"COMMAND","id":"7","command":"END_SESSION"})"},
      {{.Type = "RESULT", .ID = "7", .Failed = true}, R"({"type":"RESULT","id":"7","failed":true})"},
      {{.Type = "RESULT", .ID = "7"}, R"({"type":"RESULT","id":"7"})"},
      {{.Type = "STATE", .State = {R"({"role":"HOST"})"}}, R"({"type":"STATE","state":{"role":"HOST"}})"},
      {{}, R"({"type":""})"},
  };
  for (const auto& c : cases) {
    auto text = bridgecontrol::encodeFrame(c.frame);
    ASSERT_TRUE(text.ok()) << c.json;
    EXPECT_EQ(*text, c.json);
    // Members that were left out come back at their defaults, so the decoded frame has to equal
    // the one encoded.
    auto back = bridgecontrol::decodeFrame(*text);
    ASSERT_TRUE(back.ok()) << c.json;
    EXPECT_EQ(*back, c.frame);
  }
}

TEST(HelperFrames, StrictDecoding) {
  // The text around the id takes 28 bytes, so 8164 letters bring the body to exactly 8192, the
  // largest accepted; one more letter makes it 8193.
  const std::string padding(8192 - std::string(R"({"type":"HEARTBEAT","id":""})").size(), 'x');
  struct Case {
    std::string body;
    bool ok;
  };
  // Decoding judges form, not meaning. A heartbeat that carries an id passes here and is turned
  // away later by classify, and an explicit `"failed":false` is accepted although the encoder
  // leaves it out.
  const std::vector<Case> cases = {
      {R"({"type":"RESULT","id":"7","failed":false})", true},
      {R"({"type":"HEARTBEAT","id":")" + padding + R"("})", true},           // 8192 bytes
      {R"({"type":"HEARTBEAT","id":")" + padding + R"(x"})", false},         // 8193 bytes
      {R"({"type":"HEARTBEAT","extra":1})", false},                          // unknown member
      {R"({"type":"HEARTBEAT","type":"HEARTBEAT"})", false},                 // repeated name
      {R"({"type":"HEARTBEAT"} {"type":"HEARTBEAT"})", false},               // a second value
      {R"({"type":"HEARTBEAT"}x)", false},
      {R"({"type":7})", false},
      {R"({"type":"RESULT","failed":"yes"})", false},
      {R"([])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridgecontrol::decodeFrame(c.body).ok(), c.ok) << c.body.substr(0, 80) << " (" << c.body.size() << ")";
  }
}

TEST(HelperFrames, TheStateIsKeptAsItArrived) {
  struct Case {
    std::string body;
    std::string state;
  };
  // The state is cut out of the body as text, spaces included. In the second row the string holds
  // an escaped quote followed by closing brackets, which must not be taken for the end of the
  // array. In the last row the name is spelled with an escape and has to be unescaped before it
  // matches, and 2.50 keeps its trailing zero, which a parsed number would lose.
  const std::vector<Case> cases = {
      {R"({"type":"STATE","state":{"role":"HOST", "status":"IDLE"}})", R"({"role":"HOST", "status":"IDLE"})"},
      {R"({ "state" : [0.1, "a\"}]", {}] , "type":"STATE"})", R"([0.1, "a\"}]", {}])"},
      // Decoding takes the last member of the name in any case that is not null.
      {R"({"type":"STATE","State":{"a":1.50},"STATE":null})", R"({"a":1.50})"},
      {R"({"type":"STATE","state":1,"St\u0061te":2.50})", "2.50"},
  };
  for (const auto& c : cases) {
    auto f = bridgecontrol::decodeFrame(c.body);
    ASSERT_TRUE(f.ok()) << c.body;
    EXPECT_EQ(f->State.text, c.state) << c.body;
  }
}

// The state of a helper that a HOST accepts.
session::State helperState() {
  session::State s;
  s.Role = "HOST";
  return s;
}

std::string stateJSON(const session::State& s) { return *core::json::encode(s); }

// `name` with the case of its letters flipped where `bits` has a one.
std::string caseVariant(const std::string& name, unsigned bits) {
  // Bit i stands for character i: for "currentRttMs", 1 gives "CurrentRttMs" and 3 gives
  // "CUrrentRttMs". The shift needs names of at most 32 characters, and the result differs from
  // the name only where a chosen character is a letter.
  std::string out = name;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (bits & (1u << i)) {
      out[i] = static_cast<char>(std::isupper(out[i]) ? std::tolower(out[i]) : std::toupper(out[i]));
    }
  }
  return out;
}

TEST(HelperFrames, AStateNearTheLimitIsCheckedAsItArrived) {
  // A helper writes its round-trip times the short way (12.5); written again
  // they would read 1.25E1. The same member repeated under names that differ
  // in case only (decoding takes the last) brings the frame to the limit.
  session::State s = helperState();
  const std::int64_t now = 1'700'000'000'000;
  session::LatencySample sample;
  sample.Timestamp = now;
  sample.RTT = 12.5;
  s.Network.emplace();
  s.Network->Timestamp = now;
  s.Network->Quality.Current = 12.5;
  s.Network->Quality.State = "STABLE";
  s.Network->Samples = std::vector{sample};
  std::string state = stateJSON(s);
  const std::string member = R"("currentRttMs":12.5)";
  // The search text has to match the encoder's output exactly, short number included; the
  // assertion below stops the test if the encoder ever writes 12.5 another way.
  const std::size_t at = state.find(member);
  ASSERT_NE(at, std::string::npos) << state;
  const std::string head = R"({"type":"STATE","state":)";
  std::string repeated;
  // Counting starts at 1 because 0 would spell the name already in the state, and the decoder
  // refuses an exact repeat. A copy takes 20 bytes, so fewer than 410 fit in a frame, while the 12
  // letters give 4095 other spellings; the loop ends long before a spelling could come round
  // again.
  for (unsigned bits = 1;; ++bits) {
    const std::string more = "\"" + caseVariant("currentRttMs", bits) + R"(":12.5,)";
    // The extra 1 is the closing brace that is added to the body after the loop.
    if (head.size() + state.size() + repeated.size() + more.size() + 1 > bridgecontrol::MaxFrameBytes) break;
    repeated += more;
  }
  // The copies go in front of the original member, each with its own trailing comma, so the object
  // stays valid JSON and the original spelling remains the last one.
  state.insert(at, repeated);
  const std::string body = head + state + "}";
  ASSERT_LE(body.size(), bridgecontrol::MaxFrameBytes);
  // The premise: written again, the state alone would be over the limit.
  ASSERT_GT(boost::json::serialize(boost::json::parse(state)).size(), core::json::MaxDocumentBytes);

  auto f = bridgecontrol::decodeFrame(body);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->State.text, state);
  session::State decoded;
  // classify does the decoding of the state itself and leaves the result in `decoded`, which is
  // compared with the values put in at the start.
  ASSERT_EQ(bridgecontrol::classify(Side::Host, *f, decoded), Verdict::State);
  EXPECT_EQ(decoded.Network, s.Network);
}

TEST(HelperFrames, ReceiveRules) {
  session::State bad = helperState();
  bad.Role = "CLIENT";
  session::State five = helperState();
  // One above the highest stream count that is accepted; `four` below is the highest, and
  // `negative` lies just under the lowest.
  five.Stats.Active = 5;
  session::State negative = helperState();
  negative.Stats.Active = -1;
  session::State coded = helperState();
  coded.HelperPairingCode = "VTH1.x";
  session::State longer = helperState();
  longer.Stats.DurationMS = -1;
  session::State four = helperState();
  four.Stats.Active = 4;
  // The longest id a command may have; the 65-byte row adds one letter to it.
  const std::string id64(64, 'i');

  struct Case {
    const char* name;
    Side side;
    Frame frame;
    Verdict verdict;
  };
  // A frame has to suit the side that receives it: commands are for the helper, states and results
  // for the HOST. It also has to carry nothing beyond the members of its type, so a state with an
  // id or a command with a token ends the link. AUTH and ACCEPTED end it too, since their place is
  // before the link is in use.
  const std::vector<Case> cases = {
      {"heartbeat (HOST)", Side::Host, {.Type = "HEARTBEAT"}, Verdict::Ignore},
      {"heartbeat (helper)", Side::Helper, {.Type = "HEARTBEAT"}, Verdict::Ignore},
      {"heartbeat with id (HOST)", Side::Host, {.Type = "HEARTBEAT", .ID = "1"}, Verdict::End},
      {"heartbeat with id (helper)", Side::Helper, {.Type = "HEARTBEAT", .ID = "1"}, Verdict::End},
      {"command", Side::Helper, {.Type = "COMMAND", .ID = id64, .Command = "CREATE_SESSION"}, Verdict::Command},
      {"command END_SESSION", Side::Helper, {.Type = "COMMAND", .ID = "7", .Command = "END_SESSION"}, Verdict::Command},
      {"command 65-byte id", Side::Helper, {.Type = "COMMAND", .ID = id64 + "i", .Command = "END_SESSION"}, Verdict::End},
      {"command no id", Side::Helper, {.Type = "COMMAND", .Command = "END_SESSION"}, Verdict::End},
      {"command JOIN_SESSION", Side::Helper, {.Type = "COMMAND", .ID = "7", .Command = "JOIN_SESSION"}, Verdict::End},
      {"command with state", Side::Helper,
       {.Type = "COMMAND", .ID = "7", .Command = "END_SESSION", .State = {"{}"}}, Verdict::End},
      {"command failed", Side::Helper, {.Type = "COMMAND", .ID = "7", .Command = "END_SESSION", .Failed = true},
       Verdict::End},
      {"command with token", Side::Helper, {.Type = "COMMAND", .ID = "7", .Token = "t", .Command = "END_SESSION"},
       Verdict::End},
      {"command on the HOST", Side::Host, {.Type = "COMMAND", .ID = "7", .Command = "END_SESSION"}, Verdict::End},
      {"state", Side::Host, {.Type = "STATE", .State = {stateJSON(helperState())}}, Verdict::State},
      {"state with 4 streams", Side::Host, {.Type = "STATE", .State = {stateJSON(four)}}, Verdict::State},
      {"state CLIENT", Side::Host, {.Type = "STATE", .State = {stateJSON(bad)}}, Verdict::End},
      {"state 5 streams", Side::Host, {.Type = "STATE", .State = {stateJSON(five)}}, Verdict::End},
      {"state -1 streams", Side::Host, {.Type = "STATE", .State = {stateJSON(negative)}}, Verdict::End},
      {"state with a code", Side::Host, {.Type = "STATE", .State = {stateJSON(coded)}}, Verdict::End},
      {"state negative duration", Side::Host, {.Type = "STATE", .State = {stateJSON(longer)}}, Verdict::End},
      {"state unknown member", Side::Host, {.Type = "STATE", .State = {R"({"role":"HOST","x":1})"}}, Verdict::End},
      {"state with id", Side::Host, {.Type = "STATE", .ID = "1", .State = {stateJSON(helperState())}}, Verdict::End},
      {"state on the helper", Side::Helper, {.Type = "STATE", .State = {stateJSON(helperState())}}, Verdict::End},
      {"result", Side::Host, {.Type = "RESULT", .ID = "7"}, Verdict::Result},
      {"result failed", Side::Host, {.Type = "RESULT", .ID = "7", .Failed = true}, Verdict::Result},
      {"result with command", Side::Host, {.Type = "RESULT", .ID = "7", .Command = "END_SESSION"}, Verdict::End},
      {"result on the helper", Side::Helper, {.Type = "RESULT", .ID = "7"}, Verdict::End},
      {"auth", Side::Host, {.Type = "AUTH", .Token = "t"}, Verdict::End},
      {"accepted", Side::Helper, {.Type = "ACCEPTED"}, Verdict::End},
      {"unknown type", Side::Host, {.Type = "HELLO"}, Verdict::End},
      {"empty type", Side::Helper, {}, Verdict::End},
  };
  for (const auto& c : cases) {
    // A new state for each row, so that nothing decoded for an earlier one can influence the
    // verdict.
    session::State decoded;
    EXPECT_EQ(bridgecontrol::classify(c.side, c.frame, decoded), c.verdict) << c.name;
  }
}

TEST(HelperFrames, RateWindow) {
  // The times are made up and passed in, so the outcome does not depend on how fast the test runs.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  bridgecontrol::RateWindow rate(start, std::chrono::milliseconds(1000));
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(rate.count(start + std::chrono::milliseconds(i))) << i;
  EXPECT_FALSE(rate.count(start + std::chrono::milliseconds(999)));  // the 101st in the window

  // The window is fixed, not sliding. It opens at `start`, and the frame at exactly 1000 ms
  // belongs to the next one, although 100 frames were counted only 500 ms earlier.
  bridgecontrol::RateWindow fresh(start, std::chrono::milliseconds(1000));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(fresh.count(start + std::chrono::milliseconds(500)));
  EXPECT_TRUE(fresh.count(start + std::chrono::milliseconds(1000)));  // a new window
}

// A link on the server end of a loopback TLS connection, and the raw client end.
struct LinkFixture {
  explicit LinkFixture(bridgecontrol::LinkTimings timings = {}) {
    // The client context accepts this server's certificate and no other, and it has to exist
    // before the handshake in makeTlsPair uses it.
    client = testsupport::trustingOnly(server.credential.certificate.get());
    pair = testsupport::makeTlsPair(io, server, *client);
    link = std::make_shared<bridgecontrol::Link>(pair.server, timings);
    peer = std::make_shared<bridgecontrol::Link>(pair.client, timings);
  }

  // Writes raw bytes from the client end.
  void writeRaw(const std::string& bytes) {
    // Goes beneath `peer`, so it can write what Link::send would refuse. The stream and the bytes
    // are parameters, not captures: a coroutine keeps its parameters in its own frame, while
    // captures live in the lambda object, which may be gone when it resumes.
    auto write = [](std::shared_ptr<bridgecontrol::Link::Stream> s, std::string b) -> asio::awaitable<bool> {
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      co_return !ec;
    };
    ASSERT_TRUE(testsupport::runAwaitable(io, write(pair.client, bytes)));
  }

  core::Result<Frame> read(bridgecontrol::Link& at) {
    return testsupport::runAwaitable(io, at.read(), std::chrono::seconds(15));
  }
  core::Status send(bridgecontrol::Link& at, const Frame& f) { return testsupport::runAwaitable(io, at.send(f)); }

  // Declared first and so destroyed last, after the streams and links that run on it.
  asio::io_context io;
  testsupport::PairingServer server;
  std::unique_ptr<asio::ssl::context> client;
  testsupport::TlsPair pair;
  std::shared_ptr<bridgecontrol::Link> link;
  std::shared_ptr<bridgecontrol::Link> peer;  // over the client end, for frames both ways
};

// Takes the length apart from the body so that the two can disagree. The high byte comes first: 20
// becomes 00 00 00 14 and 8193 becomes 00 00 20 01, in hexadecimal.
std::string prefixed(std::uint32_t n, const std::string& body) {
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

std::string framed(const std::string& body) { return prefixed(static_cast<std::uint32_t>(body.size()), body); }

TEST(HelperLink, LargestFrameGoesThroughAndALargerOneLeavesTheLinkUsable) {
  LinkFixture f;
  const std::string overhead = R"({"type":"RESULT","id":""})";
  // The JSON around the id takes 25 bytes, which leaves 8167 for the id and makes a body of
  // exactly 8192.
  Frame largest{.Type = "RESULT", .ID = std::string(8192 - overhead.size(), 'a')};
  ASSERT_TRUE(f.send(*f.peer, largest).ok());
  auto got = f.read(*f.link);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, largest);

  Frame over = largest;
  over.ID += 'a';
  // The refusal has to come before a single byte is written. Had a prefix or part of the body gone
  // out, the heartbeat that follows would be read out of step.
  auto refused = f.send(*f.peer, over);
  EXPECT_EQ(refused.message(), bridgecontrol::ErrHelperUnavailable);
  ASSERT_TRUE(f.send(*f.peer, Frame{.Type = "HEARTBEAT"}).ok());  // still open
  got = f.read(*f.link);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Type, "HEARTBEAT");
}

TEST(HelperLink, BadPrefixesAndBodiesFailTheRead) {
  // The first three rows fail on the prefix, the others on the body. "huge" sends no body at all,
  // so the read has to give up on the length alone and not wait for bytes to arrive.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"zero length", prefixed(0, "")},
      {"8193", prefixed(8193, std::string(8193, ' '))},
      {"huge", prefixed(0xFFFFFFFF, "")},
      {"unknown member", framed(R"({"type":"RESULT","extra":1})")},
      {"second value", framed(R"({"type":"HEARTBEAT"} null)")},
      {"not JSON", framed("HEARTBEAT")},
  };
  for (const auto& [name, bytes] : cases) {
    // A new connection for each row, as a read that failed leaves nothing to go on with.
    LinkFixture f;
    f.writeRaw(bytes);
    auto got = f.read(*f.link);
    ASSERT_FALSE(got.ok()) << name;
    // Whatever the cause, the caller gets the same kind of error with the same text.
    EXPECT_TRUE(got.error().is(bridgecontrol::HelperUnavailable)) << name;
    EXPECT_EQ(got.error().message(), bridgecontrol::ErrHelperUnavailable) << name;
  }
}

TEST(HelperLink, AStalledPeerHitsTheReadDeadline) {
  bridgecontrol::LinkTimings quick;
  quick.read = std::chrono::milliseconds(300);
  // The peer goes silent at three points: before the first byte, inside the body (20 bytes
  // announced, 8 sent) and inside the prefix. The last string is given its length because a
  // literal starting with a zero byte would otherwise count as empty.
  for (const std::string& partial : {std::string(), prefixed(20, R"({"type":)"), std::string("\0\0", 2)}) {
    LinkFixture f(quick);
    if (!partial.empty()) f.writeRaw(partial);  // stops mid-frame
    // Taken before the read begins, so a read that ran into its deadline cannot seem shorter than
    // it. An earlier failure would have another cause and fails the last check.
    const auto start = std::chrono::steady_clock::now();
    auto got = f.read(*f.link);
    EXPECT_FALSE(got.ok());
    EXPECT_GE(std::chrono::steady_clock::now() - start, quick.read);
  }
}

TEST(HelperLink, AStalledWriteHitsTheWriteDeadline) {
  bridgecontrol::LinkTimings quick;
  quick.write = std::chrono::milliseconds(200);
  LinkFixture f(quick);
  // Nobody reads the other end: once the socket buffers are full a send stalls.
  const Frame big{.Type = "RESULT", .ID = std::string(8000, 'a')};
  bool failed = false;
  // A frame takes 8029 bytes with its prefix, so the cap allows about 800 MB, meant to be far more
  // than the buffers hold. It only makes sure that the loop ends if no send ever fails.
  for (int i = 0; i < 100'000 && !failed; ++i) failed = !f.send(*f.link, big).ok();
  ASSERT_TRUE(failed);
  EXPECT_FALSE(f.send(*f.link, Frame{.Type = "HEARTBEAT"}).ok());  // the deadline closed the link
}

TEST(HelperLink, ADeadlineThatPassesAsItsOperationCompletesLeavesTheLinkOpen) {
  LinkFixture f;
  const Frame beat{.Type = "HEARTBEAT"};
  // `link` has to have written once and read once before its deadlines can be fired late, hence a
  // heartbeat each way.
  ASSERT_TRUE(f.send(*f.link, beat).ok());
  ASSERT_TRUE(f.read(*f.peer).ok());
  ASSERT_TRUE(f.send(*f.peer, beat).ok());
  ASSERT_TRUE(f.read(*f.link).ok());
  // Both timers deliver their handlers only now, after the write and the read completed.
  EXPECT_TRUE(testsupport::runAwaitable(f.io, f.link->fireLastDeadlinesForTesting()));
  // A late handler must see that its operation is over. If it closed the link all the same, one of
  // these four would fail.
  EXPECT_TRUE(f.send(*f.link, beat).ok());
  EXPECT_TRUE(f.read(*f.peer).ok());
  EXPECT_TRUE(f.send(*f.peer, beat).ok());
  EXPECT_TRUE(f.read(*f.link).ok());
}

TEST(HelperLink, KeepalivesKeepAnIdleLinkUp) {
  bridgecontrol::LinkTimings quick;
  quick.read = std::chrono::milliseconds(300);
  // Three heartbeats fit into one read deadline, so a single late one does not end the link.
  quick.keepalive = std::chrono::milliseconds(100);
  LinkFixture f(quick);
  auto scope = core::Scope::root(f.io.get_executor());
  asio::co_spawn(f.io, f.peer->keepalive(scope), asio::detached);
  // Well past the read deadline several times over, every read gets a heartbeat.
  for (int i = 0; i < 10; ++i) {
    auto got = f.read(*f.link);
    ASSERT_TRUE(got.ok()) << i;
    EXPECT_TRUE(bridgecontrol::heartbeat(*got));
  }
  // Ending the keepalive closes the sender's side; the reader notices.
  scope->cancel();
  bool failed = false;
  // Heartbeats sent before the cancel may still be on their way and are read first, so the failure
  // need not come on the first read.
  for (int i = 0; i < 5 && !failed; ++i) failed = !f.read(*f.link).ok();
  EXPECT_TRUE(failed);
  EXPECT_FALSE(f.send(*f.peer, Frame{.Type = "HEARTBEAT"}).ok());
}

TEST(HelperLink, ConcurrentSendersNeverInterleave) {
  LinkFixture f;
  const int senders = 20;
  auto sent = std::make_shared<int>(0);
  for (int i = 0; i < senders; ++i) {
    // 20 senders get the letters a to t, one each, and an id made of that letter alone. A frame
    // mixed from two senders would show a second letter, or fail to decode.
    Frame big{.Type = "RESULT", .ID = std::string(4000, static_cast<char>('a' + i % 26))};
    asio::co_spawn(f.io, f.peer->send(big), [sent](std::exception_ptr, core::Status st) {
      if (st.ok()) ++*sent;
    });
  }
  // The frames may arrive in any order; what counts is that each one is whole.
  for (int i = 0; i < senders; ++i) {
    auto got = f.read(*f.link);
    ASSERT_TRUE(got.ok()) << i;
    ASSERT_EQ(got->ID.size(), 4000u);
    EXPECT_EQ(got->ID.find_first_not_of(got->ID[0]), std::string::npos);
  }
  EXPECT_EQ(*sent, senders);
}

}  // namespace
