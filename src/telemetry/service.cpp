#include "telemetry/service.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.h"
#include "core/strand.h"
#include "telemetry/freshness.h"

namespace telemetry {
namespace {

namespace asio = boost::asio;

// What one read task works with; it shares nothing else with the service.
struct ReadJob {
  BMWTelemetryProvider* provider = nullptr;
  std::shared_ptr<core::Scope> scope;  // ends at the read deadline or when the read is stopped
  enet::Identity vehicle;
  std::shared_ptr<core::Queue<ReadResult>> results;
  std::shared_ptr<core::Signal> done;
  VehicleTelemetryService::Clocks clocks;
  std::int64_t graceMs = 0;
  std::uint64_t generation = 0;
  std::function<void()> notify;  // after the result is queued
};

// The provider's reading; a throw becomes an error.
asio::awaitable<core::Result<Reading>> callProvider(std::shared_ptr<ReadJob> job) {
  try {
    co_return co_await job->provider->Read(job->scope, job->vehicle);
  } catch (const std::exception& e) {
    co_return core::Error(e.what());
  }
}

// Completes once the read's scope has ended and the provider has had its
// grace time to hand back what it has. Never throws for `||`.
asio::awaitable<void> cutOff(std::shared_ptr<ReadJob> job) {
  co_await job->scope->done();
  asio::steady_timer grace(co_await asio::this_coro::executor, std::chrono::milliseconds(job->graceMs));
  co_await grace.async_wait(asio::use_awaitable);
}

asio::awaitable<void> readTask(std::shared_ptr<ReadJob> job) {
  using namespace asio::experimental::awaitable_operators;
  // However the task ends, its scope is released and the service may go on.
  core::ScopeExit finish([&job] {
    job->scope->cancel();
    job->done->tryRaise();
  });
  ReadResult result;
  result.Sample = Unknown();
  result.Generation = job->generation;
  try {
    auto first = co_await (callProvider(job) || cutOff(job));
    if (first.index() == 0) {
      auto& reading = std::get<0>(first);
      if (reading) {
        result.Sample = std::move(reading->Sample);
        result.Err = std::move(reading->Err);
      } else {
        result.Err = reading.error();
      }
    }
  } catch (const std::exception& e) {
    result.Err = core::Error(e.what());
  }
  // A read its scope ended (deadline, stop, or the connection's end) failed
  // for that reason, whatever the provider said.
  if (job->scope->ended()) result.Err = job->scope->err();
  result.At = ReadTime{job->clocks.wall(), job->clocks.steady()};
  // The slot is free: a read starts only when none runs, and stop() empties it.
  job->results->trySend(std::move(result));
  if (job->notify) job->notify();
}

bool safeStatus(const std::string& status) {
  return status == reason::Available || status == reason::Unsupported;
}

// A read that says the vehicle may not be polled beside diagnostics.
bool unsafe(const ReadResult& r) {
  if (!r.Err.ok()) return true;
  const auto& support = r.Sample.Support;
  return support && (!safeStatus(support->Battery) || !safeStatus(support->Ignition) ||
                     !safeStatus(support->Engine) || !support->Concurrent);
}

}  // namespace

std::unique_ptr<VehicleTelemetryService> VehicleTelemetryService::New(std::shared_ptr<core::Scope> ctx,
                                                                      BMWTelemetryProvider* provider,
                                                                      std::string source, Clocks clocks,
                                                                      const TelemetryTimings& timings) {
  if (!clocks.wall) clocks.wall = core::NowMs;
  if (!clocks.steady) clocks.steady = core::MonotonicMs;
  return std::unique_ptr<VehicleTelemetryService>(
      new VehicleTelemetryService(std::move(ctx), provider, std::move(source), std::move(clocks), timings));
}

VehicleTelemetryService::VehicleTelemetryService(std::shared_ptr<core::Scope> ctx, BMWTelemetryProvider* provider,
                                                 std::string source, Clocks clocks, const TelemetryTimings& timings)
    : ctx_(std::move(ctx)),
      provider_(provider),
      source_(std::move(source)),
      clocks_(std::move(clocks)),
      timings_(timings),
      current_{Empty(status::Idle), {}},
      results_(std::make_shared<core::Queue<ReadResult>>()),
      safety_(timings) {}

VehicleTelemetryService::~VehicleTelemetryService() {
  // Nothing can be awaited here; the task owns what it uses and ends soon.
  if (read_) read_->cancel();
}

asio::awaitable<void> VehicleTelemetryService::SetVehicle(const std::optional<enet::Identity>& vehicle) {
  if (vehicle_ && vehicle && *vehicle_ == *vehicle) co_return;
  co_await stop();
  if (provider_) provider_->Reset();
  vehicle_.reset();
  current_ = Tracked{Empty(status::Idle), {}};
  paused_ = busy_ = concurrencyBlocked_ = false;
  safety_.reset();
  trafficBytes_ = 0;
  next_ = 0;
  if (enet::ValidIdentity(vehicle)) {
    vehicle_ = *vehicle;
    current_ = Tracked{Empty(status::Polling), {}};
  }
}

asio::awaitable<void> VehicleTelemetryService::Close() {
  const std::optional<enet::Identity> none;
  co_await SetVehicle(none);
}

// The loop never abandons this wait (its own end comes through the scopes), so
// after stop() no read from before is still running.
asio::awaitable<void> VehicleTelemetryService::stop() {
  ++generation_;  // whatever an earlier read reports is dropped from now on
  if (read_) {
    read_->cancel();
    std::shared_ptr<core::Signal> done = std::move(done_);
    read_.reset();
    co_await done->raised();
  }
  (void)results_->tryReceive();
}

asio::awaitable<void> VehicleTelemetryService::Pause(std::int64_t now) {
  co_await stop();
  paused_ = true;
  next_ = now + timings_.ResumeDelayMs;
  if (vehicle_) current_.snapshot.Status = status::Paused;
}

asio::awaitable<void> VehicleTelemetryService::BeforeDiagnostics(std::int64_t now) {
  busy_ = true;
  if (CanConcurrent()) co_return;
  co_await Pause(now);
}

asio::awaitable<void> VehicleTelemetryService::Tick(std::int64_t now, bool busy) {
  busy_ = busy;
  expire(current_, now, timings_);
  if (!vehicle_ || ctx_->ended()) co_return;
  const std::string state = safety_.Observe(now, busy, CanConcurrent(), trafficBytes_);
  if (state == safety::Paused) {
    co_await Pause(now);
    co_return;
  }
  if (paused_) {
    paused_ = false;
    next_ = now + timings_.ResumeDelayMs;
  }
  if (reading() || now < next_) co_return;
  const bool slow = state == safety::Busy || state == safety::Reduced;
  next_ = now + (slow ? timings_.BusyIntervalMs : timings_.PollIntervalMs);
  if (provider_ && validSource(source_)) {
    startRead();
  } else {
    current_ = Tracked{Empty(status::Unavailable), {}};
  }
}

void VehicleTelemetryService::startRead() {
  auto job = std::make_shared<ReadJob>();
  job->provider = provider_;
  job->scope = ctx_->childWithDeadline(std::chrono::milliseconds(timings_.ReadDeadlineMs));
  job->vehicle = *vehicle_;
  job->results = results_;
  job->done = std::make_shared<core::Signal>();
  job->clocks = clocks_;
  job->graceMs = timings_.ReadGraceMs;
  job->generation = ++generation_;
  job->notify = notify_;
  read_ = job->scope;
  done_ = job->done;
  // readTask catches everything itself; its end is reported through `done`.
  core::spawn(ctx_->executor(), readTask(job), [done = job->done](std::exception_ptr) { done->tryRaise(); });
}

asio::awaitable<void> VehicleTelemetryService::Apply(const ReadResult& r) {
  if (r.Generation != generation_ || !read_) co_return;  // from a read that was stopped
  {
    std::shared_ptr<core::Signal> done = done_;
    co_await done->raised();
  }
  read_.reset();
  done_.reset();

  if (busy_ && unsafe(r)) {
    concurrencyBlocked_ = true;
    co_await Pause(clocks_.steady());
    if (current_.snapshot.Support) current_.snapshot.Support->Concurrent = false;
    co_return;
  }
  if (!r.Err.ok() || !r.Sample.Valid()) {
    Sample replacement = Unknown();
    if (r.Sample.Support) {
      telemetry::Support support = *r.Sample.Support;
      support.Concurrent = false;
      const std::string failure(r.Err.ok() ? reason::InvalidResponse : errorReason(r.Err.error()));
      for (std::string* status : {&support.Battery, &support.Ignition, &support.Engine}) {
        if (*status == reason::Available) *status = failure;
      }
      replacement.Support = std::move(support);
    }
    current_ = merge(current_, r.At, replacement, source_, concurrencyBlocked_, timings_);
    if (current_.snapshot.Sample.Known()) current_.snapshot.Status = status::Stale;
  } else {
    current_ = merge(current_, r.At, r.Sample, source_, concurrencyBlocked_, timings_);
  }
  if (!current_.snapshot.Valid()) current_ = Tracked{Empty(status::Unavailable), {}};
}

bool VehicleTelemetryService::CanConcurrent() const {
  const auto& support = current_.snapshot.Support;
  return !concurrencyBlocked_ && support && support->Concurrent;
}

telemetry::Snapshot VehicleTelemetryService::Snapshot() const {
  telemetry::Snapshot out = current_.snapshot;
  // A wall clock set back after a reading (a time correction) must not date
  // the snapshot before its own measurement: the HOST refuses such a one.
  out.Timestamp = std::max(clocks_.wall(), out.MeasuredAt.value_or(0));
  out.Safety = safety_.state();
  return out;
}

}  // namespace telemetry
