// The session agent: owns the public state, executes the session commands and
// runs the relay session as a background task until it ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/error.h"
#include "core/scope.h"
#include "session/command.h"
#include "session/http.h"
#include "session/relay_origin.h"
#include "session/state.h"

namespace session {

// Command errors.
inline constexpr std::string_view ErrUnsupportedCommand = "unsupported command";
inline constexpr std::string_view ErrOnlyHostCreates = "only host can create a session";
inline constexpr std::string_view ErrEnterSessionCode = "enter a valid VANT session code";
inline constexpr std::string_view ErrEndCurrentSession = "end the current session first";
inline constexpr std::string_view ErrDiscoveryNeedsSession = "discovery requires a connected client session";
inline constexpr std::string_view ErrRetryTooSoon = "please wait before retrying discovery";
inline constexpr std::string_view ErrInvalidRole = "invalid role";
inline constexpr std::string_view ErrCatalogUnsupported = "relay catalog is not supported in this build";

// Relay request failures, each also published as status "ERROR".
inline constexpr std::string_view ErrRelayUnavailable = "Relay unavailable. Check your connection and retry.";
inline constexpr std::string_view ErrSessionNotFound = "Session not found or expired.";
inline constexpr std::string_view ErrSessionPaired = "Session already paired. Ask for a new code.";
inline constexpr std::string_view ErrTooManyAttempts = "Too many attempts. Please wait a minute.";
inline constexpr std::string_view ErrRelayCouldNotStart = "Relay could not start the session.";
inline constexpr std::string_view ErrInvalidRelayResponse = "Invalid relay response";
inline constexpr std::string_view ErrRelaySessionMismatch = "Relay session mismatch";

// Longest session the agent accepts from a relay: 61 minutes from now.
inline constexpr std::int64_t MaxSessionAheadMs = 3'660'000;

// Source label handed to the telemetry service.
inline constexpr std::string_view TelemetrySource = "HSFZ_KL15";

// Timing of the agent; production always uses the defaults.
struct AgentTimings {
  std::chrono::milliseconds retryInterval{2000};  // least time between two discovery retries
  HttpSettings http;                              // the relay requests
};

// Checks the relay's grant of a session: decoded by the record rules (unknown
// members refused) from an answer of at most 8,192 bytes holding one value,
// for this role, with a session code, a token of the token form and an expiry
// after `nowMs` and at most 61 minutes ahead. Errors carry no detail.
core::Result<Credentials> decodeCredentials(const HttpResponse& answer, std::string_view role,
                                            std::int64_t nowMs);

// The relay link's connection as the agent sees it: a JSON text message can be
// written to it, and it can be closed at the network level.
class RelayConnection {
 public:
  virtual ~RelayConnection() = default;
  virtual core::Status writeText(std::string text) = 0;
  virtual void closeNow() = 0;
};

using EmitFn = std::function<void(const State&)>;

class Agent {
 public:
  // Checks the role and the relay origin and builds an idle agent whose tasks
  // run on `executor`.
  static core::Result<std::unique_ptr<Agent>> New(std::string_view role, std::string_view relay,
                                                  bool allowLocalHTTP, EmitFn emit,
                                                  boost::asio::any_io_executor executor,
                                                  AgentTimings timings = {});

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  core::Status ConfigureTelemetry(bool allowExperimental);
  // An empty catalog text means no catalog.
  core::Status ConfigureRelays(std::string_view catalog, bool allowLocalHTTP);

  // A copy of the state taken under the state lock.
  State Snapshot() const;

  // Runs one session command; one command at a time.
  core::Status Execute(const std::shared_ptr<core::Scope>& scope, const Command& cmd);

  // Ends everything before the process exits (telling the relay when a link is up).
  void Shutdown();

  const RelayURL& relay() const { return relay_; }

 private:
  Agent(std::string role, RelayURL relay, EmitFn emit, boost::asio::any_io_executor executor,
        AgentTimings timings);

  // Applies `change` to the state and publishes the result, in order, whole.
  void update(const std::function<void(State&)>& change);
  // Publishes status "ERROR" with `message` and returns the same message as an error.
  core::Error fail(std::string_view message);
  void ended(std::string_view reason);
  // Ends the running session task, telling the relay first when asked.
  void stop(bool tellRelay);
  // Writes one JSON text message on the relay link, under writeMu.
  core::Status send(RelayConnection& conn, std::string text);

  core::Status retryDiscovery(const State& snapshot);
  // Creates (HOST) or joins (CLIENT, `code`) a session on the relay and starts its task.
  core::Status startSession(const std::shared_ptr<core::Scope>& scope, const std::string& code);
  // The session task: holds the granted session until its scope ends or it expires.
  boost::asio::awaitable<void> run(std::shared_ptr<core::Scope> scope, Credentials credentials);

  const std::string role_;
  const RelayURL relay_;
  const EmitFn emit_;
  const boost::asio::any_io_executor executor_;
  const AgentTimings timings_;

  [[maybe_unused]] std::uint32_t streamHigh_ = 0;  // highest stream id of this session, kept across reconnects
  core::Signal retry_;            // asks the CLIENT's link to discover again at once
  std::optional<std::chrono::steady_clock::time_point> lastRetry_;

  std::mutex op_;               // one command at a time (Execute, Shutdown)
  mutable std::mutex mu_;       // guards state_ and conn_
  std::mutex writeMu_;          // serialises writes on the relay link
  State state_;
  std::shared_ptr<RelayConnection> conn_;
  std::unique_ptr<HttpClient> http_;  // every relay request of this agent

  std::shared_ptr<core::Scope> cancel_;        // the running session task's scope
  std::optional<std::shared_future<void>> done_;  // ready once that task has returned
};

}  // namespace session
