// The bridge controller: stands between the control channel and the session
// agent, handles the helper-pairing commands itself and decides which public
// state the parent process sees (the local agent's, or a paired helper's).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/scope.h"
#include "session/agent.h"
#include "session/command.h"
#include "session/state.h"

namespace bridgecontrol {

inline constexpr std::string_view ErrHelperNeedsHost = "helper commands require Host";
inline constexpr std::string_view ErrDisconnectHelperFirst = "disconnect the helper first";
inline constexpr std::string_view ErrPairInHelper = "enter the pairing code in Windows Bridge Helper";
inline constexpr std::string_view ErrPairFromHost = "pair from the Mac Host";
inline constexpr std::string_view ErrEndSessionBeforePairing = "end the current session before pairing";
inline constexpr std::string_view ErrHelperUnavailable = "private helper connection unavailable; pair again";
inline constexpr std::string_view ErrControlFromHost = "control the session from the paired Mac Host";
inline constexpr std::string_view ErrUnsupportedHelperCommand = "unsupported helper command";
inline constexpr std::string_view ErrHelperCouldNotComplete = "helper could not complete the request";

namespace helper {
inline constexpr std::string_view Pairing = "PAIRING";
inline constexpr std::string_view Connected = "CONNECTED";
inline constexpr std::string_view Disconnected = "DISCONNECTED";
}  // namespace helper

class Controller {
 public:
  using EmitFn = std::function<void(const session::State&)>;

  // `helperMode` is fixed for the controller's life; its published state
  // starts as the agent's snapshot.
  Controller(bool helperMode, session::Agent& local, EmitFn emit);

  core::Status Execute(const std::shared_ptr<core::Scope>& scope, const session::Command& cmd);
  // The session agent's publish hook, called for every change of its state.
  void LocalState(session::State state);
  session::State Snapshot() const;
  // Stops all pairing and link activity, then shuts the session agent down.
  void Shutdown();

 private:
  // With mu_ held: remember `state` as published and emit it.
  void publishLocked(session::State state);
  // Stops any offer and link; publishes nothing.
  void stop();
  // Helper mode: ends the local session, ignoring the result.
  void endLocal();

  core::Status unpair();
  core::Status forward(const session::Command& cmd);

  const bool helper_;
  session::Agent& local_;
  const EmitFn emit_;

  std::mutex op_;           // one command at a time (Execute, Shutdown)
  mutable std::mutex mu_;   // guards everything below
  session::State state_;
  std::uint64_t generation_ = 0;  // every stop and every new pairing moves it on
  bool offerOpen_ = false;        // a pairing offer waits for a helper
  bool linkAttached_ = false;     // a helper link is attached
};

}  // namespace bridgecontrol
