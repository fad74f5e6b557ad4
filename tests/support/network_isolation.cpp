// A network namespace of the test process's own (see network_isolation.h).
#include "support/network_isolation.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

// Set only once lo is up, so after a failed attempt networkIsolated() stays false and a further
// call starts over with unshare.
bool isolated = false;

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string isolateNetwork() {
  if (isolated) return "";
  if (::unshare(CLONE_NEWNET) != 0) return errnoText("unshare(CLONE_NEWNET)");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoText("socket");
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    failure = errnoText("SIOCGIFFLAGS lo");
  } else {
    // SIOCSIFFLAGS replaces the whole flag set, so the current flags are read first and IFF_UP is
    // added to them. A new namespace starts with lo down, and nothing could connect over it.
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) failure = errnoText("SIOCSIFFLAGS lo");
  }
  ::close(fd);
  if (failure.empty()) isolated = true;
  return failure;
}

bool networkIsolated() { return isolated; }

}  // namespace testsupport
