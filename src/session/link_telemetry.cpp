// Live values on the relay link.
//
// The CLIENT's telemetry service reads the vehicle that discovery found and
// the link sends each new snapshot to the HOST in a TELEMETRY message: after
// every tick and every applied read, and before a diagnostic stream opens
// (after the service has paused for it). The HOST shows the snapshot of the
// vehicle it was told about and marks live values stale when they stop
// coming. Everything here runs in linkLoop; the service's reads run in tasks
// of their own and ring the loop when a result is ready.
#include <boost/asio/post.hpp>

#include "core/clock.h"
#include "session/link_state.h"
#include "transport/wire.h"

namespace session {

void Agent::setupTelemetry(Link& link) {
  link.telemetry = telemetry::VehicleTelemetryService::New(link.connection, telemetryProvider_.get(),
                                                           std::string(TelemetrySource), {wallClock_, {}});
  std::shared_ptr<LinkEvents> events = link.events;
  link.telemetry->OnResult([events] { asio::post(events->wake.get_executor(), [events] { events->ring(); }); });
}

asio::awaitable<void> Agent::setTelemetryVehicle(Link& link, const std::optional<enet::Identity>& vehicle) {
  if (link.telemetryVehicle && vehicle && *link.telemetryVehicle == *vehicle) co_return;
  co_await link.telemetry->SetVehicle(vehicle);
  link.telemetryVehicle = vehicle;
  link.lastSentTelemetry.reset();
  update([](State& s) { s.Telemetry = telemetry::Empty(telemetry::status::Idle); });
}

asio::awaitable<core::Status> Agent::sendTelemetry(Link& link) {
  if (role_ != RoleClient || !link.telemetryVehicle) co_return core::Status();
  telemetry::Snapshot snapshot = link.telemetry->Snapshot();
  if (link.lastSentTelemetry == snapshot) co_return core::Status();
  auto text = encodeTelemetry(snapshot, transport::VehicleKey(*link.telemetryVehicle));
  if (!text) co_return text.error();
  link.lastSentTelemetry = std::move(snapshot);
  co_return co_await send(*link.conn, std::move(*text));
}

asio::awaitable<std::optional<LinkOutcome>> Agent::onTelemetryTick(Link& link) {
  if (role_ != RoleClient) co_return std::nullopt;
  const transport::Stats stats = link.streams->Snapshot();
  link.telemetry->ObserveTraffic(stats.TX + stats.RX);
  co_await link.telemetry->Tick(core::MonotonicMs(), link.streams->Busy());
  if (auto sent = co_await sendTelemetry(link); !sent) co_return LinkOutcome::reconnect(sent.error());
  co_return std::nullopt;
}

asio::awaitable<std::optional<LinkOutcome>> Agent::onTelemetryResult(Link& link, const telemetry::ReadResult& r) {
  co_await link.telemetry->Apply(r);
  if (auto sent = co_await sendTelemetry(link); !sent) co_return LinkOutcome::reconnect(sent.error());
  co_return std::nullopt;
}

asio::awaitable<std::optional<LinkOutcome>> Agent::beforeDiagnostics(Link& link) {
  co_await link.telemetry->BeforeDiagnostics(core::MonotonicMs());
  if (auto sent = co_await sendTelemetry(link); !sent) co_return LinkOutcome::reconnect(sent.error());
  co_return std::nullopt;
}

std::optional<LinkOutcome> Agent::onTelemetry(Link& link, const message& m) {
  if (!link.peer || !m.Telemetry || !m.Telemetry->Valid()) return LinkOutcome::fatal(ErrInvalidTelemetrySnapshot);
  const State state = Snapshot();
  if (!state.Vehicle || transport::VehicleKey(*state.Vehicle) != m.VehicleKey) return std::nullopt;
  update([&](State& s) {
    s.Telemetry = *m.Telemetry;
    s.TelemetryReceivedAt = wallClock_();
  });
  link.lastTelemetryAt = Clock::now();
  return std::nullopt;
}

void Agent::checkTelemetryStale(Link& link) {
  if (!link.lastTelemetryAt || Clock::now() - *link.lastTelemetryAt <= timings_.link.telemetryStale) return;
  update([](State& s) {
    if (s.Telemetry.Status == telemetry::status::Live) s.Telemetry.Status = telemetry::status::Stale;
  });
  link.lastTelemetryAt.reset();
}

}  // namespace session
