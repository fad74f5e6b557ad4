// The local gateway bridge (see bridge.h).
#include "zgw/bridge.h"

namespace zgw {

const core::ErrorKind RequiresWindows{"local bridge requires Windows"};

BridgeScope WithHandler(std::shared_ptr<core::Scope> scope, Handler handler) {
  return BridgeScope{std::move(scope), std::move(handler)};
}

// Presenting a gateway to local diagnostic software needs the Windows side of
// the product; a macOS HOST reaches the car through a paired helper instead.
core::Result<std::shared_ptr<Bridge>> Start(const BridgeScope&, const enet::Identity&) {
  return core::Error(std::string(ErrRequiresWindows), &RequiresWindows);
}

}  // namespace zgw
