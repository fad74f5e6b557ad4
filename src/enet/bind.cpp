#include "enet/bind.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace enet {

const core::ErrorKind PermissionRefused{"permission refused"};

core::Error systemError(std::string_view what, int errnum) {
  std::string text(what);
  text += ": ";
  text += std::strerror(errnum);
  const bool refused = errnum == EPERM || errnum == EACCES;
  return core::Error(std::move(text), refused ? &PermissionRefused : nullptr);
}

core::Status interfaceControl(int nativeSocket, int index) {
  if (index < 1) return core::Error(std::string(ErrMissingAdapterIndex));
  return bindInterface(nativeSocket, index);
}

}  // namespace enet
