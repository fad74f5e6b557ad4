#include "bridgecontrol/controller.h"

namespace bridgecontrol {

namespace cmd = session::command;

namespace {

bool isHelperCommand(std::string_view type) {
  return type == cmd::StartHelperPairing || type == cmd::PairHelper || type == cmd::UnpairHelper;
}

core::Error err(std::string_view text) { return core::Error(std::string(text)); }

}  // namespace

Controller::Controller(bool helperMode, session::Agent& local, EmitFn emit)
    : helper_(helperMode), local_(local), emit_(std::move(emit)), state_(local.Snapshot()) {}

session::State Controller::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Controller::publishLocked(session::State state) {
  state_ = std::move(state);
  emit_(state_);
}

void Controller::LocalState(session::State state) {
  std::lock_guard lock(mu_);
  // From the start of pairing until unpairing, the HOST's own states are not
  // shown: the pairing state (and later the helper's) is.
  if (helper_ || (!offerOpen_ && state_.HelperStatus.empty())) {
    state.HelperStatus = state_.HelperStatus;
    state.HelperPairingCode = state_.HelperPairingCode;
    publishLocked(std::move(state));
  }
}

void Controller::stop() {
  std::lock_guard lock(mu_);
  ++generation_;
  offerOpen_ = false;
  linkAttached_ = false;
}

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
  local.HelperStatus.clear();
  local.HelperPairingCode.clear();
  std::lock_guard lock(mu_);
  publishLocked(std::move(local));
  return {};
}

core::Status Controller::forward(const session::Command& command) {
  bool attached;
  {
    std::lock_guard lock(mu_);
    attached = linkAttached_;
  }
  if (!attached) return err(ErrHelperUnavailable);
  if (command.Type != cmd::CreateSession && command.Type != cmd::EndSession) {
    return err(ErrUnsupportedHelperCommand);
  }
  // Forwarding over a helper link is not part of this build yet.
  return err(ErrHelperUnavailable);
}

core::Status Controller::Execute(const std::shared_ptr<core::Scope>& scope, const session::Command& command) {
  std::lock_guard lock(op_);
  const std::string role = local_.Snapshot().Role;

  if (isHelperCommand(command.Type) && role != session::RoleHost) return err(ErrHelperNeedsHost);
  if (command.Type == cmd::PairHelper) {
    if (!helper_) return err(ErrPairInHelper);
    if (Snapshot().HelperStatus == helper::Connected) return err(ErrDisconnectHelperFirst);
    // Dialing a HOST is not part of this build yet.
    return err(session::ErrUnsupportedCommand);
  }
  if (command.Type == cmd::UnpairHelper) return unpair();
  if (command.Type == cmd::StartHelperPairing) {
    if (helper_) return err(ErrPairFromHost);
    if (session::activeStatus(Snapshot().Status)) return err(ErrEndSessionBeforePairing);
    // Offering pairing is not part of this build yet.
    return err(session::ErrUnsupportedCommand);
  }
  if (helper_) return err(ErrControlFromHost);

  bool helperStatusSet;
  {
    std::lock_guard lk(mu_);
    helperStatusSet = !state_.HelperStatus.empty();
  }
  if (helperStatusSet) return forward(command);
  return local_.Execute(scope, command);
}

void Controller::Shutdown() {
  std::lock_guard lock(op_);
  stop();
  endLocal();
  local_.Shutdown();
}

}  // namespace bridgecontrol
