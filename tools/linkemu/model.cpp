/*
 * Decides what happens to one packet on the emulated link: lost, or released at a computed time.
 * FlowOf turns the packet's headers into a key, and decide() then checks the outage, the random
 * loss and the delay in that order, the first loss ending the work. Release times are kept per
 * flow, so jitter cannot reorder a connection, while the loss state is kept per direction. One
 * generator feeds loss and jitter alike, so for a given seed the outcome depends on the order of
 * the calls.
 */
#include "model.h"

#include <algorithm>
#include <cstring>

namespace linkemu {

namespace {

using std::chrono::milliseconds;
using std::chrono::microseconds;

constexpr std::uint8_t ProtocolTcp = 6;
constexpr std::uint8_t ProtocolUdp = 17;
constexpr std::uint8_t ProtocolSctp = 132;
constexpr std::uint8_t ProtocolUdpLite = 136;

// In these four protocols the transport header begins with the source and destination ports, two
// bytes each, which is what FlowOf reads.
bool hasPorts(std::uint8_t protocol) {
  return protocol == ProtocolTcp || protocol == ProtocolUdp || protocol == ProtocolSctp ||
         protocol == ProtocolUdpLite;
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

const std::vector<NamedProfile>& Profiles() {
  static const std::vector<NamedProfile> profiles = {
      {"lan", Settings{}, "nothing added"},
      {"far", Settings{milliseconds(40), Duration{0}, 0, 0}, "a relay in another region: 80 ms round trip"},
      {"mobile", Settings{milliseconds(30), microseconds(7500), 1, 0},
       "a mobile data link: 60 ms round trip, +-7.5 ms jitter each way, 1% random loss each way"},
      {"satellite", Settings{milliseconds(300), Duration{0}, 0.5, 0},
       "a geostationary satellite link: 600 ms round trip, 0.5% random loss each way"},
      {"hotel", Settings{milliseconds(40), Duration{0}, 3, 4},
       "a shared Wi-Fi: 80 ms round trip, 3% loss each way in bursts of 4 packets on average"},
  };
  return profiles;
}

std::optional<Settings> FindProfile(std::string_view name) {
  for (const NamedProfile& p : Profiles()) {
    if (p.name == name) return p.settings;
  }
  return std::nullopt;
}

std::size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  // FNV-1a over the key's fields.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 1099511628211ull;
    }
  };
  mix(k.source.data(), k.source.size());
  mix(k.destination.data(), k.destination.size());
  const std::uint8_t rest[] = {static_cast<std::uint8_t>(k.sourcePort >> 8), static_cast<std::uint8_t>(k.sourcePort),
                               static_cast<std::uint8_t>(k.destinationPort >> 8),
                               static_cast<std::uint8_t>(k.destinationPort), k.protocol, k.family};
  mix(rest, sizeof rest);
  return static_cast<std::size_t>(h);
}

FlowKey FlowOf(const std::uint8_t* packet, std::size_t length) {
  FlowKey key;
  if (length < 1) return key;
  const unsigned version = packet[0] >> 4;
  std::size_t transport = 0;
  bool firstFragment = true;
  if (version == 4 && length >= 20) {
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    if (headerLength < 20 || headerLength > length) return key;
    key.family = 4;
    std::memcpy(key.source.data(), packet + 12, 4);
    std::memcpy(key.destination.data(), packet + 16, 4);
    key.protocol = packet[9];
    // The low 13 bits are the fragment offset; the mask removes the flags. Later fragments carry
    // no transport header, so payload would be taken for ports; their ports stay 0.
    firstFragment = (be16(packet + 6) & 0x1fff) == 0;
    transport = headerLength;
  } else if (version == 6 && length >= 40) {
    key.family = 6;
    std::memcpy(key.source.data(), packet + 8, 16);
    std::memcpy(key.destination.data(), packet + 24, 16);
    // Extension headers are not followed: such packets are one flow per address pair.
    key.protocol = packet[6];
    transport = 40;
  } else {
    return key;
  }
  if (firstFragment && hasPorts(key.protocol) && length >= transport + 4) {
    key.sourcePort = be16(packet + transport);
    key.destinationPort = be16(packet + transport + 2);
  }
  return key;
}

LinkModel::LinkModel(Settings settings, std::uint64_t seed) : random_(seed) { set(settings); }

void LinkModel::set(const Settings& settings) {
  settings_ = settings;
  settings_.lossPercent = std::clamp(settings_.lossPercent, 0.0, 100.0);
  const double share = settings_.lossPercent / 100.0;
  // A share of 1 would divide by zero below. Shares of 0 and 1 therefore use independent loss,
  // which gives exactly none or all.
  if (settings_.burstLength >= 1 && share > 0 && share < 1) {
    // The chain spends leaveBad/(enterBad+leaveBad) of the packets in the good
    // state; its bad spells last 1/leaveBad packets on average.
    leaveBad_ = 1.0 / settings_.burstLength;
    // For 3% in bursts of 4: leaveBad_ = 0.25 and enterBad_ = 0.03 * 0.25 / 0.97, about 0.0077.
    enterBad_ = share * leaveBad_ / (1.0 - share);
  } else {
    settings_.burstLength = 0;
    enterBad_ = 0;
    leaveBad_ = 1;
    bad_ = {};
  }
}

bool LinkModel::lose(Direction direction, Clock::time_point now) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  if (settings_.burstLength == 0) {
    return settings_.lossPercent > 0 && unit(random_) * 100.0 < settings_.lossPercent;
  }
  const auto d = static_cast<std::size_t>(direction);
  bool& bad = bad_[d];
  // One draw serves all three cases, and the new state decides this very packet. With 3% and
  // bursts of 4, u = 0.005 turns good to bad, while u = 0.2 ends a bad spell.
  const double u = unit(random_);
  const bool afresh = !lastPacket_[d] || now - *lastPacket_[d] > BurstMemory;
  lastPacket_[d] = now;
  // Drawn from the chain's lasting distribution, the state keeps the average share.
  bad = afresh ? u * 100.0 < settings_.lossPercent : bad ? !(u < leaveBad_) : u < enterBad_;
  return bad;
}

Decision LinkModel::decide(const FlowKey& flow, Direction direction, Clock::time_point now) {
  // Outage losses come before lose(), so they use no random numbers and leave the burst chain as
  // it was.
  if (inOutage(now)) return {Fate::LostInOutage, {}};
  if (lose(direction, now)) return {Fate::LostAtRandom, {}};
  Duration delay = settings_.delay;
  if (settings_.jitter.count() > 0) {
    std::uniform_int_distribution<Duration::rep> spread(-settings_.jitter.count(), settings_.jitter.count());
    delay += Duration(spread(random_));
  }
  // Jitter larger than the delay could otherwise put the release before the arrival.
  delay = std::max(delay, Duration{0});
  Clock::time_point at = now + delay;
  // A known flow keeps its stored time here. If that is 100 ms and this packet computes 92 ms, it
  // also gets 100 ms; order among equal times is left to the caller.
  auto [it, fresh] = lastRelease_.try_emplace(flow, at);
  if (!fresh) {
    at = std::max(at, it->second);
    it->second = at;
  }
  return {Fate::Release, at};
}

void LinkModel::forgetIdleFlows(Clock::time_point now) {
  // Delays are never negative, so a later packet's release is at least its own arrival time and an
  // entry in the past cannot raise it.
  std::erase_if(lastRelease_, [now](const auto& entry) { return entry.second < now; });
}

}  // namespace linkemu
