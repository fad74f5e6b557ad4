// The local gateway bridge: presents the remote vehicle to diagnostic software
// on this computer, and hands every connection that software opens to a
// handler (the stream manager's Accept, which carries it to the car).
//
// The link asks a Factory for a bridge whenever the announced vehicle
// changes, passing the handler inside a BridgeScope made with WithHandler.
// The product's factory, Start, makes no bridge on this platform: it always
// gives the error RequiresWindows, which the link shows as "UNSUPPORTED".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"
#include "core/scope.h"
#include "enet/identity.h"

namespace zgw {

// The factory of a platform without a local bridge gives this error; it is
// recognised by kind, also when wrapped.
extern const core::ErrorKind RequiresWindows;
inline constexpr std::string_view ErrRequiresWindows = "local bridge requires Windows";

// Called by a bridge for each local connection, on the bridge's executor; it
// owns the connection and returns when it is done with it. `scope` ends when
// the bridge stops.
using Handler = std::function<boost::asio::awaitable<void>(std::shared_ptr<core::Scope> scope,
                                                           boost::asio::ip::tcp::socket conn)>;

// A scope together with the handler the bridge made in it must call.
struct BridgeScope {
  std::shared_ptr<core::Scope> scope;
  Handler handler;
};

// Attaches `handler` to `scope`: how the link passes its handler to a factory.
BridgeScope WithHandler(std::shared_ptr<core::Scope> scope, Handler handler);

// A running bridge.
class Bridge {
 public:
  virtual ~Bridge() = default;
  // Stops the bridge: no connection is accepted afterwards. Idempotent.
  virtual core::Status Close() = 0;
  // True while at least one local connection is being served.
  virtual bool Connected() const = 0;
  // The error that stopped the bridge by itself, or none while it runs (or
  // after Close).
  virtual std::optional<core::Error> Err() const = 0;
};

// Presents `vehicle` to local diagnostic software, or says why it cannot.
using Factory =
    std::function<core::Result<std::shared_ptr<Bridge>>(const BridgeScope& scope, const enet::Identity& vehicle)>;

// The product's factory on this platform: always RequiresWindows.
core::Result<std::shared_ptr<Bridge>> Start(const BridgeScope& scope, const enet::Identity& vehicle);

}  // namespace zgw
