// Linux: SO_BINDTODEVICE with the interface's current name. The name is
// looked up from the index first, so an index that names no interface fails
// here rather than leaving a socket bound to nothing (some kernels accept any
// number for SO_BINDTOIFINDEX).
#include "enet/bind.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace enet {

core::Status bindInterface(int nativeSocket, int index) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
    return systemError("bind to interface " + std::to_string(index), errno);
  }
  if (::setsockopt(nativeSocket, SOL_SOCKET, SO_BINDTODEVICE, name,
                   static_cast<socklen_t>(std::strlen(name))) != 0) {
    return systemError(std::string("bind to interface ") + name, errno);
  }
  return {};
}

}  // namespace enet
