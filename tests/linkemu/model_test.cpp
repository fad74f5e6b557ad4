// The link emulator's rules without a network: the loss chain's long-run
// figures, the order within a flow, outages, the flow of a packet, and the
// commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

#include "command.h"
#include "model.h"

namespace {

using namespace std::chrono_literals;
using linkemu::Clock;
using linkemu::Direction;
using linkemu::Duration;
using linkemu::Fate;
using linkemu::FlowKey;
using linkemu::LinkModel;
using linkemu::Settings;

FlowKey flow(std::uint16_t port) {
  FlowKey k;
  k.family = 4;
  k.protocol = 6;
  k.sourcePort = port;
  k.destinationPort = 80;
  return k;
}

struct LossCase {
  const char* name;
  double percent;
  double burst;
  double expectedRun;  // mean length of a run of lost packets
  Duration gap{0};     // between one packet of a direction and the next
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LossChain : public ::testing::TestWithParam<LossCase> {};

// Over many packets the share lost and the length of the loss runs come out
// as the settings say, for each direction on its own while both carry traffic.
// Bursts are spells of time: packets further apart than a burst lasts are
// lost on their own, at the same average share.
TEST_P(LossChain, MatchesItsAverageAndBurstLengthPerDirection) {
  const LossCase c = GetParam();
  LinkModel model(Settings{0ms, 0ms, c.percent, c.burst}, 42);
  constexpr int Packets = 400000;
  auto now = Clock::now();
  struct Tally {
    int lost = 0, runs = 0;
    bool inRun = false;
  } tally[2];
  for (int i = 0; i < Packets; ++i) {
    for (Direction d : {Direction::Out, Direction::In}) {
      Tally& t = tally[static_cast<int>(d)];
      const bool lost = model.decide(flow(1), d, now).fate == Fate::LostAtRandom;
      t.lost += lost;
      t.runs += lost && !t.inRun;
      t.inRun = lost;
    }
    now += c.gap;
  }
  for (const Tally& t : tally) {
    const double share = 100.0 * t.lost / Packets;
    EXPECT_NEAR(share, c.percent, c.percent * 0.1);
    ASSERT_GT(t.runs, 0);
    EXPECT_NEAR(static_cast<double>(t.lost) / t.runs, c.expectedRun, c.expectedRun * 0.1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LossChain,
                         ::testing::Values(LossCase{"Random", 1, 0, 1 / 0.99}, LossCase{"Hotel", 3, 4, 4},
                                           LossCase{"LongBursts", 10, 20, 20},
                                           LossCase{"HotelPacketsOneMillisecondApart", 3, 4, 4, 1ms},
                                           LossCase{"HotelPacketsASecondApart", 3, 4, 1 / 0.97, 1s}),
                         [](const auto& info) { return std::string(info.param.name); });

// With jitter far larger than the gap between packets, release times within
// a flow never go backwards, while another flow is not held behind it.
TEST(LinkModel, JitterNeverReordersAFlowButFlowsAreIndependent) {
  LinkModel model(Settings{30ms, 10ms, 0, 0}, 3);
  auto now = Clock::now();
  Clock::time_point last{};
  bool overtaken = false;
  for (int i = 0; i < 2000; ++i, now += 100us) {
    const auto a = model.decide(flow(1), Direction::Out, now);
    ASSERT_EQ(a.fate, Fate::Release);
    EXPECT_GE(a.releaseAt, last) << "packet " << i;
    EXPECT_GE(a.releaseAt, now + 20ms);
    last = a.releaseAt;
    const auto b = model.decide(flow(2), Direction::Out, now);
    overtaken = overtaken || b.releaseAt < a.releaseAt;
  }
  EXPECT_TRUE(overtaken) << "flow 2 never left before flow 1: the flows are tied together";
}

TEST(LinkModel, AnOutageLosesEverythingUntilItsEnd) {
  LinkModel model(Settings{}, 1);
  const auto now = Clock::now();
  model.startOutage(now + 1s);
  EXPECT_EQ(model.decide(flow(1), Direction::Out, now).fate, Fate::LostInOutage);
  EXPECT_EQ(model.decide(flow(1), Direction::In, now + 999ms).fate, Fate::LostInOutage);
  EXPECT_EQ(model.decide(flow(1), Direction::Out, now + 1s).fate, Fate::Release);
  model.startOutage(Clock::time_point::max());
  EXPECT_EQ(model.decide(flow(1), Direction::Out, now + 1h).fate, Fate::LostInOutage);
  model.endOutage();
  EXPECT_EQ(model.decide(flow(1), Direction::Out, now + 1h).fate, Fate::Release);
}

TEST(FlowOf, ReadsAddressesAndPortsAndTellsDirectionsApart) {
  // IPv4 (header length 20), TCP 40000 -> 443 from 10.0.0.1 to 10.0.0.2.
  std::vector<std::uint8_t> p = {0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                                 0x9c, 0x40, 0x01, 0xbb};
  const FlowKey there = linkemu::FlowOf(p.data(), p.size());
  EXPECT_EQ(there.family, 4);
  EXPECT_EQ(there.protocol, 6);
  EXPECT_EQ(there.sourcePort, 40000);
  EXPECT_EQ(there.destinationPort, 443);
  std::vector<std::uint8_t> reply = p;
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
  std::swap_ranges(reply.begin() + 20, reply.begin() + 22, reply.begin() + 22);
  EXPECT_FALSE(linkemu::FlowOf(reply.data(), reply.size()) == there);
  // A later fragment carries no ports: it must not be read as if it did.
  std::vector<std::uint8_t> fragment = p;
  fragment[7] = 0x10;
  EXPECT_EQ(linkemu::FlowOf(fragment.data(), fragment.size()).sourcePort, 0);
  // Too short for its header length: the shared empty flow.
  EXPECT_EQ(linkemu::FlowOf(p.data(), 12).family, 0);
}

TEST(Commands, ParseWhatTheReadmeShowsAndRefuseTheRest) {
  const Settings current{};
  struct Case {
    const char* line;
    bool valid;
  };
  for (const Case c : {Case{"profile far", true}, Case{"profile moon", false}, Case{"delay 30ms 7.5ms", true},
                       Case{"delay 40", false}, Case{"delay -1s", false}, Case{"jitter 250us", true},
                       Case{"loss 3 burst 4", true}, Case{"loss 100", false}, Case{"loss 3 burst 0.5", false},
                       Case{"outage 10s", true}, Case{"outage on", true}, Case{"outage off", true},
                       Case{"outage", false}, Case{"stats", true}, Case{"quit", false}}) {
    const auto parsed = linkemu::ParseCommand(c.line, current);
    EXPECT_EQ(std::holds_alternative<linkemu::Command>(parsed), c.valid) << c.line;
  }
  const auto delay = std::get<linkemu::Command>(linkemu::ParseCommand("delay 30ms 7.5ms", current));
  const Settings& s = std::get<linkemu::SetSettings>(delay).settings;
  EXPECT_EQ(s.delay, 30ms);
  EXPECT_EQ(s.jitter, 7500us);
  EXPECT_EQ(linkemu::ParseDuration("1.5s"), linkemu::Duration(1500ms));
  EXPECT_EQ(linkemu::ParseDuration("2m"), linkemu::Duration(120s));
}

}  // namespace
