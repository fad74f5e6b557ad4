// The relay's round-trip window: which samples it keeps, the figures of its
// snapshot, losses, and the messages built from it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "latency.h"
#include "session/message.h"
#include "session/network.h"

namespace {

using devrelay::LatencyReading;
using devrelay::LatencyWindow;

// Times reach the window as arguments, so the tests use made-up milliseconds from this base and
// never wait on a real clock.
constexpr std::int64_t T0 = 1'700'000'000'000;

// One step of a case: a round trip to report, or a lost probe when rtt is absent.
struct Event {
  std::int64_t at;  // ms after T0
  std::optional<double> rtt;  // absent: a lost probe
};

// The figures wanted after the last event. The two vectors run in parallel, one entry per kept
// sample; a lost probe has no entry in either and shows only in loss. The first kept sample has no
// predecessor, so its jitter is absent.
struct Expect {
  std::vector<std::int64_t> timestamps;  // ms after T0
  std::vector<std::optional<double>> jitters;
  double current, median, p95;
  std::optional<double> jitter;
  double loss;
  std::string_view state;
};

// Replays each case into a fresh window and checks the reading returned by the last report. A case
// has to end with a report, because a loss after it would not show in that reading.
TEST(DevRelayLatency, SnapshotFiguresOverTheWindow) {
  struct Case {
    std::string name;
    std::vector<Event> events;
    // In "median of an even count" the sorted values are 10, 20, 30, 40: the median is (20 + 30) /
    // 2 = 25, the steps 30, 20, 10 average to a jitter of 20, and p95 is the fourth value, 40. In
    // "one loss in four" three reports and one loss give 25 percent.
    Expect want;
  } cases[] = {
      {"three reports",
       {{1000, 10}, {2000, 20}, {3000, 30}},
       {{1000, 2000, 3000}, {std::nullopt, 10, 10}, 30, 20, 30, 10, 0, "STABLE"}},
      {"median of an even count",
       {{0, 40}, {1, 10}, {2, 30}, {3, 20}},
       {{0, 1, 2, 3}, {std::nullopt, 30, 20, 10}, 20, 25, 40, 20, 0, "STABLE"}},
      {"jitter to three decimals",
       {{0, 12.3}, {1, 12.346}},
       {{0, 1}, {std::nullopt, 0.046}, 12.346, 12.323, 12.346, 0.046, 0, "STABLE"}},
      {"same millisecond: bumped",
       {{5000, 10}, {5000, 11}, {5000, 12}},
       {{5000, 5001, 5002}, {std::nullopt, 1, 1}, 12, 11, 12, 1, 0, "STABLE"}},
      {"a clock step back: still increasing",
       {{5000, 10}, {4000, 10}},
       {{5000, 5001}, {std::nullopt, 0}, 10, 10, 10, 0, 0, "STABLE"}},
      {"older than 60 s: gone",
       {{0, 100}, {60'000, 10}},
       {{60'000}, {std::nullopt}, 10, 10, 10, std::nullopt, 0, "STABLE"}},
      {"just within 60 s: kept",
       {{1, 100}, {60'000, 10}},
       {{1, 60'000}, {std::nullopt, 90}, 10, 55, 100, 90, 0, "UNSTABLE"}},
      {"one loss in four",
       {{0, 10}, {1000, 10}, {2000, std::nullopt}, {3000, 10}},
       {{0, 1000, 3000}, {std::nullopt, 0, 0}, 10, 10, 10, 0, 25, "UNSTABLE"}},
      {"a loss older than 60 s no longer counts",
       {{0, std::nullopt}, {1000, 10}, {60'001, 10}},
       {{1000, 60'001}, {std::nullopt, 0}, 10, 10, 10, 0, 0, "STABLE"}},
      {"high jitter",
       {{0, 10}, {1000, 50}},
       {{0, 1000}, {std::nullopt, 40}, 50, 30, 50, 40, 0, "UNSTABLE"}},
      {"jitter just below the bound",
       {{0, 10}, {1000, 39.998}},
       {{0, 1000}, {std::nullopt, 29.998}, 39.998, 24.999, 39.998, 29.998, 0, "STABLE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LatencyWindow w;
    std::optional<LatencyReading> last;
    for (const Event& e : c.events) {
      if (e.rtt) {
        last = w.Report(*e.rtt, T0 + e.at);
      } else {
        w.Lost(T0 + e.at);
      }
    }
    // Stops here if no event was a report, since the lines below dereference the reading.
    ASSERT_TRUE(last);
    const session::NetworkSnapshot& n = last->Network;
    EXPECT_TRUE(session::validNetwork(n));
    ASSERT_TRUE(n.Samples);
    std::vector<std::int64_t> timestamps;
    std::vector<std::optional<double>> jitters;
    for (const session::LatencySample& s : *n.Samples) {
      timestamps.push_back(s.Timestamp - T0);
      jitters.push_back(s.Jitter);
    }
    EXPECT_EQ(timestamps, c.want.timestamps);
    // Doubles are compared exactly, which works because the jitter is rounded: 12.346 - 12.3 is
    // not quite 0.046 in binary.
    EXPECT_EQ(jitters, c.want.jitters);
    EXPECT_EQ(last->MeasuredAt, n.Samples->back().Timestamp);
    EXPECT_EQ(last->RTT, *n.Samples->back().RTT);
    // The snapshot is never stamped earlier than its newest sample. With three reports at 5000 the
    // last sample is bumped to 5002, and so is the snapshot.
    EXPECT_EQ(n.Timestamp, std::max(T0 + c.events.back().at, n.Samples->back().Timestamp));
    EXPECT_EQ(n.Quality.Current, c.want.current);
    EXPECT_EQ(n.Quality.Median, c.want.median);
    EXPECT_EQ(n.Quality.P95, c.want.p95);
    EXPECT_EQ(n.Quality.Jitter, c.want.jitter);
    EXPECT_EQ(n.Quality.Loss, c.want.loss);
    EXPECT_EQ(n.Quality.State, c.want.state);
  }
}

// Report i has the value i, so the kept values show which samples were dropped: the oldest 40. The
// last check asks at the moment the newest sample turns exactly 60 s old; the losses are younger,
// but they do not make a snapshot.
TEST(DevRelayLatency, KeepsAtMostSixtySamples) {
  LatencyWindow w;
  LatencyReading r;
  for (int i = 1; i <= 100; ++i) r = w.Report(i, T0 + i);
  ASSERT_EQ(r.Network.Samples->size(), 60u);
  EXPECT_EQ(*r.Network.Samples->front().RTT, 41);
  EXPECT_EQ(*r.Network.Samples->back().RTT, 100);
  // Nearest rank: the 57th of 41..100.
  EXPECT_EQ(r.Network.Quality.P95, 97);
  // The mean of the 30th and 31st values, 70 and 71.
  EXPECT_EQ(r.Network.Quality.Median, 70.5);
  EXPECT_TRUE(session::validNetwork(r.Network));

  // Losses are bounded the same way: 100 of them still leave a valid rate.
  for (int i = 0; i < 100; ++i) w.Lost(T0 + 200 + i);
  std::optional<session::NetworkSnapshot> n = w.Snapshot(T0 + 300);
  ASSERT_TRUE(n);
  // 60 samples against 60 counted losses give 50 percent; if all 100 losses counted it would be
  // 62.5.
  EXPECT_EQ(n->Quality.Loss, 50);
  EXPECT_TRUE(session::validNetwork(*n));

  // Once every sample is older than the window there is nothing to show.
  EXPECT_FALSE(w.Snapshot(T0 + 100 + 60'000));
}

TEST(DevRelayLatency, CountsConsecutiveLosses) {
  LatencyWindow w;
  EXPECT_EQ(w.Lost(T0), 1);
  EXPECT_EQ(w.Lost(T0 + 1000), 2);
  // Following 1 and 2, the third loss in a row has to reach the constant, which ties it to 3.
  EXPECT_EQ(w.Lost(T0 + 2000), devrelay::LatencyUnavailableAfter);
  EXPECT_FALSE(w.Snapshot(T0 + 2000)) << "losses alone make no snapshot";
  // A report ends the run of losses, so the next one counts as 1 again.
  w.Report(10, T0 + 3000);
  EXPECT_EQ(w.Lost(T0 + 4000), 1);
}

TEST(DevRelayLatency, MessagesDecodeAsTheAgentReadsThem) {
  const std::string latency = devrelay::encodeLatency(T0, 100);
  core::Result<session::message> m = session::decodeMessage(latency);
  ASSERT_TRUE(m) << latency;
  EXPECT_TRUE(session::validLatency(*m, true)) << latency;
  EXPECT_EQ(m->Quality, "Fair");
  EXPECT_EQ(m->MeasuredAt, T0);
  // Members in ascending order of name.
  std::vector<std::string> names;
  // Boost.JSON keeps an object's members in the order of the text, so iterating over them shows
  // the order the encoder wrote.
  const boost::json::value doc = boost::json::parse(latency);
  for (const auto& kv : doc.as_object()) names.emplace_back(kv.key());
  EXPECT_EQ(names, (std::vector<std::string>{"measuredAt", "quality", "rttMs", "type"}));

  LatencyWindow w;
  w.Report(20, T0);
  const std::string quality = devrelay::encodeNetworkQuality(w.Report(30, T0 + 1000).Network);
  core::Result<session::message> q = session::decodeMessage(quality);
  ASSERT_TRUE(q) << quality;
  ASSERT_TRUE(q->Network);
  EXPECT_TRUE(session::validNetwork(*q->Network));
  EXPECT_EQ(q->Network->Samples->size(), 2u);
  // The raw text is checked because decoding would not reveal the order: here timestamp comes
  // first inside network.
  EXPECT_TRUE(quality.starts_with(R"({"network":{"timestamp":)")) << quality;

  EXPECT_TRUE(session::decodeMessage(devrelay::encodeLatencyUnavailable()));
}

}  // namespace
