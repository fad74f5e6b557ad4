// What the emulated link does to each packet: the settings of a profile
// (delay, jitter, loss, outage) and the decision for one packet, drop or
// release at a time. No I/O here, so the rules can be read and tested alone.
//
// Every figure applies per direction: a packet leaving through the link and
// one arriving over it each get the one-way delay, so a round trip costs twice
// the one-way delay. Each direction keeps its own loss state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace linkemu {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

struct Settings {
  Duration delay{0};    // one way
  Duration jitter{0};   // each packet's delay is uniform in [delay - jitter, delay + jitter], never below 0
  double lossPercent = 0;  // share of the packets of one direction that are lost, on average
  // 0: each packet is lost on its own with lossPercent. Otherwise losses come in
  // bursts of this many packets on average (a two-state good/bad chain whose bad
  // state loses every packet), with the same average share. A burst is a spell
  // of bad air, not a count: a packet that comes more than BurstMemory after
  // the one before it in its direction finds the chain in a state drawn afresh
  // (bad with the average share), so on a quiet link, such as a connection's
  // handshake and its retransmissions a second apart, losses are single.
  double burstLength = 0;
};

inline constexpr Duration BurstMemory = std::chrono::milliseconds(100);

struct NamedProfile {
  std::string_view name;
  Settings settings;
  std::string_view summary;
};

// The profiles of README.md's table.
const std::vector<NamedProfile>& Profiles();
std::optional<Settings> FindProfile(std::string_view name);

enum class Direction : std::uint8_t { Out = 0, In = 1 };

// The connection a packet belongs to: addresses, protocol and ports as they
// stand in the packet, so the two directions of a connection are two flows.
struct FlowKey {
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  std::uint8_t protocol = 0;
  std::uint8_t family = 0;  // 4 or 6; 0 for what is neither
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept;
};

// The flow of an IPv4 or IPv6 packet that starts at `packet`. A packet too
// short or of another kind gets the empty key: all such packets share one flow.
FlowKey FlowOf(const std::uint8_t* packet, std::size_t length);

enum class Fate : std::uint8_t { Release, LostAtRandom, LostInOutage };

struct Decision {
  Fate fate = Fate::Release;
  Clock::time_point releaseAt{};  // for Release
};

class LinkModel {
 public:
  explicit LinkModel(Settings settings, std::uint64_t seed);

  // Applies to the packets decided after the call; packets already held keep their times.
  void set(const Settings& settings);
  const Settings& settings() const { return settings_; }
  // Everything is lost until `end` (Clock::time_point::max() for no end).
  void startOutage(Clock::time_point end) { outageEnd_ = end; }
  void endOutage() { outageEnd_.reset(); }
  bool inOutage(Clock::time_point now) const { return outageEnd_ && now < *outageEnd_; }

  // A packet of `flow` that arrived at `now`. A released packet never leaves
  // before an earlier one of its flow: its release time is at least theirs.
  Decision decide(const FlowKey& flow, Direction direction, Clock::time_point now);

  // Drops the flows whose last release lies before `now`; they constrain nothing.
  void forgetIdleFlows(Clock::time_point now);
  std::size_t flowCount() const { return lastRelease_.size(); }

 private:
  bool lose(Direction direction, Clock::time_point now);

  Settings settings_;
  // The good-to-bad and bad-to-good probabilities of the burst chain.
  double enterBad_ = 0;
  double leaveBad_ = 1;
  std::array<bool, 2> bad_{};  // per direction
  std::array<std::optional<Clock::time_point>, 2> lastPacket_;  // per direction, with a burst chain
  std::optional<Clock::time_point> outageEnd_;
  std::mt19937_64 random_;
  std::unordered_map<FlowKey, Clock::time_point, FlowKeyHash> lastRelease_;
};

}  // namespace linkemu
