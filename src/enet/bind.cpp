/*
 * Builds core::Error values from system error numbers, with kinds that callers can test, and stops
 * an interface index below 1 before it reaches the platform's bindInterface.
 */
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
  if (errnum == EPERM || errnum == EACCES) return core::Error(std::move(text), &PermissionRefused);
  if (errnum == ETIMEDOUT) return core::Error(std::move(text), &core::TimedOut);
  return core::Error(std::move(text));
}

core::Status interfaceControl(int nativeSocket, int index) {
  // On POSIX systems index 0 names no interface.
  if (index < 1) return core::Error(std::string(ErrMissingAdapterIndex));
  return bindInterface(nativeSocket, index);
}

}  // namespace enet
