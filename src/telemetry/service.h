// The telemetry service of one relay connection: it polls the vehicle with
// one provider read at a time, merges each result into the published snapshot
// with per-signal freshness, ages values that are not refreshed, and pauses or
// slows polling while diagnostic streams run, so that telemetry requests never
// compete with the technician's diagnostics.
//
// Every member is called from one task, the relay link's loop; only the read
// task runs beside it, and it touches nothing but the provider, its own child
// scope, the result queue (one send) and its done signal (raised once). The
// operations that may have to wait for a running read to finish (SetVehicle,
// Close, Pause, BeforeDiagnostics, Tick, Apply) are awaitables; the read task
// runs on the connection scope's executor.
//
// The loop waits for read results with the others of its events:
//
//   auto first = co_await (service->Ready().ready() || ticks.ready() || ...);
//   if (auto result = service->Ready().tryReceive()) co_await service->Apply(*result);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/channel.h"
#include "core/error.h"
#include "core/scope.h"
#include "enet/identity.h"
#include "telemetry/freshness.h"
#include "telemetry/provider.h"
#include "telemetry/safety.h"
#include "telemetry/timings.h"
#include "telemetry/types.h"

namespace telemetry {

// One finished provider read.
struct ReadResult {
  telemetry::Sample Sample;  // Unknown() when the provider gave nothing back
  ReadTime At;               // when the read finished, on the wall clock and the steady clock
  core::Status Err;          // the read's error, the scope's when its deadline or a cancel ended it
  std::uint64_t Generation = 0;  // the read that produced it; an older one is never applied
};

class VehicleTelemetryService {
 public:
  using Clock = std::function<std::int64_t()>;  // ms
  // The wall clock only stamps what the HOST is shown (the readings' times and
  // Snapshot()'s Timestamp); reads are scheduled, quiet times measured and
  // values aged on the steady clock, so a step of the wall clock changes none
  // of them. An empty member is the system's clock.
  struct Clocks {
    Clock wall;    // ms since 1970 (core::NowMs)
    Clock steady;  // steady-clock ms (core::MonotonicMs)
  };

  // A service with the snapshot Empty("IDLE") and no vehicle. Reads run in
  // children of `ctx` on its executor. `provider` may be null (every read
  // then yields "UNAVAILABLE"); it must outlive the service's reads, which
  // end with stop().
  static std::unique_ptr<VehicleTelemetryService> New(std::shared_ptr<core::Scope> ctx, BMWTelemetryProvider* provider,
                                                      std::string source, Clocks clocks = {},
                                                      const TelemetryTimings& timings = {});

  ~VehicleTelemetryService();
  VehicleTelemetryService(const VehicleTelemetryService&) = delete;
  VehicleTelemetryService& operator=(const VehicleTelemetryService&) = delete;

  // Starts polling `vehicle` (a valid identity), or stops polling (none or an
  // invalid one). The vehicle already polled changes nothing.
  boost::asio::awaitable<void> SetVehicle(const std::optional<enet::Identity>& vehicle);
  // SetVehicle(none).
  boost::asio::awaitable<void> Close();
  // Every second: ages the snapshot and may start a read. `now` is the
  // steady clock's ms (as are Pause's and BeforeDiagnostics'); `busy` is true
  // while diagnostic streams are open.
  boost::asio::awaitable<void> Tick(std::int64_t now, bool busy);
  // Stops polling for at least the resume delay; a running read is cancelled
  // and its result dropped.
  boost::asio::awaitable<void> Pause(std::int64_t now);
  // Before a diagnostic stream opens: pauses unless the vehicle may be polled
  // beside diagnostics.
  boost::asio::awaitable<void> BeforeDiagnostics(std::int64_t now);
  // Merges a result taken from Ready(); waits until its read task has ended.
  boost::asio::awaitable<void> Apply(const ReadResult& result);

  // Where finished reads arrive (one at a time).
  core::Queue<ReadResult>& Ready() { return *results_; }
  // Called by each read task once its result is in Ready(), from the task's
  // thread: a loop that waits on something else rings itself from here.
  void OnResult(std::function<void()> notify) { notify_ = std::move(notify); }
  // The diagnostic stream bytes (sent and received) so far, before each Tick.
  void ObserveTraffic(std::uint64_t total) { trafficBytes_ = total; }
  // The vehicle's profile may be polled while diagnostics run.
  bool CanConcurrent() const;
  // The current snapshot, stamped with the wall clock (never earlier than its
  // own MeasuredAt) and the safety state.
  telemetry::Snapshot Snapshot() const;

 private:
  VehicleTelemetryService(std::shared_ptr<core::Scope> ctx, BMWTelemetryProvider* provider, std::string source,
                          Clocks clocks, const TelemetryTimings& timings);

  bool reading() const { return read_ != nullptr; }
  // Cancels a running read, waits for its task to end, and drops a result
  // that is still waiting.
  boost::asio::awaitable<void> stop();
  void startRead();

  std::shared_ptr<core::Scope> ctx_;
  BMWTelemetryProvider* provider_;
  std::string source_;
  Clocks clocks_;
  TelemetryTimings timings_;

  std::optional<enet::Identity> vehicle_;
  Tracked current_;  // the snapshot (its Safety empty, its Timestamp 0) and its signals' steady-clock times
  std::shared_ptr<core::Queue<ReadResult>> results_;
  std::shared_ptr<core::Scope> read_;      // the running read's scope; null when none runs
  std::shared_ptr<core::Signal> done_;     // raised when the running read's task has ended
  std::uint64_t generation_ = 0;           // of the latest read started
  std::int64_t next_ = 0;
  bool paused_ = false;
  bool busy_ = false;
  bool concurrencyBlocked_ = false;
  TelemetrySafetyManager safety_;
  std::uint64_t trafficBytes_ = 0;
  std::function<void()> notify_;
};

}  // namespace telemetry
