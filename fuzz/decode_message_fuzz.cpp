// Relay text messages of any shape: decodeMessage must refuse or accept
// without crashing, and what it accepts must hold together.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "enet/identity.h"
#include "session/message.h"
#include "session/network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  core::Result<session::message> m = session::decodeMessage(text);
  if (!m) return 0;
  if (m->Type.empty()) __builtin_trap();

  // The checks the link applies next take whatever was decoded.
  (void)session::validNetwork(m->Network);
  (void)session::validLatency(*m, true);
  (void)session::Quality(m->RTT);
  if (m->Vehicle) (void)enet::ValidIdentity(*m->Vehicle);

  // What one agent sends, the other decodes to the same value.
  // Escaping can make the re-encoded text longer than a relay message may be;
  // only messages that still fit are read back.
  if (m->Type == session::msg::VehicleFound &&
      session::encodeVehicleFound(*m->Vehicle).size() <= session::MaxControlBytes) {
    auto again = session::decodeMessage(session::encodeVehicleFound(*m->Vehicle));
    if (!again || again->Vehicle != m->Vehicle) __builtin_trap();
  }
  if (m->Type == session::msg::Telemetry) {
    auto text2 = session::encodeTelemetry(*m->Telemetry, m->VehicleKey);
    if (!text2) __builtin_trap();  // decoded numbers are always finite
    if (text2->size() > session::MaxControlBytes) return 0;
    auto again = session::decodeMessage(*text2);
    if (!again || again->Telemetry != m->Telemetry || again->VehicleKey != m->VehicleKey) {
      __builtin_trap();
    }
  }
  return 0;
}
