#include "telemetry/types.h"

namespace telemetry {

Sample Unknown() {
  Sample s;
  s.Ignition = IgnitionUnknown;
  s.EngineState = EngineUnknown;
  return s;
}

Snapshot Empty(std::string_view status) {
  Snapshot s;
  s.Sample = Unknown();
  s.Status = status;
  return s;
}

}  // namespace telemetry
