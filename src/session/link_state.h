// What one relay connection holds while it lives, shared by the two halves
// of the link's loop: link.cpp (the connection, presence, latency) and
// link_vehicle.cpp (the vehicle, discovery and the diagnostic streams). Only
// the session's strand touches any of it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/channel.h"
#include "enet/discovery.h"
#include "session/agent.h"
#include "session/message.h"
#include "transport/manager.h"
#include "zgw/bridge.h"

namespace session {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// What the reader hands to the loop: a decoded text message, the bytes of a
// binary message, or the error that ended reading (with the close frame when
// the relay closed the connection), and when the read completed.
struct Agent::Incoming {
  std::variant<message, std::string, core::Error> item;
  std::optional<CloseFrame> close;
  Clock::time_point at;
};

// Wakes linkLoop. Every event source runs on the link's strand, records what
// happened (a flag, or the item in the reader's queue) and rings; linkLoop
// looks at everything before it waits, on the same strand, so no ring is
// lost. Timer handlers hold the events by shared_ptr: they may run after the
// connection's loop has returned.
struct LinkEvents : std::enable_shared_from_this<LinkEvents> {
  LinkEvents(const asio::any_io_executor& executor, const LinkTimings& timings)
      : wake(executor), tick(executor), probeTick(executor), timings(timings) {}

  void start() {
    tick.expires_after(timings.tick);
    probeTick.expires_after(timings.probeTick);
    await(tick, timings.tick, &LinkEvents::tickDue);
    await(probeTick, timings.probeTick, &LinkEvents::probeDue);
  }

  void ring() { wake.cancel(); }

  asio::awaitable<void> waitForRing() {
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  void stop() {
    stopped = true;
    tick.cancel();
    probeTick.cancel();
  }

  asio::steady_timer wake;  // never expires: a wait ends when the timer is cancelled
  asio::steady_timer tick;
  asio::steady_timer probeTick;
  const LinkTimings timings;
  bool tickDue = false;
  bool probeDue = false;
  bool stopped = false;
  bool readerFailed = false;  // an exception ended the reader: it hands over nothing more

 private:
  // Periodic: a late tick is taken once and the next one follows a period later.
  void await(asio::steady_timer& timer, std::chrono::milliseconds period, bool LinkEvents::*due) {
    timer.async_wait([self = shared_from_this(), &timer, period, due](const boost::system::error_code& ec) {
      if (ec || self->stopped) return;
      (*self).*due = true;
      self->ring();
      timer.expires_at(std::max(timer.expiry() + period, Clock::now()));
      self->await(timer, period, due);
    });
  }
};

// Everything that lives as long as one connection. Only linkLoop touches it.
struct Agent::Link {
  Link(std::shared_ptr<core::Scope> sessionScope, std::shared_ptr<WebSocket> connection,
       const Credentials& creds, std::shared_ptr<LinkEvents> linkEvents)
      : scope(std::move(sessionScope)),
        conn(std::move(connection)),
        credentials(creds),
        items(std::make_shared<core::Queue<Incoming>>()),
        events(std::move(linkEvents)) {}

  std::shared_ptr<core::Scope> scope;  // the session's
  std::shared_ptr<WebSocket> conn;
  const Credentials& credentials;
  std::shared_ptr<core::Queue<Incoming>> items;  // from the reader, one at a time
  std::shared_ptr<LinkEvents> events;

  // The connection's own scope, inside the session's: the stream manager
  // and the discovery run in it, and it ends when the connection does.
  std::shared_ptr<core::Scope> connection;

  bool authenticated = false;                       // linkAuthenticated
  bool peer = false;                                // linkPeer
  std::map<std::string, Clock::time_point> pendingProbes;  // HOST: probe id -> sent at
  std::optional<Clock::time_point> lastLatencyAt;

  std::shared_ptr<transport::Manager> streams;
  transport::Stats baseStats;                        // the session's figures when the connection began
  std::optional<Clock::time_point> lastVehicleAt;    // the last accepted VEHICLE_FOUND
  std::shared_ptr<zgw::Bridge> bridge;               // HOST: the local bridge of the current vehicle
  std::optional<enet::Identity> bridgeVehicle;       // HOST: the vehicle that bridge was made for
  std::shared_ptr<Discovery> discovery;              // CLIENT: the running discovery task

  std::unique_ptr<telemetry::VehicleTelemetryService> telemetry;  // read by the CLIENT
  std::optional<enet::Identity> telemetryVehicle;    // CLIENT: the vehicle the service reads
  std::optional<telemetry::Snapshot> lastSentTelemetry;  // CLIENT: the last TELEMETRY's snapshot
  std::optional<Clock::time_point> lastTelemetryAt;  // HOST: the last accepted TELEMETRY
};

// The CLIENT's discovery task and how the loop talks to it: the task hands
// each result over in `results` and waits until the loop has taken it
// (`taken`), so at most one result is in flight and scans never run ahead
// of the loop; `done` closes when the task has ended.
struct Agent::Discovery {
  std::shared_ptr<core::Scope> scope;
  core::Queue<enet::Result> results;
  core::Signal taken;
  core::Signal done;
};


}  // namespace session
