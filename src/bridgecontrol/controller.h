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

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <vector>

#include "bridgecontrol/link.h"
#include "bridgecontrol/pairing.h"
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
inline constexpr std::string_view ErrControlFromHost = "control the session from the paired Mac Host";
inline constexpr std::string_view ErrUnsupportedHelperCommand = "unsupported helper command";
inline constexpr std::string_view ErrHelperCouldNotComplete = "helper could not complete the request";

namespace helper {
inline constexpr std::string_view Pairing = "PAIRING";
inline constexpr std::string_view Connected = "CONNECTED";
inline constexpr std::string_view Disconnected = "DISCONNECTED";
}  // namespace helper

inline constexpr std::string_view HelperDisconnected = "Windows helper disconnected";

// Timing of the controller; production always uses the defaults.
struct ControllerTimings {
  PairingTimings pairing;
  std::chrono::milliseconds commandWait{10'000};    // a forwarded command's RESULT
  std::chrono::milliseconds linkLifetime{3'600'000};  // a helper link, at most
};

class Controller {
 public:
  using EmitFn = std::function<void(const session::State&)>;
  using AddressesFn = std::function<core::Result<std::vector<boost::asio::ip::address>>()>;

  // `helperMode` is fixed for the controller's life; its published state
  // starts as the agent's snapshot. Offers go on localAddresses() and admit
  // only privateIP() peers.
  Controller(bool helperMode, session::Agent& local, EmitFn emit, ControllerTimings timings = {});
  // Stops pairing and waits for the controller's tasks to end.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Runs one control-channel command. Blocks until it is done: never call it
  // from a thread that runs the agent's executor.
  core::Status Execute(const std::shared_ptr<core::Scope>& scope, const session::Command& cmd);
  // The session agent's publish hook, called for every change of its state.
  void LocalState(session::State state);
  session::State Snapshot() const;
  // Stops all pairing and link activity, then shuts the session agent down.
  void Shutdown();

  // Tests replace what is offered and admitted (before the first command).
  void SetAddressesForTesting(AddressesFn addresses) { addresses_ = std::move(addresses); }
  void SetPermitForTesting(Permit permit) { permit_ = std::move(permit); }

 private:
  struct Pending;

  // With mu_ held: remember `state` as published and emit it.
  void publishLocked(session::State state);
  // Stops any offer and link; publishes nothing.
  void stop();
  // Helper mode: ends the local session, ignoring the result.
  void endLocal();

  core::Status pair(const std::shared_ptr<core::Scope>& scope, const std::string& code);
  core::Status offer(const std::shared_ptr<core::Scope>& scope);
  core::Status unpair();
  core::Status forward(const std::shared_ptr<core::Scope>& scope, const session::Command& cmd);

  void attach(const std::shared_ptr<core::Scope>& scope, std::shared_ptr<Link> link, std::uint64_t generation);
  boost::asio::awaitable<void> offerWait(std::shared_ptr<Offer> offer, std::shared_ptr<core::Scope> scope,
                                         std::uint64_t generation);
  boost::asio::awaitable<void> reader(std::shared_ptr<Link> link, std::shared_ptr<core::Scope> lifetime,
                                      std::shared_ptr<core::Scope> done, std::uint64_t generation);
  // What the exit steps of a link's reader work on.
  struct LinkEnd {
    std::shared_ptr<Link> link;
    std::shared_ptr<core::Scope> lifetime;
    std::shared_ptr<core::Scope> done;
    std::shared_ptr<core::Queue<Frame>> commands;  // to the command executor
    std::shared_ptr<core::Scope> commandScope;
    std::shared_ptr<core::Scope> finished;  // ended once the command executor has
    std::uint64_t generation = 0;
  };
  boost::asio::awaitable<void> leaveLink(LinkEnd end);
  boost::asio::awaitable<void> readFrames(Link& link, core::Queue<Frame>& commands, std::uint64_t generation);
  boost::asio::awaitable<void> executeCommands(std::shared_ptr<Link> link, std::shared_ptr<core::Queue<Frame>> commands,
                                               std::shared_ptr<core::Scope> scope);
  void disconnected(Link& link, core::Scope& lifetime, std::uint64_t generation);
  // Helper mode, mu_ held: sends `state` to the HOST; a newer state
  // replaces one that has not gone out yet.
  void sendStateLocked(const session::State& state);
  boost::asio::awaitable<void> stateSender(std::shared_ptr<Link> link);

  // Runs a blocking call (the local agent's commands) off the executor.
  boost::asio::awaitable<core::Status> offload(const std::function<core::Status()>& call);
  // Starts a task that the destructor waits for.
  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  const bool helper_;
  session::Agent& local_;
  const EmitFn emit_;
  const ControllerTimings timings_;
  AddressesFn addresses_;
  Permit permit_;

  std::mutex op_;           // one command at a time (Execute, Shutdown)
  mutable std::mutex mu_;   // guards everything below
  session::State state_;
  std::uint64_t generation_ = 0;  // every stop and every new pairing moves it on
  std::shared_ptr<Offer> offer_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<core::Scope> cancel_;  // the attached link's lifetime
  std::shared_ptr<core::Scope> done_;    // ended once the link's reader has finished
  std::shared_ptr<Pending> pending_;     // the forwarded command's outcome
  std::string pendingID_;
  std::optional<std::string> unsentState_;  // helper mode: the newest state not yet sent
  bool stateSending_ = false;

  std::mutex tasksMu_;
  std::condition_variable tasksIdle_;
  int tasks_ = 0;
  boost::asio::thread_pool blocking_{2};  // the local agent's commands
};

}  // namespace bridgecontrol
