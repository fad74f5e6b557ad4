// Stream statistics of the current session, kept by the stream manager and
// published inside the public state.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "core/json.h"

namespace transport {

struct Stats {
  std::int64_t Active = 0;     // streams open at the moment of the snapshot
  std::uint64_t TX = 0;        // bytes read locally and acknowledged by the peer
  std::uint64_t RX = 0;        // bytes written to local connections
  std::int64_t DurationMS = 0; // total open time of all streams, running ones included
  std::string LastReason;      // close reason of the stream that ended last

  bool operator==(const Stats&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("activeStreams", &Stats::Active),
        field("diagnosticBytesTx", &Stats::TX),
        field("diagnosticBytesRx", &Stats::RX),
        field("diagnosticDurationMs", &Stats::DurationMS),
        field("streamDisconnectReason", &Stats::LastReason),
    };
  }
};

}  // namespace transport
