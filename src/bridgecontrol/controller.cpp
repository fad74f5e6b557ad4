/*
 * Runs commands on the local session agent or, on a HOST that has begun pairing, sends them over a
 * link to a helper, and publishes one merged state through emit_. Execute and Shutdown take op_
 * for their whole length, while the spawned link tasks share the state under mu_; the lock order
 * is op_, the agent's own lock, then mu_. Every pairing has a generation number, and stop() raises
 * it, so that tasks of an older pairing find themselves stale and do not publish. A link ends
 * through its reader, whose exit steps raise `done` last; stop() waits for that before a new
 * pairing begins.
 */
#include "bridgecontrol/controller.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

#include "core/log.h"
#include "core/strand.h"
#include "transport/wire.h"

namespace bridgecontrol {

namespace asio = boost::asio;
namespace cmd = session::command;

namespace {

bool isHelperCommand(std::string_view type) {
  return type == cmd::StartHelperPairing || type == cmd::PairHelper || type == cmd::UnpairHelper;
}

core::Error err(std::string_view text) { return core::Error(std::string(text)); }

// Takes the function by value so that the coroutine frame owns it; the call runs on whatever
// executor the coroutine is spawned on.
asio::awaitable<core::Status> callOn(std::function<core::Status()> call) { co_return call(); }

}  // namespace

// The outcome of the forwarded command: one flag, awaited by the command
// loop's thread.
struct Controller::Pending {
  // Never waits; false when an outcome is already there.
  bool deliver(bool failed) {
    {
      std::lock_guard lock(mu);
      // The first outcome stands. readFrames takes the false as a reason to end the link.
      if (outcome) return false;
      outcome = failed;
    }
    ready.notify_all();
    return true;
  }
  void interrupt() {
    {
      std::lock_guard lock(mu);
      interrupted = true;
    }
    ready.notify_all();
  }
  // The flag; none after `limit` or an interruption.
  std::optional<bool> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    // The predicate also covers an outcome delivered before the wait began. An interruption leaves
    // `outcome` empty, so a result that did arrive wins over it.
    ready.wait_for(lock, limit, [&] { return outcome.has_value() || interrupted; });
    return outcome;
  }

  std::mutex mu;
  std::condition_variable ready;
  std::optional<bool> outcome;
  bool interrupted = false;
};

Controller::Controller(bool helperMode, session::Agent& local, EmitFn emit, ControllerTimings timings)
    : helper_(helperMode),
      local_(local),
      emit_(std::move(emit)),
      timings_(timings),
      addresses_(localAddresses),
      permit_(privateIP),
      state_(local.Snapshot()) {}

// Spawned tasks hold a raw pointer to this object, so it must outlive them. The executor has to be
// running still, on another thread, or the count never reaches zero.
Controller::~Controller() {
  {
    std::lock_guard lock(op_);
    stop();
  }
  std::unique_lock lock(tasksMu_);
  tasksIdle_.wait(lock, [&] { return tasks_ == 0; });
}

session::State Controller::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The caller holds mu_, which makes the order of emitted states match the order of changes. emit_
// therefore must not call back into methods that lock mu_.
void Controller::publishLocked(session::State state) {
  state_ = std::move(state);
  emit_(state_);
}

void Controller::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  {
    std::lock_guard lock(tasksMu_);
    // Counted before the task starts, so the destructor cannot see zero while a task is about to
    // run.
    ++tasks_;
  }
  // The lambda captures nothing: captures would live in the lambda object, which is gone once
  // spawn returns, whereas parameters are kept in the coroutine frame.
  auto counted = [](Controller* self, asio::awaitable<void> inner) -> asio::awaitable<void> {
    core::ScopeExit leave([self] {
      std::lock_guard lock(self->tasksMu_);
      // Notifying under the lock keeps the destructor from finishing while tasksIdle_ is still in
      // use here.
      if (--self->tasks_ == 0) self->tasksIdle_.notify_all();
    });
    try {
      co_await std::move(inner);
    } catch (const std::exception& e) {
      core::Log(std::string("helper link task failed: ") + e.what());
    }
  };
  core::spawn(executor, counted(this, std::move(task)), asio::detached);
}

// Runs a call that may block on blocking_ and suspends the calling coroutine meanwhile, so the
// link's executor stays free for reading and heartbeats.
asio::awaitable<core::Status> Controller::offload(const std::function<core::Status()>& call) {
  auto op = callOn(call);
  co_return co_await core::spawn(blocking_.get_executor(), std::move(op), asio::use_awaitable);
}

void Controller::LocalState(session::State state) {
  std::lock_guard lock(mu_);
  // From the start of pairing until unpairing, the HOST's own states are not
  // shown: the pairing state (and later the helper's) is.
  if (!helper_ && (offer_ || !state_.HelperStatus.empty())) return;
  // The pairing fields are carried over from the last published state; otherwise a change of the
  // local session would overwrite them.
  state.HelperStatus = state_.HelperStatus;
  state.HelperPairingCode = state_.HelperPairingCode;
  publishLocked(std::move(state));
  if (helper_ && link_) sendStateLocked(state_);
}

void Controller::sendStateLocked(const session::State& state) {
  auto text = core::json::encode(state);
  if (!text) return;  // a state that cannot be written is not sent
  // A single slot, not a queue: if B and then C arrive while A is being sent, C replaces B, and A
  // and C go out.
  unsentState_ = std::move(*text);
  if (stateSending_) return;  // the running sender takes the newest
  stateSending_ = true;
  // cancel_ is set whenever link_ is: attach() sets both under one lock and stop() takes both.
  spawn(cancel_->executor(), stateSender(link_));
}

asio::awaitable<void> Controller::stateSender(std::shared_ptr<Link> link) {
  // A spawned task may start inline, and the caller holds mu_: step aside first.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  for (;;) {
    Frame f{.Type = std::string(frame::State)};
    {
      std::lock_guard lock(mu_);
      // The empty slot is seen and stateSending_ cleared under one lock, so a state stored right
      // afterwards starts a new sender instead of being left waiting.
      if (!unsentState_ || link_ != link) {
        unsentState_.reset();
        stateSending_ = false;
        co_return;
      }
      f.State.text = std::move(*unsentState_);
      unsentState_.reset();
    }
    // A failed send is not retried: a broken link ends through its reader.
    (void)co_await link->send(f);
  }
}

// Ends the current offer or link and returns once its exit steps are done. The caller holds op_
// but not mu_, and must not be on the thread that runs the link's tasks, since this blocks until
// they finish.
void Controller::stop() {
  std::shared_ptr<Offer> offer;
  std::shared_ptr<Link> link;
  std::shared_ptr<core::Scope> cancel, done;
  {
    std::lock_guard lock(mu_);
    // Raised before anything is closed, so tasks woken by the closing are already stale. The
    // pointers are moved out because those tasks need mu_ while this method waits for them.
    ++generation_;
    offer = std::exchange(offer_, nullptr);
    link = std::exchange(link_, nullptr);
    cancel = std::exchange(cancel_, nullptr);
    done = std::exchange(done_, nullptr);
  }
  if (offer) {
    offer->close();
    offer->waitDoneBlocking();
    // An accepted link goes to whoever takes it first. If offerWait() was quicker, attach() finds
    // the generation stale and closes it there.
    if (auto waiting = offer->takeAccepted()) waiting->close();
  }
  endLocal();
  if (cancel) cancel->cancel();
  if (link) link->close();
  if (done) core::waitEnded(done);
  // Repeated because a command already running on the link could have started a session after the
  // first call.
  endLocal();
}

// In helper mode sessions are started by commands from the link, so they end with it. On the HOST
// this does nothing, and the local session goes on.
void Controller::endLocal() {
  if (!helper_) return;
  session::Command end;
  end.Type = cmd::EndSession;
  (void)local_.Execute(nullptr, end);
}

core::Status Controller::unpair() {
  stop();
  // The agent's snapshot is taken before mu_: the agent publishes while
  // holding its own lock, which comes first in the lock order.
  session::State local = local_.Snapshot();
  // Empty pairing fields make the HOST show its own states and run commands locally again.
  local.HelperStatus.clear();
  local.HelperPairingCode.clear();
  std::lock_guard lock(mu_);
  publishLocked(std::move(local));
  return {};
}

core::Status Controller::pair(const std::shared_ptr<core::Scope>& scope, const std::string& code) {
  if (Snapshot().HelperStatus == helper::Connected) return err(ErrDisconnectHelperFirst);
  stop();
  // Blocks the calling thread while dialling. Execute() holds op_ meanwhile, so no other pairing
  // can come between the dial and attach().
  auto link = core::runBlocking(scope->executor(), dialHelper(scope, code, permit_, timings_.pairing));
  if (!link) return helperUnavailable();
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
  }
  attach(scope, std::move(*link), generation);
  return {};
}

core::Status Controller::offer(const std::shared_ptr<core::Scope>& scope) {
  if (session::activeStatus(Snapshot().Status)) return err(ErrEndSessionBeforePairing);
  stop();
  auto addresses = addresses_();
  if (!addresses) return addresses.error();
  auto offer = newOffer(scope, *addresses, permit_, timings_.pairing);
  if (!offer) return helperUnavailable();

  session::State local = local_.Snapshot();
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
    // The offer and the Pairing status appear under one lock, so LocalState() starts hiding the
    // HOST's own states exactly when the code is shown.
    offer_ = *offer;
    local.HelperStatus = helper::Pairing;
    local.HelperPairingCode = (*offer)->code();
    publishLocked(std::move(local));
  }
  spawn(scope->executor(), offerWait(*offer, scope, generation));
  return {};
}

asio::awaitable<void> Controller::offerWait(std::shared_ptr<Offer> offer, std::shared_ptr<core::Scope> scope,
                                            std::uint64_t generation) {
  co_await offer->waitDone();
  if (auto link = offer->takeAccepted()) {
    attach(scope, std::move(link), generation);
    co_return;
  }
  std::lock_guard lock(mu_);
  // No link was there to take. After a stop() the state belongs to the caller of stop(), so it is
  // left alone.
  if (generation_ != generation) co_return;
  offer_.reset();
  session::State s = state_;
  // Disconnected is not empty: later session commands are still forwarded, and refused for want of
  // a link, until the helper is unpaired.
  s.HelperStatus = helper::Disconnected;
  s.HelperPairingCode.clear();
  publishLocked(std::move(s));
}

void Controller::attach(const std::shared_ptr<core::Scope>& scope, std::shared_ptr<Link> link,
                        std::uint64_t generation) {
  session::State local = local_.Snapshot();
  std::shared_ptr<core::Scope> lifetime, done;
  {
    std::lock_guard lock(mu_);
    // A stop() may have run since the link was made; then no one else owns it and it is closed
    // here. Holding mu_ from this check to the assignments means stop() sees either no link or a
    // complete one.
    if (generation_ != generation) {
      link->close();
      return;
    }
    lifetime = scope->childWithDeadline(timings_.linkLifetime);
    // A root of its own, not a child of `scope`: cancelling the session or the lifetime must not
    // raise it, since it means that the exit steps have finished.
    done = core::Scope::root(scope->executor());
    link_ = link;
    cancel_ = lifetime;
    done_ = done;
    offer_.reset();
    local.HelperStatus = helper::Connected;
    local.HelperPairingCode.clear();
    publishLocked(std::move(local));
  }
  auto keepalive = [](std::shared_ptr<Link> l, std::shared_ptr<core::Scope> s) -> asio::awaitable<void> {
    co_await l->keepalive(s);  // the link lives as long as its heartbeats
  };
  spawn(scope->executor(), keepalive(link, lifetime));
  spawn(scope->executor(), reader(link, lifetime, done, generation));
}

asio::awaitable<void> Controller::reader(std::shared_ptr<Link> link, std::shared_ptr<core::Scope> lifetime,
                                         std::shared_ptr<core::Scope> done, std::uint64_t generation) {
  LinkEnd end{.link = link,
              .lifetime = lifetime,
              .done = done,
              .commands = std::make_shared<core::Queue<Frame>>(),
              .commandScope = lifetime->child(),
              .finished = core::Scope::root(lifetime->executor()),
              .generation = generation};
  // Commands run in a task beside the reader, so frames are still read during a long command.
  // `finished` is raised however that task ends.
  spawn(lifetime->executor(), [](Controller* self, std::shared_ptr<Link> l, std::shared_ptr<core::Queue<Frame>> q,
                                 std::shared_ptr<core::Scope> s,
                                 std::shared_ptr<core::Scope> fin) -> asio::awaitable<void> {
    core::ScopeExit raise([&] { fin->cancel(); });
    co_await self->executeCommands(l, q, s);
  }(this, link, end.commands, end.commandScope, end.finished));
  // However the reader ends, a throw included, the exit steps run: stop()
  // waits for `done`, which they raise last. Some of them wait, so they run
  // as a task of their own.
  core::ScopeExit leave([this, end] { spawn(end.lifetime->executor(), leaveLink(end)); });
  // In helper mode this sends the HOST its first state without waiting for a change.
  if (helper_) LocalState(local_.Snapshot());

  try {
    co_await readFrames(*link, *end.commands, generation);
  } catch (const std::exception& e) {
    core::Log(std::string("helper link reader failed: ") + e.what());
  }
}

asio::awaitable<void> Controller::leaveLink(LinkEnd end) {
  // Should a step below throw, the link still ends and `done` is still
  // raised, last.
  core::ScopeExit last([&end] {
    end.lifetime->cancel();  // the command scope with it
    end.commands->close();
    end.link->close();
    end.done->cancel();
  });
  // The local session first, then the commands, then the connection; what
  // the parent sees changes last.
  const std::function<core::Status()> endLocalCall = [this]() -> core::Status {
    endLocal();
    return {};
  };
  (void)co_await offload(endLocalCall);
  // Cancelling the scope and closing the queue stop the command task from taking another command;
  // one already running is waited for below.
  end.commandScope->cancel();
  end.commands->close();
  end.link->close();
  // From here no link command is running, so the second endLocalCall catches a session that was
  // started after the first one.
  co_await end.finished->done();
  end.lifetime->cancel();
  end.link->close();
  (void)co_await offload(endLocalCall);
  disconnected(*end.link, *end.lifetime, end.generation);
}

// Returning is how the link is ended: the reader's exit steps follow, whether the cause is a
// failed read, too many frames in the rate window or a frame that does not fit.
asio::awaitable<void> Controller::readFrames(Link& link, core::Queue<Frame>& commands, std::uint64_t generation) {
  RateWindow rate(RateWindow::Clock::now(), link.timings().rateWindow);
  const Side side = helper_ ? Side::Helper : Side::Host;
  for (;;) {
    auto f = co_await link.read();
    if (!f || !rate.count(RateWindow::Clock::now())) co_return;
    session::State state;
    switch (classify(side, *f, state)) {
      case Verdict::Ignore:
        break;
      case Verdict::End:
        co_return;
      case Verdict::Command:
        if (!commands.trySend(std::move(*f))) co_return;  // a command is still queued
        break;
      case Verdict::State: {
        // On the HOST the helper's state replaces the published one whole, apart from the pairing
        // fields, which this side sets.
        std::lock_guard lock(mu_);
        if (generation_ != generation) co_return;
        state.HelperStatus = helper::Connected;
        state.HelperPairingCode.clear();
        publishLocked(std::move(state));
        break;
      }
      case Verdict::Result: {
        std::lock_guard lock(mu_);
        // A result must answer the waiting command, and once: with "7" pending, a result for "8",
        // or a second one for "7", ends the link.
        if (!pending_ || f->ID != pendingID_ || !pending_->deliver(f->Failed)) co_return;
        break;
      }
    }
  }
}

asio::awaitable<void> Controller::executeCommands(std::shared_ptr<Link> link,
                                                  std::shared_ptr<core::Queue<Frame>> commands,
                                                  std::shared_ptr<core::Scope> scope) {
  for (;;) {
    // The result is optional twice, once from within() and once from receive(); either one being
    // empty ends the loop.
    auto next = co_await core::within(scope, commands->receive());
    if (!next || !*next) co_return;
    const Frame command = std::move(**next);
    const session::Command run{command.ID, command.Command, ""};
    const std::function<core::Status()> call = [this, scope, run]() { return local_.Execute(scope, run); };
    const core::Status outcome = co_await offload(call);
    // Just the success flag goes back; the error text stays on this side. The next command is not
    // taken until this result has been sent.
    const Frame result{.Type = std::string(frame::Result), .ID = command.ID, .Failed = !outcome.ok()};
    if (!co_await link->send(result)) co_return;
  }
}

void Controller::disconnected(Link& link, core::Scope& lifetime, std::uint64_t generation) {
  lifetime.cancel();
  link.close();
  std::lock_guard lock(mu_);
  // After stop() there is no forwarded command to release either, because forward() and stop()
  // both run under op_.
  if (generation_ != generation) return;
  link_.reset();
  // Starts from the last published state and resets what described the live session, leaving the
  // other fields in view.
  session::State s = state_;
  s.HelperStatus = helper::Disconnected;
  s.HelperPairingCode.clear();
  s.Status = session::status::Ended;
  s.PeerConnected = false;
  s.Vehicle.reset();
  s.Telemetry = telemetry::Empty(telemetry::status::Idle);
  s.DiscoveryStatus = session::discovery::Disconnected;
  s.BridgeStatus = session::bridge::Inactive;
  s.Stats.Active = 0;
  s.RTT.reset();
  s.Quality.reset();
  s.MeasuredAt.reset();
  s.LastDisconnect = HelperDisconnected;
  s.Stats.LastReason = transport::reason::LinkLost;
  s.Error.clear();
  publishLocked(std::move(s));
  // Releases forward() at once instead of letting it run into its time limit. It comes after the
  // publish, so the ended state is emitted before the command's result.
  if (pending_) (void)pending_->deliver(true);
}

core::Status Controller::forward(const std::shared_ptr<core::Scope>& scope, const session::Command& command) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    link = link_;
  }
  if (!link) return helperUnavailable();
  if (command.Type != cmd::CreateSession && command.Type != cmd::EndSession) {
    return err(ErrUnsupportedHelperCommand);
  }

  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(mu_);
    // Registered before sending, because the answer can arrive before the send returns; an answer
    // with nothing pending would end the link.
    pending_ = pending;
    pendingID_ = command.ID;
  }
  core::ScopeExit clear([&] {
    std::lock_guard lock(mu_);
    if (pending_ == pending) {
      pending_.reset();
      pendingID_.clear();
    }
  });
  const Frame f{.Type = std::string(frame::Command), .ID = command.ID, .Command = command.Type};
  if (!core::runBlocking(scope->executor(), link->send(f))) return helperUnavailable();

  // Cancelling the scope wakes the wait below. The hook holds its own reference, so `pending`
  // outlives a late call.
  core::HookGuard cancelled(scope, [pending] { pending->interrupt(); });
  const std::optional<bool> failed = pending->wait(timings_.commandWait);
  if (!failed) {
    // Without an answer it is unknown whether the helper ran the command, and a late result could
    // no longer be matched, so the link is given up.
    link->close();  // the reader ends the link
    return helperUnavailable();
  }
  if (*failed) return err(ErrHelperCouldNotComplete);
  return {};
}

// op_ is held until the command is finished, so commands, pairing and shutdown do not overlap. A
// forwarded command can hold it for as long as timings_.commandWait, and longer if the send is
// slow.
core::Status Controller::Execute(const std::shared_ptr<core::Scope>& scope, const session::Command& command) {
  std::lock_guard lock(op_);
  const std::string role = local_.Snapshot().Role;

  if (isHelperCommand(command.Type) && role != session::RoleHost) return err(ErrHelperNeedsHost);
  if (command.Type == cmd::PairHelper) {
    if (!helper_) return err(ErrPairInHelper);
    return pair(scope, command.Code);
  }
  if (command.Type == cmd::UnpairHelper) return unpair();
  if (command.Type == cmd::StartHelperPairing) {
    if (helper_) return err(ErrPairFromHost);
    return offer(scope);
  }
  // A helper's own input is limited to pairing and unpairing. Session commands from the link do
  // not pass here: executeCommands() gives them to the agent directly.
  if (helper_) return err(ErrControlFromHost);

  bool helperStatusSet;
  {
    std::lock_guard lk(mu_);
    helperStatusSet = !state_.HelperStatus.empty();
  }
  // Pairing and Disconnected count as well as Connected, so a session is not started on the HOST
  // itself while a helper is expected to run it.
  if (helperStatusSet) return forward(scope, command);
  return local_.Execute(scope, command);
}

void Controller::Shutdown() {
  std::lock_guard lock(op_);
  // The link goes first, so that no command from it is running when the agent shuts down.
  stop();
  local_.Shutdown();
}

}  // namespace bridgecontrol
