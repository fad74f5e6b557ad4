/*
 * Runs the session commands one at a time and keeps the state shown to the outside. Starting a
 * session ends the previous task, obtains credentials from the relay, publishes the grant and then
 * spawns the link task on the strand; with a relay catalog, startMatch takes over after the reset.
 * op_ serialises commands and is held for their whole length, while mu_ is held briefly for the
 * state and the connection. Where both are needed, op_ is taken first.
 */
#include "session/agent.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.h"
#include "core/strand.h"
#include "session/link_state.h"
#include "session/message.h"
#include "telemetry/registry.h"
#include "telemetry/standard_obd.h"
#include "telemetry/types.h"

namespace session {

core::Result<std::unique_ptr<Agent>> Agent::New(std::string_view role, std::string_view relay,
                                                bool allowLocalHTTP, EmitFn emit,
                                                boost::asio::any_io_executor executor,
                                                AgentTimings timings) {
  if (role != RoleHost && role != RoleClient) return core::Error(std::string(ErrInvalidRole));
  auto url = ValidateRelay(relay, allowLocalHTTP);
  if (!url) return url.error();
  return std::unique_ptr<Agent>(
      new Agent(std::string(role), std::move(*url), std::move(emit), std::move(executor), timings));
}

// The state is built from role_, not from the parameter, which has already been moved from. This
// relies on role_ being declared before state_, as strand_ relies on executor_.
Agent::Agent(std::string role, RelayURL relay, EmitFn emit, boost::asio::any_io_executor executor,
             AgentTimings timings)
    : role_(std::move(role)),
      relay_(std::move(relay)),
      emit_(std::move(emit)),
      executor_(std::move(executor)),
      timings_(timings),
      state_(initialState(role_)),
      strand_(boost::asio::make_strand(executor_)),
      http_(std::make_unique<HttpClient>(timings_.http)) {
  discover_ = [discovery = timings_.discovery](std::shared_ptr<core::Scope> scope) {
    return enet::Scan(std::move(scope), discovery);
  };
  telemetryProvider_ = telemetry::NewStandardObdProvider();
  wallClock_ = core::NowMs;
}

// Does not end a running task. Shutdown must come first, because the task and its completion
// handler use this object.
Agent::~Agent() = default;

// The new provider replaces the current one only once it is complete, so an error leaves the
// current one in place.
core::Status Agent::ConfigureTelemetry(bool allowExperimental) {
  auto ignition = telemetry::NewProfileProviderWithOptions(allowExperimental);
  if (!ignition) return ignition.error();
  auto provider = telemetry::NewStandardObdProvider();
  provider->SetIgnitionProvider(std::move(*ignition));
  telemetryProvider_ = std::move(provider);
  return {};
}

State Agent::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The callback runs with mu_ held, which keeps published states in the order of their changes. It
// must therefore not call back into Snapshot or anything else that takes mu_, or it would
// deadlock.
void Agent::update(const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  change(state_);
  State copy = state_;
  emit_(copy);
}

core::Error Agent::fail(std::string_view message) {
  update([&](State& s) { markFailed(s, message); });
  return core::Error(std::string(message));
}

void Agent::ended(std::string_view reason) {
  update([&](State& s) { markEnded(s, reason); });
}

boost::asio::awaitable<core::Status> Agent::send(WebSocket& conn, std::string text) {
  co_return co_await conn.write(std::move(text), false);
}

// The order matters: the end message needs a live link, so it is written before the scope is
// cancelled and the connection closed, and the wait comes last. Once this returns, the old task
// has finished and publishes nothing more. cancel_ and done_ are not covered by mu_; the callers
// here hold op_ instead.
void Agent::stop(bool tellRelay) {
  std::shared_ptr<WebSocket> conn;
  {
    // Only the pointer is copied under the lock, as the write below may block while the task needs
    // mu_.
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  // The command thread is never one of the executor's: it may wait for the write.
  if (tellRelay && conn) (void)conn->writeBlocking(encodeSessionEnd(), false);
  if (cancel_) {
    cancel_->cancel();
    cancel_.reset();
  }
  if (conn) conn->closeNow();
  // Empty when no task was started or an earlier stop already waited for it, so stopping twice is
  // harmless.
  if (done_) {
    // The session task needs mu_ to publish its last states, so no lock is held here.
    done_->wait();
    done_.reset();
  }
}

void Agent::Shutdown() {
  std::lock_guard lock(op_);
  stop(true);
}

core::Status Agent::Execute(const std::shared_ptr<core::Scope>& scope, const Command& cmd) {
  std::lock_guard lock(op_);
  State snapshot = Snapshot();

  // Accepted in any role and status. The task is stopped first so that its last states cannot
  // follow the ended state.
  if (cmd.Type == command::EndSession) {
    stop(true);
    ended(disconnect::EndedLocally);
    return {};
  }
  if (cmd.Type == command::CreateSession) {
    if (role_ != RoleHost || !cmd.Code.empty()) return core::Error(std::string(ErrOnlyHostCreates));
    if (activeStatus(snapshot.Status)) return core::Error(std::string(ErrEndCurrentSession));
    return startSession(scope, "");
  }
  if (cmd.Type == command::JoinSession) {
    if (role_ != RoleClient || !ValidSessionCode(cmd.Code)) {
      return core::Error(std::string(ErrEnterSessionCode));
    }
    if (activeStatus(snapshot.Status)) return core::Error(std::string(ErrEndCurrentSession));
    return startSession(scope, cmd.Code);
  }
  if (cmd.Type == command::RetryDiscovery) return retryDiscovery(snapshot);
  return core::Error(std::string(ErrUnsupportedCommand));
}

// With the default interval of 2000 ms, a retry at 0 is accepted, one at 1500 is refused and one
// at 2000 is accepted, since a refusal does not move lastRetry_.
core::Status Agent::retryDiscovery(const State& snapshot) {
  if (role_ != RoleClient || snapshot.Status != status::Connected || !snapshot.PeerConnected) {
    return core::Error(std::string(ErrDiscoveryNeedsSession));
  }
  auto now = std::chrono::steady_clock::now();
  if (lastRetry_ && now - *lastRetry_ < timings_.retryInterval) {
    return core::Error(std::string(ErrRetryTooSoon));
  }
  lastRetry_ = now;
  retry_.tryRaise();  // a signal already waiting is not doubled
  // The link's loop looks at the signal when it is woken.
  std::lock_guard lock(mu_);
  // The signal is raised before this ring, so the woken loop finds it. The handler holds its own
  // reference, keeping the doorbell alive even if the link drops it meanwhile.
  if (events_) boost::asio::post(events_->wake.get_executor(), [events = events_] { events->ring(); });
  return {};
}

}  // namespace session

namespace session {

core::Result<Credentials> decodeCredentials(const HttpResponse& answer, std::string_view role,
                                            std::int64_t nowMs) {
  const core::Error invalid{std::string(ErrInvalidRelayResponse)};
  // Over-long answers are refused, never cut; so are bodies that stalled or broke.
  if (answer.bodyFailure || answer.limitReached || answer.body.size() > core::json::MaxDocumentBytes) {
    return invalid;
  }
  // One value and nothing but white space after it; duplicate names are not
  // checked here (the last one counts), unknown members are refused.
  auto doc = core::json::parseLoose(answer.body);
  if (!doc) return invalid;
  Credentials c;
  if (!core::json::decodeRecord(*doc, c, true)) return invalid;
  if (c.Role != role || !ValidSessionCode(c.Code) || !validToken(c.Token)) return invalid;
  // With nowMs at 1,000,000, an expiry of 1,000,000 is refused, 4,660,000 is accepted and
  // 4,660,001 is refused.
  if (c.ExpiresAt <= nowMs || c.ExpiresAt - nowMs > MaxSessionAheadMs) return invalid;
  return c;
}

// Blocks the command thread for the relay's answer. The old session's task is gone before the
// stream counter and state are reset, so it cannot overwrite them. Failures after the reset are
// published as well as returned.
core::Status Agent::startSession(const std::shared_ptr<core::Scope>& scope, const std::string& code) {
  const bool join = role_ == RoleClient;
  stop(false);
  streamHigh_ = 0;
  update(resetForSession);
  if (!relays_.empty()) return startMatch(scope, join ? command::JoinSession : command::CreateSession, code);

  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = relay_.URL(join ? std::string(relaypath::SessionPrefix) + code + std::string(relaypath::Join)
                                : std::string(relaypath::Sessions));
  request.bodyLimit = RelayAnswerReadLimit;
  // The status decides: only a grant's body is read, so a refusal whose body
  // stalls or breaks still gives its own message.
  request.bodyStatuses = {200, 201};
  auto answer = http_->perform(scope, std::move(request));
  if (!answer) return fail(ErrRelayUnavailable);

  switch (answer->status) {
    case 200:
    case 201: break;
    case 404: return fail(ErrSessionNotFound);
    case 409: return fail(ErrSessionPaired);
    case 429: return fail(ErrTooManyAttempts);
    default: return fail(ErrRelayCouldNotStart);
  }
  auto credentials = decodeCredentials(*answer, role_, core::NowMs());
  if (!credentials) return fail(ErrInvalidRelayResponse);
  // A joiner must get back the code it asked for; a creator takes whichever valid code the relay
  // assigned.
  if (join && credentials->Code != code) return fail(ErrRelaySessionMismatch);

  // The grant is published before the task is spawned, so the states of the link come after it.
  TaskSlot task = newSessionTask(scope);
  update([&](State& s) { markGranted(s, *credentials, core::NowMs()); });
  // Copied out first because `task` is moved in the same call that uses the scope, and the order
  // in which arguments are evaluated is not fixed.
  std::shared_ptr<core::Scope> taskScope = task.scope;
  startSessionTask(std::move(task), run(taskScope, std::move(*credentials)));
  return {};
}

// The scope is a child of the command's, so ending the parent ends the session too. The future is
// stored before the task exists, so a later stop() has something to wait for.
Agent::TaskSlot Agent::newSessionTask(const std::shared_ptr<core::Scope>& parent) {
  TaskSlot slot{parent->child(), std::make_shared<std::promise<void>>()};
  cancel_ = slot.scope;
  done_ = slot.finished->get_future().share();
  return slot;
}

void Agent::startSessionTask(TaskSlot slot, boost::asio::awaitable<void> task) {
  core::spawn(strand_, std::move(task),
              [this, finished = slot.finished, scope = slot.scope](std::exception_ptr failure) {
                // Fires when the handler leaves, after fail() has published, so a waiting stop()
                // returns only once the last state is out. A throw after the scope ended is not
                // published.
                core::ScopeExit signal([&] { finished->set_value(); });
                if (failure && !scope->ended()) fail(ErrSessionTaskFailed);
              });
}

// Takes its arguments by value because the coroutine outlives the startSession call that created
// it.
boost::asio::awaitable<void> Agent::run(std::shared_ptr<core::Scope> scope, Credentials credentials) {
  co_await runAt(std::move(scope), relay_, std::move(credentials));
}

}  // namespace session
