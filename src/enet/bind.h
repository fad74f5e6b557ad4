// Binding sockets to one network interface.
//
// Everything the agent sends to the vehicle must leave through the interface
// the vehicle was found on, whatever the routing table says: the car's
// link-local network often overlaps other adapters' networks. interfaceControl
// is the hook run on every vehicle-side socket after it is opened and before it
// is bound or connected; the platform twin (bind_linux.cpp, bind_darwin.cpp)
// supplies bindInterface.
#pragma once

#include <string_view>

#include "core/error.h"

namespace enet {

inline constexpr std::string_view ErrMissingAdapterIndex = "missing ENET adapter index";

// Kind of an error that is the operating system refusing an operation for lack
// of permission ("operation not permitted", "permission denied").
extern const core::ErrorKind PermissionRefused;

// An Error for the system error number `errnum` with "what: " in front of the
// system's text; kind PermissionRefused for EPERM and EACCES, core::TimedOut
// for ETIMEDOUT.
core::Error systemError(std::string_view what, int errnum);

// The pre-bind hook: "missing ENET adapter index" for an index below 1,
// otherwise bindInterface.
core::Status interfaceControl(int nativeSocket, int index);

// Ties the open socket to interface `index`: packets leave through it whatever
// the routes say, and only packets that arrived on it are received.
core::Status bindInterface(int nativeSocket, int index);

}  // namespace enet
