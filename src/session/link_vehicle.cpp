// The vehicle and the diagnostic streams on the relay link.
//
// The CLIENT scans its Ethernet interfaces while its peer is present and
// announces what it finds (VEHICLE_FOUND, or VEHICLE_LOST with the reason);
// the HOST records the announced vehicle, asks the bridge factory to present
// it locally and drops it when announcements stop. Both run a stream manager
// per connection that carries diagnostic TCP connections as streams: control
// messages and binary frames from the relay go to it, and it writes its own
// through sendControl and sendBinary. Everything here runs on the session's
// strand, inside linkLoop, except the manager's and the discovery's tasks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "core/clock.h"
#include "core/strand.h"
#include "enet/identity.h"
#include "session/link_state.h"
#include "session/validation.h"
#include "session/vocabulary.h"
#include "transport/wire.h"

namespace session {

namespace {

transport::Role managerRole(std::string_view role) {
  return role == RoleHost ? transport::Role::Host : transport::Role::Client;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and the exit step

void Agent::setupStreams(Link& link) {
  std::shared_ptr<WebSocket> conn = link.conn;
  // A failed write has closed the connection already (its deadline) or is
  // made to: the reader then fails and the loop reconnects.
  auto sendControl = [this, conn](const transport::Control& c) -> asio::awaitable<core::Status> {
    core::Status sent = co_await send(*conn, encodeControl(c));
    if (!sent) conn->closeNow();
    co_return sent;
  };
  auto sendBinary = [conn](std::vector<std::uint8_t> frame) -> asio::awaitable<core::Status> {
    // Copied as one block (built from the vector's iterators, the string
    // would be filled a byte at a time, 16 KiB per data frame).
    core::Status sent =
        co_await conn->write(std::string(reinterpret_cast<const char*>(frame.data()), frame.size()), true);
    if (!sent) conn->closeNow();
    co_return sent;
  };
  link.streams = transport::Manager::Create(link.connection, managerRole(role_), std::move(sendControl),
                                            std::move(sendBinary), dial_, timings_.streams);
  link.streams->SetHigh(streamHigh_);
  link.baseStats = Snapshot().Stats;
}

// Exit steps (a) to (c): the connection is already closed, so no message
// goes out for what ends here.
asio::awaitable<void> Agent::leaveLink(Link& link) {
  link.conn->closeNow();
  co_await dropVehicle(link);
  co_await stopDiscovery(link);
  update(clearVehicle);
  co_await link.telemetry->Close();
  co_await link.streams->Close();
  streamHigh_ = link.streams->High();
  publishStats(link, false);
}

void Agent::publishStats(Link& link, bool always) {
  const transport::Stats now = link.streams->Snapshot();
  const transport::Stats& base = link.baseStats;
  transport::Stats total;
  total.Active = now.Active;
  total.TX = base.TX + now.TX;
  total.RX = base.RX + now.RX;
  total.DurationMS = base.DurationMS + now.DurationMS;
  total.LastReason = now.LastReason.empty() ? base.LastReason : now.LastReason;
  if (!always && Snapshot().Stats == total) return;
  update([&](State& s) { s.Stats = total; });
}

// ---------------------------------------------------------------------------
// The vehicle

asio::awaitable<void> Agent::dropVehicle(Link& link) {
  const std::optional<enet::Identity> none;
  co_await setTelemetryVehicle(link, none);
  co_await link.streams->Reset(std::string(transport::reason::LinkLost));
  if (link.bridge) {
    (void)link.bridge->Close();
    link.bridge.reset();
  }
  link.bridgeVehicle.reset();
  if (Snapshot().BridgeStatus != bridge::Inactive) update([](State& s) { s.BridgeStatus = bridge::Inactive; });
}

asio::awaitable<std::optional<LinkOutcome>> Agent::onVehicleFound(Link& link, const message& m) {
  if (!link.peer || !enet::ValidIdentity(m.Vehicle)) co_return LinkOutcome::fatal(ErrInvalidVehicleIdentity);
  const enet::Identity& vehicle = *m.Vehicle;
  if (Snapshot().Vehicle != m.Vehicle) {
    update([](State& s) { s.Telemetry = telemetry::Empty(telemetry::status::Idle); });
  }
  if (role_ == RoleHost && link.bridgeVehicle != m.Vehicle) {
    co_await dropVehicle(link);
    link.bridgeVehicle = vehicle;
    co_await link.streams->SetVehicle(vehicle);
    std::shared_ptr<transport::Manager> streams = link.streams;
    zgw::Handler accept = [streams](std::shared_ptr<core::Scope> scope,
                                    asio::ip::tcp::socket conn) -> asio::awaitable<void> {
      co_await streams->Accept(std::move(scope), std::move(conn));
    };
    auto made = bridgeFactory_ ? bridgeFactory_(zgw::WithHandler(link.connection, std::move(accept)), vehicle)
                               : core::Result<std::shared_ptr<zgw::Bridge>>(core::Error("no bridge factory"));
    std::string_view bridgeStatus = bridge::Ready;
    if (made && *made) {
      link.bridge = *made;
    } else if (!made && made.error().is(zgw::RequiresWindows)) {
      bridgeStatus = bridge::Unsupported;
    } else {
      bridgeStatus = bridge::Unavailable;
    }
    update([&](State& s) {
      s.Vehicle = vehicle;
      s.DiscoveryStatus = discovery::Found;
      s.BridgeStatus = bridgeStatus;
    });
  }
  update([&](State& s) {
    s.Vehicle = vehicle;
    s.DiscoveryStatus = discovery::Found;
  });
  link.lastVehicleAt = Clock::now();
  co_return std::nullopt;
}

asio::awaitable<std::optional<LinkOutcome>> Agent::onVehicleLost(Link& link, const message& m) {
  if (!validLoss(m.Reason)) co_return LinkOutcome::fatal(ErrInvalidDiscoveryStatus);
  if (role_ == RoleHost || m.Reason == loss::Stale || m.Reason == discovery::Disconnected) {
    co_await dropVehicle(link);
  }
  update([&](State& s) {
    s.Vehicle.reset();
    s.DiscoveryStatus = m.Reason;
    s.Telemetry = telemetry::Empty(telemetry::status::Idle);
  });
  link.lastVehicleAt.reset();
  co_return std::nullopt;
}

asio::awaitable<void> Agent::checkVehicleStale(Link& link) {
  if (!link.lastVehicleAt || Clock::now() - *link.lastVehicleAt <= timings_.link.vehicleStale) co_return;
  co_await dropVehicle(link);
  update([](State& s) {
    s.Vehicle.reset();
    s.DiscoveryStatus = loss::Stale;
    s.DiscoveryHint.clear();
  });
  link.lastVehicleAt.reset();
}

asio::awaitable<void> Agent::checkBridge(Link& link) {
  if (!link.bridge) co_return;
  const transport::Stats stats = link.streams->Snapshot();
  std::string_view next;
  if (link.bridge->Err()) {
    // The streams end with the bridge. The vehicle stays, so no new bridge
    // is made until another is announced.
    co_await link.streams->Reset(std::string(transport::reason::LinkLost));
    (void)link.bridge->Close();
    link.bridge.reset();
    next = bridge::Unavailable;
  } else {
    next = stats.Active > 0 ? bridge::DiagnosticConnected : bridge::Ready;
  }
  if (Snapshot().BridgeStatus != next) update([&](State& s) { s.BridgeStatus = next; });
}

// ---------------------------------------------------------------------------
// Streams

asio::awaitable<std::optional<LinkOutcome>> Agent::onStreamControl(Link& link, const message& m) {
  if (!link.peer) co_return std::nullopt;
  // Telemetry steps aside before the stream reaches the car.
  if (role_ == RoleClient && m.Type == msg::OpenStream) {
    if (auto outcome = co_await beforeDiagnostics(link)) co_return outcome;
  }
  transport::Control c{m.Type, m.StreamID, m.VehicleKey, m.Reason};
  if (!link.streams->Handle(c)) co_return LinkOutcome::fatal(ErrInvalidDiagnosticControl);
  co_return std::nullopt;
}

asio::awaitable<std::optional<LinkOutcome>> Agent::onBinary(Link& link, const std::string& frame) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
  if (!link.streams->Binary(std::span<const std::uint8_t>(bytes, frame.size()))) {
    co_return LinkOutcome::fatal(ErrInvalidDiagnosticFrame);
  }
  co_return std::nullopt;
}

// ---------------------------------------------------------------------------
// CLIENT discovery

asio::awaitable<void> Agent::onPeerStatus(Link& link, bool wasPeer) {
  if (role_ != RoleClient) co_return;
  if (link.peer && !wasPeer) startDiscovery(link);
  if (!link.peer) co_await stopDiscovery(link);
}

asio::awaitable<void> Agent::onRetry(Link& link) {
  if (role_ != RoleClient || !link.authenticated || !link.peer) co_return;
  const std::optional<enet::Identity> none;
  co_await setTelemetryVehicle(link, none);
  co_await link.streams->SetVehicle(std::nullopt);
  co_await stopDiscovery(link);
  startDiscovery(link);
}

void Agent::startDiscovery(Link& link) {
  // The caller has stopped any task before (stopDiscovery awaits its end).
  auto d = std::make_shared<Discovery>();
  d->scope = link.connection->child();
  link.discovery = d;
  core::spawn(link.scope->executor(), discoveryTask(d, link.events), [d](std::exception_ptr) { d->done.close(); });
}

asio::awaitable<void> Agent::stopDiscovery(Link& link) {
  std::shared_ptr<Discovery> d = std::move(link.discovery);
  if (!d) co_return;
  d->scope->cancel();
  while (co_await d->done.wait()) {
  }
}

asio::awaitable<void> Agent::discoveryTask(std::shared_ptr<Discovery> d, std::shared_ptr<LinkEvents> events) {
  // Hands one result over and waits until the loop has taken it.
  auto handedOver = [d, events]() -> asio::awaitable<bool> {
    asio::post(events->wake.get_executor(), [events] { events->ring(); });
    auto taken = co_await core::within(d->scope, d->taken.wait());
    co_return taken.ok() && taken->ok();
  };
  if (!d->results.trySend(enet::Result{std::nullopt, std::string(loss::Searching), ""})) co_return;
  if (!co_await handedOver()) co_return;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    enet::Result result = co_await discover_(d->scope);
    if (d->scope->ended()) co_return;
    if (!d->results.trySend(std::move(result))) co_return;
    if (!co_await handedOver()) co_return;
    pause.expires_after(timings_.link.discoveryPause);
    if (!co_await core::within(d->scope, pause.async_wait(asio::use_awaitable))) co_return;
  }
}

bool Agent::takeDiscoveryResult(Link& link, std::optional<enet::Result>& into) {
  if (!link.discovery) return false;
  into = link.discovery->results.tryReceive();
  if (!into) return false;
  link.discovery->taken.tryRaise();
  return true;
}

asio::awaitable<std::optional<LinkOutcome>> Agent::onDiscoveryResult(Link& link, const enet::Result& result) {
  update([&](State& s) { s.DiscoveryHint = result.Hint; });
  std::string text;
  if (result.Vehicle && result.Status == discovery::Found && enet::ValidIdentity(*result.Vehicle)) {
    co_await setTelemetryVehicle(link, result.Vehicle);
    co_await link.streams->SetVehicle(result.Vehicle);
    text = encodeVehicleFound(*result.Vehicle);
  } else {
    const std::optional<enet::Identity> none;
    co_await setTelemetryVehicle(link, none);
    co_await link.streams->SetVehicle(none);
    text = encodeVehicleLost(validLoss(result.Status) ? result.Status : loss::Error);
  }
  if (auto sent = co_await send(*link.conn, std::move(text)); !sent) co_return LinkOutcome::reconnect(sent.error());
  co_return std::nullopt;
}

}  // namespace session
