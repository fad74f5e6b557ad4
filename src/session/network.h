// Network quality from the relay: the label of a round-trip time, the
// validity rules of the relay's network snapshot and the acceptance of a
// LATENCY message. The relay computes every figure; the agent only checks
// and displays them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "session/message.h"
#include "session/state.h"

namespace session {

// Labels of a round-trip time.
namespace quality {
inline constexpr std::string_view Excellent = "Excellent";
inline constexpr std::string_view Good = "Good";
inline constexpr std::string_view Fair = "Fair";
inline constexpr std::string_view Poor = "Poor";
}  // namespace quality

// NetworkQuality.State values.
inline constexpr std::string_view NetworkStable = "STABLE";
inline constexpr std::string_view NetworkUnstable = "UNSTABLE";

// Bounds of the figures the relay reports.
inline constexpr double MaxRTTMs = 10000;
inline constexpr double MaxLossPercent = 100;
inline constexpr std::size_t MaxNetworkSamples = 60;
// Samples must lie within this window before the snapshot's timestamp.
inline constexpr std::int64_t NetworkSampleWindowMs = 60000;
// The last millisecond of the year 9999.
inline constexpr std::int64_t MaxTimestampMs = 253402300799999;

inline constexpr std::string_view ErrInvalidLatency = "Invalid latency measurement";

// Below 50 ms "Excellent", below 100 "Good", 100 to 200 inclusive "Fair",
// above 200 "Poor".
std::string_view Quality(double rttMs);

// A round-trip time or jitter the relay may report: finite, 0 to 10,000 ms.
bool validRTT(double ms);

// The snapshot's rules: timestamp within year 1970-9999, 1 to 60 samples in
// strictly increasing order within the last 60 s up to the snapshot's time,
// a known state, a loss percentage of 0 to 100, every time figure absent or
// valid.
bool validNetwork(const NetworkSnapshot& snapshot);
// An absent snapshot is valid.
bool validNetwork(const std::optional<NetworkSnapshot>& snapshot);

// A LATENCY message is accepted while the peer is connected, when its rttMs
// is valid, its quality is the label of rttMs and its measuredAt is at least 1.
bool validLatency(const message& m, bool peerConnected);

}  // namespace session
