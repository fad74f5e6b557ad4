// The session agent: owns the public state, executes the session commands and
// runs the relay session as a background task until it ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/channel.h"
#include "core/error.h"
#include "core/scope.h"
#include "session/command.h"
#include "session/http.h"
#include "session/link.h"
#include "session/relay_origin.h"
#include "session/relays.h"
#include "session/state.h"
#include "telemetry/provider.h"
#include "telemetry/service.h"
#include "enet/discovery.h"
#include "transport/manager.h"
#include "zgw/bridge.h"

namespace session {

// Command errors.
inline constexpr std::string_view ErrUnsupportedCommand = "unsupported command";
inline constexpr std::string_view ErrOnlyHostCreates = "only host can create a session";
inline constexpr std::string_view ErrEnterSessionCode = "enter a valid VANT session code";
inline constexpr std::string_view ErrEndCurrentSession = "end the current session first";
inline constexpr std::string_view ErrDiscoveryNeedsSession = "discovery requires a connected client session";
inline constexpr std::string_view ErrRetryTooSoon = "please wait before retrying discovery";
inline constexpr std::string_view ErrInvalidRole = "invalid role";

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
  LinkTimings link;                               // the relay link
  transport::ManagerTimings streams;              // the diagnostic streams of each connection
  enet::DiscoveryTimings discovery;               // the CLIENT's scans
  SelectionTimings selection;                     // relay selection from a catalog
};

// One discovery scan of the CLIENT's interfaces, within the given scope.
using DiscoverFn = std::function<boost::asio::awaitable<enet::Result>(std::shared_ptr<core::Scope>)>;

// Checks the relay's grant of a session: decoded by the record rules (unknown
// members refused) from an answer of at most 8,192 bytes holding one value,
// for this role, with a session code, a token of the token form and an expiry
// after `nowMs` and at most 61 minutes ahead. Errors carry no detail.
core::Result<Credentials> decodeCredentials(const HttpResponse& answer, std::string_view role,
                                            std::int64_t nowMs);

struct message;
struct LinkEvents;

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

  // Builds the telemetry provider; the experimental switch is refused in this build.
  core::Status ConfigureTelemetry(bool allowExperimental);
  // Takes the trusted relay catalog (DecodeCatalog); an empty text means no
  // catalog. With one, sessions start through relay selection. Called once,
  // before any command.
  core::Status ConfigureRelays(std::string_view catalog, bool allowLocalHTTP);

  // A copy of the state taken under the state lock.
  State Snapshot() const;

  // Runs one session command; one command at a time.
  core::Status Execute(const std::shared_ptr<core::Scope>& scope, const Command& cmd);

  // Ends everything before the process exits (telling the relay when a link is up).
  void Shutdown();

  const RelayURL& relay() const { return relay_; }

  // Test and benchmark hook: measures every catalog relay now, as a match
  // does, and gives the scores in catalog order. Blocks the calling thread,
  // which must not be one that runs the executor.
  std::vector<relayScore> MeasureRelaysForTesting();

  // Test-only: throws injected into the relay link. Set before a session starts.
  void SetLinkFaultsForTesting(LinkFaults faults) { faults_ = std::move(faults); }

  // How the HOST presents an announced vehicle locally (zgw::Start unless
  // set); set before a session starts.
  void SetBridgeFactory(zgw::Factory factory) { bridgeFactory_ = std::move(factory); }
  // How the CLIENT scans for the vehicle (enet::Scan unless set) and dials it
  // for a stream (transport::DialVehicle unless set); tests set others
  // before a session starts.
  void SetDiscoverForTesting(DiscoverFn discover) { discover_ = std::move(discover); }
  void SetDialForTesting(transport::DialFn dial) { dial_ = std::move(dial); }
  // What the CLIENT reads live values with (the standard OBD provider unless
  // set); set before a session starts.
  void SetTelemetryProviderForTesting(std::unique_ptr<telemetry::BMWTelemetryProvider> provider) {
    telemetryProvider_ = std::move(provider);
  }
  // The wall clock that live values and their arrival are stamped with
  // (core::NowMs unless set); tests step it. Set before a session starts.
  void SetWallClockForTesting(std::function<std::int64_t()> clock) { wallClock_ = std::move(clock); }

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
  // Writes one JSON text message on the relay link, after the writes before
  // it (the connection's write lock) and within the write deadline.
  boost::asio::awaitable<core::Status> send(WebSocket& conn, std::string text);

  core::Status retryDiscovery(const State& snapshot);
  // Creates (HOST) or joins (CLIENT, `code`) a session on the relay and starts its task.
  core::Status startSession(const std::shared_ptr<core::Scope>& scope, const std::string& code);
  // The session task: the relay link on the agent's own relay origin.
  boost::asio::awaitable<void> run(std::shared_ptr<core::Scope> scope, Credentials credentials);

  // The scope and completion of a new session task, stored so that stop()
  // ends it and waits for it.
  struct TaskSlot {
    std::shared_ptr<core::Scope> scope;
    std::shared_ptr<std::promise<void>> finished;
  };
  TaskSlot newSessionTask(const std::shared_ptr<core::Scope>& parent);
  // Starts `task` as the session task. A throw that ends it is the session's
  // end, in "ERROR" (unless the session was being ended anyway: its ender
  // publishes that); its completion is signalled however it ended.
  void startSessionTask(TaskSlot slot, boost::asio::awaitable<void> task);

  // Relay selection (relays.cpp).
  // The session on the selected relay, once this side holds its credentials.
  struct SelectedSession {
    RelayURL origin;
    Credentials credentials;
  };
  std::string fleetHash() const;
  // Runs `op` on the session strand and waits for its value (`onThrow` when
  // it throws); for the command thread, never a thread of the executor.
  template <class T>
  T waitOnStrand(boost::asio::awaitable<T> op, T onThrow);
  // One relay request: `body` (JSON) as sent, the bearer `token` when not
  // empty, the answer decoded strictly into `out`.
  template <class Answer>
  boost::asio::awaitable<core::Status> relayRequest(std::shared_ptr<core::Scope> scope, RelayURL base,
                                                    HttpMethod method, std::string path, std::string token,
                                                    std::optional<std::string> body, Answer& out);
  // A grant of a match or session for `role` (and `code`, when not empty)
  // that expires after now and at most 61 minutes ahead.
  boost::asio::awaitable<core::Result<Credentials>> requestCredentials(std::shared_ptr<core::Scope> scope,
                                                                       RelayURL base, std::string path,
                                                                       std::optional<std::string> body,
                                                                       std::string role, std::string code);
  // Creates (HOST) or joins (CLIENT, `code`) a match on the home relay and
  // starts the match task.
  core::Status startMatch(const std::shared_ptr<core::Scope>& scope, std::string_view type, const std::string& code);
  // The session task with a catalog: runMatch, its error shown unless the
  // session was ended.
  boost::asio::awaitable<void> matchTask(std::shared_ptr<core::Scope> scope, Credentials match);
  // Follows the match to the selected relay and holds the relay link there;
  // ends the match (and the session on the selected relay) however it ends.
  boost::asio::awaitable<core::Status> runMatch(std::shared_ptr<core::Scope> scope, Credentials match);
  boost::asio::awaitable<core::Status> matchRounds(std::shared_ptr<core::Scope> scope, Credentials match,
                                                   std::optional<SelectedSession>& session);
  boost::asio::awaitable<void> endMatch(Credentials match, std::optional<SelectedSession> session);
  // Best effort, within its own limit: the answer and any failure are ignored.
  boost::asio::awaitable<void> endRemote(RelayURL base, std::string path, std::string token);
  // Every catalog relay at once within one budget; the scores in catalog order.
  boost::asio::awaitable<std::vector<relayScore>> measureRelays(std::shared_ptr<core::Scope> scope);
  boost::asio::awaitable<relayScore> measureRelay(std::shared_ptr<core::Scope> budget, RelayCandidate relay);

  // The relay link (link.cpp): reconnects until the session ends.
  struct Link;
  struct Incoming;
  struct Discovery;
  boost::asio::awaitable<void> runAt(std::shared_ptr<core::Scope> scope, RelayURL relay,
                                     Credentials credentials);
  // One connection: dial, AUTH, then linkLoop until something ends it.
  boost::asio::awaitable<LinkOutcome> connectAt(std::shared_ptr<core::Scope> scope, const RelayURL& relay,
                                                const Credentials& credentials);
  boost::asio::awaitable<LinkOutcome> linkLoop(Link& link);
  // Reads messages until reading fails or `items` closes, handing each to the
  // loop through that queue of one; a full queue holds the reader back.
  static boost::asio::awaitable<void> readLoop(std::shared_ptr<WebSocket> conn,
                                               std::shared_ptr<core::Queue<Incoming>> items,
                                               std::shared_ptr<LinkEvents> events, LinkTimings timings,
                                               std::function<void()> afterRead);
  // The outcome when `item` ends the connection, nothing to go on.
  boost::asio::awaitable<std::optional<LinkOutcome>> onIncoming(Link& link, Incoming item);
  boost::asio::awaitable<std::optional<LinkOutcome>> onMessage(Link& link, const message& m,
                                                               std::chrono::steady_clock::time_point receivedAt);
  boost::asio::awaitable<std::optional<LinkOutcome>> onTick(Link& link);
  boost::asio::awaitable<std::optional<LinkOutcome>> onProbeTick(Link& link);
  // Vehicles and streams on the link (link_vehicle.cpp).
  void setupStreams(Link& link);
  boost::asio::awaitable<void> leaveLink(Link& link);
  boost::asio::awaitable<std::optional<LinkOutcome>> onVehicleFound(Link& link, const message& m);
  boost::asio::awaitable<std::optional<LinkOutcome>> onVehicleLost(Link& link, const message& m);
  boost::asio::awaitable<std::optional<LinkOutcome>> onStreamControl(Link& link, const message& m);
  boost::asio::awaitable<std::optional<LinkOutcome>> onBinary(Link& link, const std::string& frame);
  // Takes a result the discovery task handed over, telling the task so.
  static bool takeDiscoveryResult(Link& link, std::optional<enet::Result>& into);
  boost::asio::awaitable<std::optional<LinkOutcome>> onDiscoveryResult(Link& link, const enet::Result& result);
  boost::asio::awaitable<void> onRetry(Link& link);
  boost::asio::awaitable<void> onPeerStatus(Link& link, bool wasPeer);
  boost::asio::awaitable<void> checkVehicleStale(Link& link);
  boost::asio::awaitable<void> checkBridge(Link& link);
  boost::asio::awaitable<void> dropVehicle(Link& link);
  void startDiscovery(Link& link);
  boost::asio::awaitable<void> stopDiscovery(Link& link);
  boost::asio::awaitable<void> discoveryTask(std::shared_ptr<Discovery> d, std::shared_ptr<LinkEvents> events);
  // Telemetry on the link (link_telemetry.cpp).
  void setupTelemetry(Link& link);
  // Hands the CLIENT's telemetry service the vehicle to read, or none.
  boost::asio::awaitable<void> setTelemetryVehicle(Link& link, const std::optional<enet::Identity>& vehicle);
  // CLIENT: sends the service's snapshot unless it equals the one sent last.
  boost::asio::awaitable<core::Status> sendTelemetry(Link& link);
  boost::asio::awaitable<std::optional<LinkOutcome>> onTelemetryTick(Link& link);
  boost::asio::awaitable<std::optional<LinkOutcome>> onTelemetryResult(Link& link, const telemetry::ReadResult& r);
  boost::asio::awaitable<std::optional<LinkOutcome>> beforeDiagnostics(Link& link);
  std::optional<LinkOutcome> onTelemetry(Link& link, const message& m);
  void checkTelemetryStale(Link& link);
  // Publishes the stream statistics of this connection on top of those the
  // session had when it began. The tick publishes `always`: the parent hears
  // from a link that is up every second, changed or not (its heartbeat).
  void publishStats(Link& link, bool always);

  const std::string role_;
  const RelayURL relay_;
  std::vector<RelayCandidate> relays_;  // the trusted catalog, sorted by id; empty: none
  const EmitFn emit_;
  const boost::asio::any_io_executor executor_;
  const AgentTimings timings_;
  LinkFaults faults_;

  zgw::Factory bridgeFactory_ = zgw::Start;
  // The provider the telemetry service reads the vehicle with (set at start).
  std::unique_ptr<telemetry::BMWTelemetryProvider> telemetryProvider_;
  DiscoverFn discover_;
  transport::DialFn dial_;  // empty: the manager's default, DialVehicle
  std::function<std::int64_t()> wallClock_;  // ms since 1970, for the telemetry's times

  std::uint32_t streamHigh_ = 0;  // highest stream id of this session, kept across reconnects
  core::Signal retry_;            // asks the CLIENT's link to discover again at once
  std::optional<std::chrono::steady_clock::time_point> lastRetry_;

  std::mutex op_;               // one command at a time (Execute, Shutdown)
  mutable std::mutex mu_;       // guards state_ and conn_
  State state_;
  std::shared_ptr<WebSocket> conn_;  // the relay link's connection while it is up
  std::shared_ptr<LinkEvents> events_;  // its loop's doorbell, for RETRY_DISCOVERY
  boost::asio::strand<boost::asio::any_io_executor> strand_;  // the session task's
  std::shared_ptr<boost::asio::ssl::context> tls_;            // made at the first https connection
  std::unique_ptr<HttpClient> http_;  // every relay request of this agent

  std::shared_ptr<core::Scope> cancel_;        // the running session task's scope
  std::optional<std::shared_future<void>> done_;  // ready once that task has returned
};

}  // namespace session
