#include "session/agent.h"

#include "telemetry/types.h"

namespace session {

namespace {
constexpr std::string_view SessionEndMessage = "{\"type\":\"SESSION_END\"}\n";
}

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

Agent::Agent(std::string role, RelayURL relay, EmitFn emit, boost::asio::any_io_executor executor,
             AgentTimings timings)
    : role_(std::move(role)),
      relay_(std::move(relay)),
      emit_(std::move(emit)),
      executor_(std::move(executor)),
      timings_(timings),
      state_(initialState(role_)) {}

Agent::~Agent() = default;

core::Status Agent::ConfigureTelemetry(bool allowExperimental) {
  if (allowExperimental) return core::Error(std::string(telemetry::ErrExperimentalTelemetry));
  return {};
}

core::Status Agent::ConfigureRelays(std::string_view catalog, bool) {
  if (catalog.empty()) return {};
  return core::Error(std::string(ErrCatalogUnsupported));
}

State Agent::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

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

core::Status Agent::send(RelayConnection& conn, std::string text) {
  std::lock_guard lock(writeMu_);
  return conn.writeText(std::move(text));
}

void Agent::stop(bool tellRelay) {
  std::shared_ptr<RelayConnection> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (tellRelay && conn) (void)send(*conn, std::string(SessionEndMessage));
  if (cancel_) {
    cancel_->cancel();
    cancel_.reset();
  }
  if (conn) conn->closeNow();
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
  (void)scope;  // the session task's scope is a child of it
  std::lock_guard lock(op_);
  State snapshot = Snapshot();

  if (cmd.Type == command::EndSession) {
    stop(true);
    ended(disconnect::EndedLocally);
    return {};
  }
  if (cmd.Type == command::CreateSession) {
    if (role_ != RoleHost || !cmd.Code.empty()) return core::Error(std::string(ErrOnlyHostCreates));
    if (activeStatus(snapshot.Status)) return core::Error(std::string(ErrEndCurrentSession));
    // Creating a session on the relay is not part of this build yet.
    return core::Error(std::string(ErrUnsupportedCommand));
  }
  if (cmd.Type == command::JoinSession) {
    if (role_ != RoleClient || !ValidSessionCode(cmd.Code)) {
      return core::Error(std::string(ErrEnterSessionCode));
    }
    if (activeStatus(snapshot.Status)) return core::Error(std::string(ErrEndCurrentSession));
    // Joining a session on the relay is not part of this build yet.
    return core::Error(std::string(ErrUnsupportedCommand));
  }
  if (cmd.Type == command::RetryDiscovery) return retryDiscovery(snapshot);
  return core::Error(std::string(ErrUnsupportedCommand));
}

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
  return {};
}

}  // namespace session
