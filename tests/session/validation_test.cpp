// Checks of outside data: round-trip labels, LATENCY acceptance, network
// snapshots, vocabularies, relay id and name patterns and the public state.
#include "session/validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
// GCC 12 reports a false "may be used uninitialized" inside <regex> when
// building with the sanitizers (clang has no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <string>
#include <vector>

#include "session/message.h"
#include "session/network.h"
#include "session/vocabulary.h"

namespace {

using namespace session;

// NaN compares false with every number, so a range check written as "below 0 or above 10000" lets
// it through. The rows that use it pin that such a value is refused.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// The three limits do not fall the same way: 50 and 100 already belong to the worse label, while
// 200 is still "Fair" and "Poor" starts just above it. Changing a comparison from < to <= moves
// one of these rows.
TEST(Quality, Boundaries) {
  const std::vector<std::pair<double, std::string_view>> cases = {
      {0, "Excellent"}, {49.999, "Excellent"}, {50, "Good"},      {99.999, "Good"},
      {100, "Fair"},    {200, "Fair"},         {200.001, "Poor"}, {10000, "Poor"},
  };
  for (const auto& [rtt, label] : cases) EXPECT_EQ(Quality(rtt), label) << rtt;
}

// Each refused row breaks a single condition, so a failure points at the rule that moved. A report
// needs a present peer, an rtt from 0 to 10000 inclusive, the exact label Quality() gives for that
// rtt, and a measuredAt above 0. The Inf and 10000.001 rows carry the label "Poor", so the label
// cannot be what refuses them.
TEST(ValidLatency, AcceptanceRule) {
  struct Case {
    bool peer;
    double rtt;
    std::string quality;
    std::int64_t measuredAt;
    bool ok;
  };
  const std::vector<Case> cases = {
      {true, 100, "Fair", 1, true},          {true, 100, "Good", 1, false},  // 100 ms is "Fair"
      {false, 100, "Fair", 1, false},        {true, 0, "Excellent", 1, true},
      {true, 10000, "Poor", 1, true},        {true, 10000.001, "Poor", 1, false},
      {true, -0.001, "Excellent", 1, false}, {true, NaN, "Poor", 1, false},
      {true, Inf, "Poor", 1, false},         {true, 12, "excellent", 1, false},
      {true, 12, "Excellent", 0, false},     {true, 12, "Excellent", -5, false},
  };
  for (const auto& c : cases) {
    // A new message per row, so nothing but the listed values and the type differs between rows.
    message m;
    m.Type = msg::Latency;
    m.RTT = c.rtt;
    m.Quality = c.quality;
    m.MeasuredAt = c.measuredAt;
    EXPECT_EQ(validLatency(m, c.peer), c.ok) << c.rtt << " " << c.quality << " " << c.measuredAt;
  }
}

// A fixed time in milliseconds, so the rows on age and order do not depend on when the test runs.
// The JSON text further down spells out the same number.
constexpr std::int64_t Now = 1700000060000;

// Builds a snapshot that passes validation for 1 to 60 samples. With 5 samples the times run from
// Now - 4000 to Now; with 60 the oldest is at Now - 59000. A 61st reaches back to Now - 60000,
// which is also the age the "sample 60 s old" row refuses.
NetworkSnapshot snapshotWith(std::size_t samples) {
  NetworkSnapshot n;
  n.Timestamp = Now;
  n.Quality.Current = 12;
  n.Quality.Median = 11;
  n.Quality.P95 = 20;
  n.Quality.Jitter = 1;
  n.Quality.Loss = 0;
  n.Quality.State = "STABLE";
  // The list is optional and has to exist before anything is appended. Asking for 0 samples
  // therefore gives a list that is present but empty, which is a different state from no list.
  n.Samples.emplace();
  // i stays below samples, so the unsigned samples - 1 - i cannot wrap; with 0 samples the body is
  // not entered.
  for (std::size_t i = 0; i < samples; ++i) {
    // One a second, the newest at the snapshot's time.
    n.Samples->push_back({Now - static_cast<std::int64_t>(samples - 1 - i) * 1000, 12.0, 1.0});
  }
  return n;
}

// Every row starts from the same valid five-sample snapshot and bends one part of it, or replaces
// it altogether. The first row changes nothing and proves that the starting point passes, without
// which the refusals would mean little.
TEST(ValidNetwork, Limits) {
  struct Case {
    const char* name;
    std::function<void(NetworkSnapshot&)> change;
    bool ok;
  };
  // Turns a change to one sample into a change to the snapshot. It dereferences the optional list
  // without a check, so i has to be below 5, the size each row starts with. Both i and f are
  // captured by value because the returned function is called after this one has returned.
  auto sample = [](std::size_t i, auto f) {
    return [i, f](NetworkSnapshot& n) { f((*n.Samples)[i]); };
  };
  // Sample times must rise strictly, be newer than 60 s before the snapshot and not lie after it.
  // Sample 1 sits at Now - 3000: less 1000 it equals sample 0 at Now - 4000, less 1500 it falls
  // behind it, and both are refused. At the window's edge 60000 ms is too old and 59999 ms is
  // accepted. Absent figures and an absent sample rtt pass, but a figure that is present must be
  // in range.
  const std::vector<Case> cases = {
      {"valid", [](NetworkSnapshot&) {}, true},
      {"60 samples", [](NetworkSnapshot& n) { n = snapshotWith(60); }, true},
      {"61 samples", [](NetworkSnapshot& n) { n = snapshotWith(61); }, false},
      {"1 sample", [](NetworkSnapshot& n) { n = snapshotWith(1); }, true},
      {"no samples", [](NetworkSnapshot& n) { n.Samples->clear(); }, false},
      {"samples null", [](NetworkSnapshot& n) { n.Samples.reset(); }, false},
      {"equal timestamps", sample(1, [](LatencySample& s) { s.Timestamp -= 1000; }), false},
      {"decreasing timestamps", sample(1, [](LatencySample& s) { s.Timestamp -= 1500; }), false},
      {"sample 60 s old", sample(0, [](LatencySample& s) { s.Timestamp = Now - 60000; }), false},
      {"sample 59.999 s old", sample(0, [](LatencySample& s) { s.Timestamp = Now - 59999; }), true},
      {"sample after the snapshot", sample(4, [](LatencySample& s) { s.Timestamp = Now + 1; }),
       false},
      {"first sample at 0",
       [](NetworkSnapshot& n) {
         // The snapshot time moves down to 1000 so that a sample at 0 is well inside the 60 s
         // window. What refuses it is then its own value: the first sample has to be later than 0.
         n.Timestamp = 1000;
         n.Samples = std::vector<LatencySample>{{0, 1.0, 1.0}};
       },
       false},
      {"first sample at 1",
       [](NetworkSnapshot& n) {
         // The counterpart of the previous row: 1 is the smallest sample time that passes.
         n.Timestamp = 1000;
         n.Samples = std::vector<LatencySample>{{1, 1.0, 1.0}};
       },
       true},
      {"loss 100", [](NetworkSnapshot& n) { n.Quality.Loss = 100; }, true},
      {"loss 100.5", [](NetworkSnapshot& n) { n.Quality.Loss = 100.5; }, false},
      {"loss below 0", [](NetworkSnapshot& n) { n.Quality.Loss = -0.1; }, false},
      {"loss NaN", [](NetworkSnapshot& n) { n.Quality.Loss = NaN; }, false},
      {"state UNSTABLE", [](NetworkSnapshot& n) { n.Quality.State = "UNSTABLE"; }, true},
      {"state lower case", [](NetworkSnapshot& n) { n.Quality.State = "stable"; }, false},
      {"state empty", [](NetworkSnapshot& n) { n.Quality.State.clear(); }, false},
      {"figures absent",
       [](NetworkSnapshot& n) {
         // Current, median, P95 and jitter may be missing together. Loss and state keep their
         // values here; the rows above show that an empty state is refused.
         n.Quality.Current.reset();
         n.Quality.Median.reset();
         n.Quality.P95.reset();
         n.Quality.Jitter.reset();
       },
       true},
      {"current 10000", [](NetworkSnapshot& n) { n.Quality.Current = 10000; }, true},
      {"current 10000.5", [](NetworkSnapshot& n) { n.Quality.Current = 10000.5; }, false},
      {"median negative", [](NetworkSnapshot& n) { n.Quality.Median = -1; }, false},
      {"p95 infinite", [](NetworkSnapshot& n) { n.Quality.P95 = Inf; }, false},
      {"jitter too large", [](NetworkSnapshot& n) { n.Quality.Jitter = 10001; }, false},
      {"sample rtt absent", sample(2, [](LatencySample& s) { s.RTT.reset(); }), true},
      {"sample rtt too large", sample(2, [](LatencySample& s) { s.RTT = 10000.1; }), false},
      {"sample jitter negative", sample(2, [](LatencySample& s) { s.Jitter = -1; }), false},
      {"timestamp 0", [](NetworkSnapshot& n) { n.Timestamp = 0; }, false},
      {"timestamp at the end of 9999",
       [](NetworkSnapshot& n) {
         // The samples are replaced along with the timestamp, because the ones around Now would be
         // far older than 60 s seen from this time. The limit itself is still accepted.
         n.Timestamp = MaxTimestampMs;
         n.Samples = std::vector<LatencySample>{{MaxTimestampMs, 1.0, 1.0}};
       },
       true},
      {"timestamp after 9999",
       [](NetworkSnapshot& n) {
         // One millisecond more is refused. The sample moves too, so it stays level with the
         // snapshot and breaks neither the order nor the age rule.
         n.Timestamp = MaxTimestampMs + 1;
         n.Samples = std::vector<LatencySample>{{MaxTimestampMs + 1, 1.0, 1.0}};
       },
       false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, since the change works in place and would otherwise carry over into
    // the next one.
    NetworkSnapshot n = snapshotWith(5);
    c.change(n);
    EXPECT_EQ(validNetwork(n), c.ok) << c.name;
  }
  // No snapshot at all is valid, whereas a snapshot without its sample list is not, as the
  // "samples null" row shows.
  EXPECT_TRUE(validNetwork(std::optional<NetworkSnapshot>()));
}

TEST(ValidNetwork, NullSampleFromTheRelayIsInvalid) {
  // A null array element decodes to an empty sample, whose timestamp 0 breaks the order rule.
  auto m =
      decodeMessage(R"({"type":"NETWORK_QUALITY","network":{"timestamp":1700000060000,)"
                    R"("quality":{"packetLossPercent":0,"state":"STABLE"},"samples":[null]}})");
  // Decoding has to succeed for the next check to mean anything: the null element gets through the
  // decoder and is left for validNetwork to refuse.
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_FALSE(validNetwork(m->Network));
}

// oneOf compares whole strings exactly, with no folding of case and no trimming. An empty text
// matches only where the list itself holds an empty entry, and an empty list matches nothing.
TEST(Vocabulary, OneOfAndValidLoss) {
  EXPECT_TRUE(oneOf("b", {"a", "b"}));
  EXPECT_FALSE(oneOf("B", {"a", "b"}));
  EXPECT_FALSE(oneOf("b ", {"a", "b"}));
  EXPECT_FALSE(oneOf("", {"a", "b"}));
  EXPECT_TRUE(oneOf("", {"", "b"}));
  EXPECT_FALSE(oneOf("a", std::span<const std::string_view>()));

  for (std::string_view r : {"ERROR", "STALE", "MULTIPLE", "NOT_FOUND", "SEARCHING", "DISCONNECTED",
                             "NO_INTERFACE", "TOO_MANY_INTERFACES"}) {
    EXPECT_TRUE(validLoss(r)) << r;
  }
  // Loss reasons are a narrower set than the discovery words: "FOUND" is accepted as a discovery
  // status and "NO_RESPONSE" as a hint in the public state below, yet neither counts as a loss.
  for (std::string_view r : {"", "IDLE", "FOUND", "stale", "NOT FOUND", "NO_RESPONSE"}) {
    EXPECT_FALSE(validLoss(r)) << r;
  }
}

TEST(RelayPatterns, Boundaries) {
  // An id has 1 to 32 characters, lower-case letters, digits and hyphens, and starts with a letter
  // or digit. A hyphen at the end is allowed, as "a-" shows.
  const std::vector<std::pair<std::string, bool>> ids = {
      {"eu-west-1", true},
      {"EU-west-1", false},
      {"eu-wEst-1", false},
      {"-eu", false},
      {"0", true},
      {"a-", true},
      {"", false},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"eu_west", false},
      {"eu west", false},
  };
  for (const auto& [id, ok] : ids) EXPECT_EQ(validRelayID(id), ok) << id;
  // Names also allow capitals, spaces, dots and underscores after the first character, up to 48.
  // The limit to ASCII shows in the UTF-8 row, where one accented letter is two bytes outside the
  // accepted set.
  const std::vector<std::pair<std::string, bool>> names = {
      {"Frankfurt 1", true},
      {"EU-West_2.a", true},
      {" Frankfurt", false},
      {".x", false},
      {"x", true},
      {"", false},
      {"Fr\xC3\xA4nkfurt", false},
      {"a/b", false},
      {std::string(48, 'N'), true},
      {std::string(49, 'N'), false},
      {"a\tb", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(validRelayName(name), ok) << name;
}

// Uses the published expressions as the reference for the hand-written checks: both judge the same
// random texts and must agree on each one. Changing a pattern or its check without the other fails
// here.
TEST(RelayPatterns, HandWrittenChecksAgreeWithTheExpressions) {
  struct Pattern {
    std::string_view expression;
    std::function<bool(const std::string&)> check;
    std::string seed;
  };
  const std::vector<Pattern> patterns = {
      {pattern::RelayID, [](const std::string& s) { return validRelayID(s); }, "eu-west-1"},
      {pattern::RelayName, [](const std::string& s) { return validRelayName(s); },
       "Frankfurt 1.a_b-c"},
  };
  // Holds both ends of each letter and digit range, the punctuation the patterns allow, and
  // characters they refuse: tab, slash and a byte outside ASCII. A random text therefore lands on
  // a boundary often.
  const std::string alphabet = "az09AZ-_. \t/\xC3";
  // The fixed seed repeats the same texts on each run with the same standard library, so a
  // mismatch can be reproduced.
  std::mt19937 rng(7);
  for (const auto& p : patterns) {
    const std::regex re{std::string(p.expression)};
    int matched = 0;
    for (int i = 0; i < 20000; ++i) {
      // Random texts of 0 to 50 characters, half of them grown from the seed.
      std::string s = i % 2 ? p.seed : "";
      // A length no greater than the starting text leaves that text as it is. With the 9-character
      // id seed, draws of 0 to 9 test the seed unchanged. Lengths up to 50 pass both limits, 32
      // and 48.
      std::size_t length = std::uniform_int_distribution<std::size_t>(0, 50)(rng);
      while (s.size() < length)
        s += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
      // regex_match has to cover the whole text, so a valid part inside a longer invalid text does
      // not count.
      bool want = std::regex_match(s, re);
      matched += want;
      ASSERT_EQ(p.check(s), want) << p.expression << " on \"" << s << "\"";
    }
    // Keeps the comparison from passing on refusals alone. For the id, the unchanged seed is
    // expected in about 10 of 51 draws over 10000 odd rounds, some 1960 matches, far above the 100
    // asked for.
    EXPECT_GT(matched, 100) << p.expression;
  }
}

// The gateway and the interface have different addresses on purpose of validity: the "invalid
// vehicle" row makes them equal and is refused.
enet::Identity vehicle() {
  enet::Identity v;
  v.VIN = "WBA00000000000001";
  v.GatewayIP = "169.254.10.20";
  v.InterfaceName = "en7";
  v.InterfaceAddress = "169.254.10.1";
  v.Protocol = "HSFZ";
  return v;
}

// A connected HOST state with every checked member filled.
State fullState() {
  // Rows rely on this state passing as a whole, so each refusal comes from the one change made to
  // it. A new rule in ValidPublicState may need a matching value here.
  State s = initialState("HOST");
  s.Network = snapshotWith(3);
  s.RelayID = "eu-west-1";
  s.RelayName = "Frankfurt";
  s.RelaySelection = "SELECTED";
  s.Status = "CONNECTED";
  s.BridgeStatus = "READY";
  s.Vehicle = vehicle();
  s.DiscoveryStatus = "FOUND";
  s.Code = "VANT-ABCDEF";
  s.PeerConnected = true;
  // The round-trip time, its label and its time are checked as a group. 99.9 lies just under the
  // limit for "Good", so raising it to 100 without touching the label is enough to break the
  // state.
  s.RTT = 99.9;
  s.Quality = "Good";
  s.MeasuredAt = Now;
  s.LastDisconnect = "Relay connection lost";
  s.Stats.LastReason = "EOF";
  return s;
}

TEST(ValidPublicState, Rules) {
  struct Case {
    const char* name;
    std::function<void(State&)> change;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"full state", [](State&) {}, true},
      {"fresh state", [](State& s) { s = initialState("CLIENT"); }, true},
      {"invalid network", [](State& s) { s.Network->Quality.Loss = 100.5; }, false},
      {"no network", [](State& s) { s.Network.reset(); }, true},
      {"relay id upper case", [](State& s) { s.RelayID = "EU-west-1"; }, false},
      {"relay id of 33", [](State& s) { s.RelayID = std::string(33, 'a'); }, false},
      {"relay id of 32", [](State& s) { s.RelayID = std::string(32, 'a'); }, true},
      {"relay name with slash", [](State& s) { s.RelayName = "a/b"; }, false},
      {"relay selection unknown", [](State& s) { s.RelaySelection = "DONE"; }, false},
      {"relay selection empty", [](State& s) { s.RelaySelection.clear(); }, true},
      {"status empty", [](State& s) { s.Status.clear(); }, false},
      {"status lower case", [](State& s) { s.Status = "connected"; }, false},
      {"bridge status empty", [](State& s) { s.BridgeStatus.clear(); }, false},
      {"bridge status unknown", [](State& s) { s.BridgeStatus = "RUNNING"; }, false},
      {"discovery searching", [](State& s) { s.DiscoveryStatus = "SEARCHING"; }, true},
      {"discovery too many", [](State& s) { s.DiscoveryStatus = "TOO_MANY_INTERFACES"; }, true},
      {"discovery empty", [](State& s) { s.DiscoveryStatus.clear(); }, false},
      {"hint no response", [](State& s) { s.DiscoveryHint = "NO_RESPONSE"; }, true},
      {"hint unknown", [](State& s) { s.DiscoveryHint = "TIMEOUT"; }, false},
      {"code with digit one", [](State& s) { s.Code = "VANT-ABCDE1"; }, false},
      {"code with I", [](State& s) { s.Code = "VANT-ABCDEI"; }, false},
      {"code with O", [](State& s) { s.Code = "VANT-ABCDEO"; }, false},
      {"code with zero", [](State& s) { s.Code = "VANT-ABCDE0"; }, false},
      {"code with two", [](State& s) { s.Code = "VANT-ABCDE2"; }, true},
      {"code empty", [](State& s) { s.Code.clear(); }, true},
      {"invalid vehicle", [](State& s) { s.Vehicle->GatewayIP = s.Vehicle->InterfaceAddress; },
       false},
      {"no vehicle", [](State& s) { s.Vehicle.reset(); }, true},
      {"rtt 100 labelled Good", [](State& s) { s.RTT = 100.0; }, false},
      {"rtt 100 labelled Fair",
       [](State& s) {
         // The label has to follow the number: 100 with "Good" is refused in the row before, and
         // "Fair" makes the same time valid.
         s.RTT = 100.0;
         s.Quality = "Fair";
       },
       true},
      {"rtt above 10000",
       [](State& s) {
         // Carries the label that belongs to a time this long, which leaves the upper limit as the
         // reason for the refusal.
         s.RTT = 10000.5;
         s.Quality = "Poor";
       },
       false},
      {"rtt NaN",
       [](State& s) {
         s.RTT = NaN;
         s.Quality = "Poor";
       },
       false},
      {"rtt negative",
       [](State& s) {
         s.RTT = -1;
         s.Quality = "Excellent";
       },
       false},
      {"measuredAt null", [](State& s) { s.MeasuredAt.reset(); }, false},
      {"quality null", [](State& s) { s.Quality.reset(); }, false},
      {"only measuredAt",
       [](State& s) {
         // A time of measurement without a value is refused: the three members are either all
         // present or all null, as the next row has them.
         s.RTT.reset();
         s.Quality.reset();
       },
       false},
      {"latency all null",
       [](State& s) {
         s.RTT.reset();
         s.Quality.reset();
         s.MeasuredAt.reset();
       },
       true},
      {"error of 200 bytes", [](State& s) { s.Error = std::string(200, 'e'); }, true},
      {"error of 201 bytes", [](State& s) { s.Error = std::string(201, 'e'); }, false},
      {"error with line feed", [](State& s) { s.Error = "a\nb"; }, false},
      {"error with carriage return", [](State& s) { s.Error = "a\rb"; }, false},
      {"error with NUL", [](State& s) { s.Error = std::string("a\0b", 3); }, false},
      {"last disconnect unknown", [](State& s) { s.LastDisconnect = "Relay gone"; }, false},
      {"last disconnect empty", [](State& s) { s.LastDisconnect.clear(); }, true},
      {"stream reason unknown", [](State& s) { s.Stats.LastReason = "RESET"; }, false},
      {"stream reason capacity", [](State& s) { s.Stats.LastReason = "CAPACITY"; }, true},
      // Not checked here.
      {"role and helper members",
       [](State& s) {
         // Even a line feed passes here, though it is refused in the error text. These members
         // have no rule in ValidPublicState, so a caller cannot take its result as a judgement on
         // them.
         s.Role = "x";
         s.HelperStatus = "?";
         s.HelperPairingCode = "\n";
       },
       true},
      {"telemetry", [](State& s) { s.Telemetry.Status = "NONSENSE"; }, true},
  };
  for (const auto& c : cases) {
    State s = fullState();
    c.change(s);
    EXPECT_EQ(ValidPublicState(s), c.ok) << c.name;
  }
}

// Runs through the vocabulary lists themselves, so a word added there is covered without a new
// row. Each word is tried while the other members keep fullState's values, which means a rule
// tying, say, Status to PeerConnected would show up as a failure here.
TEST(ValidPublicState, EveryVocabularyValuePasses) {
  const std::vector<
      std::pair<std::function<void(State&, std::string_view)>, std::span<const std::string_view>>>
      members = {
          {[](State& s, std::string_view v) { s.Status = v; }, vocabulary::Status},
          {[](State& s, std::string_view v) { s.BridgeStatus = v; }, vocabulary::BridgeStatus},
          {[](State& s, std::string_view v) { s.DiscoveryStatus = v; },
           vocabulary::DiscoveryStatus},
          {[](State& s, std::string_view v) { s.DiscoveryHint = v; }, vocabulary::DiscoveryHint},
          {[](State& s, std::string_view v) { s.RelaySelection = v; }, vocabulary::RelaySelection},
          {[](State& s, std::string_view v) { s.LastDisconnect = v; }, vocabulary::LastDisconnect},
          {[](State& s, std::string_view v) { s.Stats.LastReason = v; },
           vocabulary::StreamDisconnectReason},
      };
  for (const auto& [set, values] : members) {
    for (std::string_view v : values) {
      // Starts over for each word, so a value set for one member does not linger while the next
      // one is tested.
      State s = fullState();
      set(s, v);
      EXPECT_TRUE(ValidPublicState(s)) << v;
      set(s, std::string(v) + "X");
      // The same word with an X appended has to fail, which shows the member is really compared
      // against its list. This holds as long as no list contains both a word and that word
      // followed by X.
      EXPECT_FALSE(ValidPublicState(s)) << v << "X";
    }
  }
}

}  // namespace
