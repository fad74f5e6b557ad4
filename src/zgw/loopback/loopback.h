// A loopback bridge for tests and the development binary only: it listens on
// 127.0.0.1 and hands every accepted connection to the Handler of its
// BridgeScope, each in a task of its own. It presents no gateway protocol of
// its own; whatever connects is carried as a diagnostic connection.
//
// It is a library of its own (na_zgw_loopback), never linked into the product
// binary, whose factory stays zgw::Start.
//
//   auto factory = zgw::LoopbackFactory(0);           // ephemeral port
//   auto bridge = factory(zgw::WithHandler(scope, handler), vehicle);
//   auto port = std::static_pointer_cast<zgw::LoopbackBridge>(*bridge)->Port();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/error.h"
#include "enet/identity.h"
#include "zgw/bridge.h"

namespace zgw {

// The development binary's default listening port: the HSFZ diagnostic port,
// where diagnostic software looks for a gateway.
inline constexpr std::uint16_t DefaultLoopbackPort = 6801;

class LoopbackBridge final : public Bridge {
 public:
  // Listens on 127.0.0.1:`port` (0: an ephemeral port) and serves in a child
  // of `scope.scope`. Fails when the port cannot be bound, the scope has
  // already ended or there is no handler.
  static core::Result<std::shared_ptr<LoopbackBridge>> Listen(const BridgeScope& scope, std::uint16_t port);

  // Closes the bridge if it still runs.
  ~LoopbackBridge() override;
  LoopbackBridge(const LoopbackBridge&) = delete;
  LoopbackBridge& operator=(const LoopbackBridge&) = delete;

  // Stops listening (the port is free when it returns) and ends the bridge's
  // scope, so running handlers see it end. Idempotent; always succeeds.
  core::Status Close() override;
  // True while at least one handler runs.
  bool Connected() const override;
  // Why the bridge stopped by itself: an accept that failed because the
  // listening socket broke ("accept tcp 127.0.0.1:PORT: ..."), or a handler
  // that threw. The bridge's scope ends with it, so running handlers stop
  // too. None while it runs, when the given scope ended it, and after Close.
  // Any other failed accept (out of descriptors or memory, a connection
  // aborted before it was taken) is tried again after a short pause.
  std::optional<core::Error> Err() const override;

  // The port it listens on (the bound one when 0 was asked for).
  std::uint16_t Port() const;

  // Test-only: breaks the listening socket under the bridge (shutdown), so
  // the pending accept fails the way a broken listener's would.
  void BreakListenerForTesting();
  // Test-only: how many failed accepts were tried again.
  int AcceptRetriesForTesting() const;

  struct Impl;

 private:
  explicit LoopbackBridge(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A Factory that starts a LoopbackBridge on `port` for whatever vehicle it is
// given (0: an ephemeral port for each bridge).
Factory LoopbackFactory(std::uint16_t port);

}  // namespace zgw
