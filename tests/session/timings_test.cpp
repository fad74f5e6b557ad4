// The time limits of the relay link, the stream manager, the vehicle dialer,
// the discovery scan and relay selection as production uses them: their defaults.
#include <gtest/gtest.h>

#include <chrono>

#include "enet/discovery.h"
#include "session/agent.h"
#include "transport/dial.h"
#include "transport/manager.h"

namespace {

using namespace std::chrono_literals;

TEST(Timings, ProductionUsesTheDefaults) {
  // Nothing is overridden, so the values compared are the defaults themselves. Changing a default
  // means changing the matching row here.
  const session::AgentTimings agent;
  // All values are held as milliseconds, so 1s and 1h compare in one unit, and the conversion from
  // seconds or hours loses nothing. A default in a finer unit would not compile here, as that
  // conversion could lose precision.
  const struct {
    const char* name;
    std::chrono::milliseconds actual, expected;
  } cases[] = {
      {"link tick", agent.link.tick, 1s},
      {"vehicle staleness", agent.link.vehicleStale, 8s},
      {"pause between scans", agent.link.discoveryPause, 3s},
      {"websocket write", agent.link.websocket.write, 2s},
      {"stream open wait", agent.streams.OpenWait, 7s},
      {"stream dial", agent.streams.Dial, 5s},
      {"stream drain", agent.streams.Drain, 15s},
      {"stream local write", agent.streams.Write, 15s},
      {"stream lifetime", agent.streams.Lifetime, 1h},
      {"vehicle connect", transport::VehicleConnectTimeout, 5s},
      {"scan window", agent.discovery.window, 2s},
      {"match status poll", agent.selection.pollInterval, 1s},
      {"measurement budget", agent.selection.measureBudget, 5s},
      {"relay probe", agent.selection.probeLimit, 1s},
      {"clean-up request", agent.selection.endLimit, 1s},
  };
  // EXPECT with the row's name reports every changed limit in one run instead of stopping at the
  // first.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
  EXPECT_EQ(transport::MaxStreams, 4u);
}

}  // namespace
