// macOS: the IP-level option IP_BOUND_IF with the interface index.
#include "enet/bind.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#ifndef IP_BOUND_IF
#define IP_BOUND_IF 25
#endif

namespace enet {

core::Status bindInterface(int nativeSocket, int index) {
  const std::uint32_t value = static_cast<std::uint32_t>(index);
  if (::setsockopt(nativeSocket, IPPROTO_IP, IP_BOUND_IF, &value, sizeof value) != 0) {
    return systemError("bind to interface", errno);
  }
  return {};
}

}  // namespace enet
