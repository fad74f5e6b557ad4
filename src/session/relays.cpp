// The relay catalog and relay selection (see relays.h): the catalog's
// decoding, the fleet hash, the relay requests of a match, the latency
// measurement and the match task with its clean-up.
#include "session/relays.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "core/clock.h"
#include "core/digest.h"
#include "core/strand.h"
#include "session/agent.h"
#include "session/validation.h"
#include "session/vocabulary.h"

namespace session {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Reads a relay's answer into `out`: the status decides first (so a refusal
// whose body stalls or breaks still gives its own message), then the body
// must arrive whole, hold at most 8,192 bytes and decode strictly.
template <class Answer>
core::Status readAnswer(const core::Result<HttpResponse>& answer, Answer& out) {
  if (!answer) return core::Error(std::string(ErrRelayUnavailable));
  switch (answer->status) {
    case 200:
    case 201: break;
    case 409: return core::Error(std::string(ErrRelayConfigsDiffer));
    default: return core::Error(std::string(ErrRelayPairingUnavailable));
  }
  // A body that stalled or broke is as invalid as one that does not decode.
  if (answer->bodyFailure || answer->limitReached || !core::json::strictJSON(answer->body, out)) {
    return core::Error(std::string(ErrInvalidRelayResponse));
  }
  return {};
}

// Returns a pointer into the caller's storage, or null when no entry has the id. It stays valid
// only while that storage is unchanged.
const RelayCandidate* findRelay(std::span<const RelayCandidate> relays, std::string_view id) {
  auto it = std::find_if(relays.begin(), relays.end(), [&](const RelayCandidate& r) { return r.ID == id; });
  return it == relays.end() ? nullptr : &*it;
}

std::string matchPath(const std::string& code, std::string_view suffix) {
  return std::string(relaypath::MatchPrefix) + code + std::string(suffix);
}

std::string sessionPath(const std::string& code, std::string_view suffix) {
  return std::string(relaypath::SessionPrefix) + code + std::string(suffix);
}

}  // namespace

RelayURL NormalizeOrigin(RelayURL origin) {
  std::transform(origin.Host.begin(), origin.Host.end(), origin.Host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if ((origin.Scheme == "https" && origin.Port == "443") || (origin.Scheme == "http" && origin.Port == "80")) {
    origin.Port.clear();
  }
  return origin;
}

core::Result<std::vector<RelayCandidate>> DecodeCatalog(std::string_view text, bool allowLocalHTTP) {
  std::vector<RelayCandidate> relays;
  if (text.empty()) return relays;

  const core::Error size{std::string(ErrCatalogSize)};
  if (text.size() > core::json::MaxDocumentBytes) return size;
  auto doc = core::json::parseStrict(text);
  if (!doc) return size;
  // A JSON null skips the decoding, leaves `relays` empty and is then refused by the count check,
  // unlike an empty text, which was accepted above.
  if (!doc->is_null() && !core::json::decodeValue(*doc, relays, "", true)) return size;
  if (relays.size() < MinCatalogEntries || relays.size() > MaxCatalogEntries) return size;

  for (std::size_t i = 0; i < relays.size(); ++i) {
    RelayCandidate& r = relays[i];
    // The length is that of the URL as given; further down r.URL is overwritten with the
    // normalized origin.
    if (r.URL.size() > MaxCatalogURLBytes || !validRelayID(r.ID) || !validRelayName(r.Name)) {
      return core::Error(std::string(ErrInvalidCatalogEntry));
    }
    auto origin = ValidateRelay(r.URL, allowLocalHTTP);
    if (!origin) return core::Error(std::string(ErrInvalidCatalogEntry));
    r.origin = NormalizeOrigin(std::move(*origin));
    r.URL = r.origin.Origin();
    for (std::size_t j = 0; j < i; ++j) {
      if (relays[j].ID == r.ID || relays[j].URL == r.URL) return core::Error(std::string(ErrDuplicateRelay));
    }
  }
  // FleetHash depends on the order of the entries, so sorting makes the order in the catalog text
  // irrelevant. The ids are unique by now, which leaves exactly one possible order.
  std::sort(relays.begin(), relays.end(), [](const RelayCandidate& a, const RelayCandidate& b) { return a.ID < b.ID; });
  return relays;
}

std::string FleetHash(std::span<const RelayCandidate> relays) {
  std::string text;
  for (const RelayCandidate& r : relays) text += r.ID + "=" + r.URL + "\n";
  return core::SHA256Hex(text);
}

relayScore scoreProbes(std::string id, std::span<const std::optional<double>> probes) {
  relayScore score;
  score.ID = std::move(id);
  // ProbesPerRelay - 1 is 3, the number of timed probes, so an unreachable relay scores like one
  // whose warm-up worked and whose timed probes all failed. An empty span stands for a measurement
  // that threw.
  if (probes.empty() || !probes.front()) {
    score.Failures = ProbesPerRelay - 1;
    return score;
  }
  std::vector<double> times;
  for (const auto& probe : probes.subspan(1)) {
    if (probe) {
      times.push_back(*probe);
    } else {
      ++score.Failures;
    }
  }
  // One failed probe leaves both figures absent; they are not computed from fewer times. Times of
  // 12, 30 and 20 sort to 12, 20, 30: index 3 / 2 = 1 gives a round trip of 20, and the spread is
  // 30 - 12 = 18.
  if (score.Failures == 0 && !times.empty()) {
    std::sort(times.begin(), times.end());
    score.RTT = times[times.size() / 2];
    score.Spread = times.back() - times.front();
  }
  return score;
}

// ---------------------------------------------------------------------------
// The agent's side

core::Status Agent::ConfigureRelays(std::string_view catalog, bool allowLocalHTTP) {
  auto relays = DecodeCatalog(catalog, allowLocalHTTP);
  if (!relays) return relays.error();
  // Replaced only after the whole text has passed, so a refused catalog leaves the previous one in
  // place.
  relays_ = std::move(*relays);
  return {};
}

std::string Agent::fleetHash() const { return FleetHash(relays_); }

template <class Answer>
asio::awaitable<core::Status> Agent::relayRequest(std::shared_ptr<core::Scope> scope, RelayURL base,
                                                  HttpMethod method, std::string path, std::string token,
                                                  std::optional<std::string> body, Answer& out) {
  // `out` refers to a variable of the awaiting coroutine, so a caller must await this request
  // before that variable goes away. The other arguments are copies that live in this coroutine's
  // own frame.
  HttpRequest request;
  request.method = method;
  request.url = base.URL(path);
  request.body = std::move(body);
  request.bearerToken = std::move(token);
  request.bodyLimit = RelayAnswerReadLimit;
  // Must cover the statuses whose body readAnswer decodes; for the others it decides by the status
  // alone.
  request.bodyStatuses = {200, 201};
  const core::Result<HttpResponse> answer = co_await http_->async(scope, request);
  co_return readAnswer(answer, out);
}

asio::awaitable<core::Result<Credentials>> Agent::requestCredentials(std::shared_ptr<core::Scope> scope,
                                                                     RelayURL base, std::string path,
                                                                     std::optional<std::string> body,
                                                                     std::string role, std::string code) {
  Credentials c;
  const std::string noToken;
  core::Status st = co_await relayRequest(scope, base, HttpMethod::Post, path, noToken, body, c);
  if (!st) co_return st.error();
  const std::int64_t now = core::NowMs();
  // Ties the answer to the request: the role must match, and so must the code when one was given.
  // An empty `code` means the relay chooses it, so any well-formed code will do. The expiry must
  // lie ahead, by at most MaxSessionAheadMs; testing `now < c.ExpiresAt` first also keeps the
  // subtraction from overflowing on a hugely negative expiry.
  const bool accepted = c.Role == role && ValidSessionCode(c.Code) && (code.empty() || c.Code == code) &&
                        validToken(c.Token) && now < c.ExpiresAt && c.ExpiresAt - now <= MaxSessionAheadMs;
  if (!accepted) co_return core::Error(std::string(ErrInvalidRelayCredentials));
  co_return c;
}

// Opens a match, or joins the one named by `code`, then publishes the waiting state and leaves the
// rest to the match task. The calling thread blocks until the relay has answered, so it must not
// be the one the strand needs to run the request. If the request fails, no task is started.
core::Status Agent::startMatch(const std::shared_ptr<core::Scope>& scope, std::string_view type,
                               const std::string& code) {
  const bool join = type == command::JoinSession;
  const std::string path = join ? matchPath(code, relaypath::Join) : std::string(relaypath::Matches);
  core::Result<std::string> body = core::json::encode(matchRequest{fleetHash()});
  if (!body) return fail(body.error().message());

  // The request runs on the session strand like every relay request; this
  // (command) thread waits for it as it waits for a session grant.
  const std::optional<std::string> request = *body;
  core::Result<Credentials> match =
      waitOnStrand<core::Result<Credentials>>(requestCredentials(scope, relay_, path, request, role_, code),
                                              core::Error(std::string(ErrSessionTaskFailed)));
  if (!match) return fail(match.error().message());

  TaskSlot task = newSessionTask(scope);
  // Published before the task starts; otherwise this waiting state could overwrite an update the
  // task has already made.
  update([&](State& s) {
    s.Code = match->Code;
    s.Status = status::Waiting;
    s.RelaySelection = selection::Waiting;
    s.ExpiresAt = match->ExpiresAt;
    s.StartedAt = core::NowMs();
  });
  // Copied beforehand because the next call both moves `task` and uses its scope, and C++ does not
  // fix the order in which arguments are evaluated.
  std::shared_ptr<core::Scope> taskScope = task.scope;
  startSessionTask(std::move(task), matchTask(taskScope, std::move(*match)));
  return {};
}

std::vector<relayScore> Agent::MeasureRelaysForTesting() {
  auto scope = core::Scope::root(strand_);
  std::vector<relayScore> failed;
  // The result if the measurement as a whole throws: every relay scored as unreachable.
  for (const RelayCandidate& r : relays_) failed.push_back(scoreProbes(r.ID, {}));
  return waitOnStrand<std::vector<relayScore>>(measureRelays(scope), failed);
}

// Runs the coroutine on the strand and blocks until it is done. An exception becomes the caller's
// `onThrow` value, so callers have a single kind of failure to handle.
template <class T>
T Agent::waitOnStrand(asio::awaitable<T> op, T onThrow) {
  try {
    return core::runBlocking(strand_, std::move(op));
  } catch (...) {
    return onThrow;
  }
}

asio::awaitable<void> Agent::matchTask(std::shared_ptr<core::Scope> scope, Credentials match) {
  const core::Status result = co_await runMatch(scope, match);
  // An ended scope also makes runMatch return an error. That is a stop and not a fault of the
  // match, so it is not published.
  if (!result && !scope->ended()) fail(result.error().message());
}

asio::awaitable<core::Status> Agent::runMatch(std::shared_ptr<core::Scope> scope, Credentials match) {
  // matchRounds fills this in by reference, so the session is known to the clean-up even when the
  // rounds fail or throw after creating it.
  std::optional<SelectedSession> session;
  core::Status result;
  std::exception_ptr thrown;
  try {
    result = co_await matchRounds(scope, match, session);
  } catch (...) {
    // C++ forbids co_await inside a catch handler, so the exception is kept, the clean-up is
    // awaited outside, and only then is it thrown again.
    thrown = std::current_exception();
  }
  // The clean-up runs however the match ended: the match on the home relay
  // and any session on the selected relay are ended, each within its own
  // limit, which the session's end does not cut short.
  co_await endMatch(match, session);
  if (thrown) std::rethrow_exception(thrown);
  co_return result;
}

// Polls the match on the home relay until it leads to a session or an error. Each round turns the
// reported phase into one step: measure and post the scores, create the session and register it
// (HOST), join it (CLIENT), or just wait. A HOST acts on "SELECTED", while a CLIENT keeps polling
// until "READY" brings the session code. The same phase may be reported in several rounds, so
// `measured` keeps the measurement from being repeated.
asio::awaitable<core::Status> Agent::matchRounds(std::shared_ptr<core::Scope> scope, Credentials match,
                                                 std::optional<SelectedSession>& session) {
  const std::string statusPath = matchPath(match.Code, relaypath::Status);
  const std::string scoresPath = matchPath(match.Code, relaypath::Scores);
  const std::string targetPath = matchPath(match.Code, relaypath::Target);
  const std::string createPath(relaypath::Sessions);
  const std::optional<std::string> noBody;
  const std::string noCode;
  bool measured = false;
  asio::steady_timer poll(co_await asio::this_coro::executor);

  for (;;) {
    if (scope->ended()) co_return scope->err();
    // Bounds the loop: a relay that keeps answering "WAITING" holds the match only until its
    // expiry.
    if (core::NowMs() >= match.ExpiresAt) co_return core::Error(std::string(ErrSelectionExpired));

    matchStatus st;
    // A single failed status request ends the match; it is not tried again in the next round.
    if (auto r = co_await relayRequest(scope, relay_, HttpMethod::Get, statusPath, match.Token, noBody, st); !r) {
      co_return r;
    }
    if (!oneOf(st.Phase, {phase::Waiting, phase::Measuring, phase::Selected, phase::Ready, phase::Failed})) {
      co_return core::Error(std::string(ErrInvalidSelectionResponse));
    }
    if (st.Phase == phase::Failed) co_return core::Error(std::string(ErrNoRelayReachable));

    if (st.Phase == phase::Measuring && !measured) {
      update([](State& s) {
        s.Status = status::Connecting;
        s.RelaySelection = selection::Measuring;
      });
      const std::vector<relayScore> scores = co_await measureRelays(scope);
      core::Result<std::string> body = core::json::encode(scoresBody{scores});
      if (!body) co_return body.error();
      const std::optional<std::string> posted = *body;
      acknowledgement ack;
      if (auto r = co_await relayRequest(scope, relay_, HttpMethod::Post, scoresPath, match.Token, posted, ack); !r) {
        co_return r;
      }
      if (!ack.OK) co_return core::Error(std::string(ErrMeasurementsRefused));
      // Set only once the relay has acknowledged the scores. Until then an assignment is refused
      // below.
      measured = true;
    } else if (st.Phase == phase::Selected || st.Phase == phase::Ready) {
      // Only a relay of this agent's own catalog is ever used, and only after
      // this side has measured: the home relay cannot send it elsewhere.
      const RelayCandidate* chosen = findRelay(relays_, st.RelayID);
      if (chosen == nullptr || !measured) co_return core::Error(std::string(ErrUntrustedAssignment));
      // A copy, because `chosen` points into relays_, which ConfigureRelays can replace, and this
      // coroutine suspends several times before it is done with the entry.
      const RelayCandidate entry = *chosen;
      update([&](State& s) {
        s.Status = status::Connecting;
        s.RelaySelection = selection::Connecting;
        s.RelayID = entry.ID;
        s.RelayName = entry.Name;
      });

      std::optional<Credentials> granted;
      if (role_ == RoleHost) {
        // A HOST leaves the loop once its target is accepted, so it never polls again after
        // registering its session. A "READY" seen here therefore cannot stem from a session it
        // created.
        if (st.Phase != phase::Selected) co_return core::Error(std::string(ErrUnexpectedAssignment));
        auto created = co_await requestCredentials(scope, entry.origin, createPath, noBody, role_, noCode);
        if (!created) co_return created.error();
        // Stored before the target is posted: if that post fails or is refused, runMatch still
        // finds the session and ends it on the selected relay.
        session = SelectedSession{entry.origin, *created};
        core::Result<std::string> body = core::json::encode(targetBody{entry.ID, created->Code});
        if (!body) co_return body.error();
        const std::optional<std::string> posted = *body;
        acknowledgement ack;
        if (auto r = co_await relayRequest(scope, relay_, HttpMethod::Post, targetPath, match.Token, posted, ack);
            !r) {
          co_return r;
        }
        if (!ack.OK) co_return core::Error(std::string(ErrAssignmentRefused));
        granted = *created;
      } else if (st.Phase == phase::Ready) {
        // The code comes from the home relay but goes into a path on another one.
        // requestCredentials then also requires the joined session to answer with this same code.
        if (!ValidSessionCode(st.SessionCode)) co_return core::Error(std::string(ErrInvalidAssignedSession));
        const std::string joinPath = sessionPath(st.SessionCode, relaypath::Join);
        auto joined = co_await requestCredentials(scope, entry.origin, joinPath, noBody, role_, st.SessionCode);
        if (!joined) co_return joined.error();
        session = SelectedSession{entry.origin, *joined};
        granted = *joined;
      }
      // A CLIENT in "SELECTED" waits for the HOST to register its session.

      if (granted) {
        // From here the published expiry is that of the session; until now it was that of the
        // match.
        update([&](State& s) {
          s.RelaySelection = selection::Selected;
          s.ExpiresAt = granted->ExpiresAt;
        });
        const Credentials credentials = *granted;
        // Awaited here, so the clean-up in runMatch does not begin until runAt has returned.
        co_await runAt(scope, entry.origin, credentials);
        co_return core::Status();
      }
    }

    // Reached when the match is still waiting, after a measurement, and by a CLIENT that sees
    // "SELECTED". The wait is tied to the scope, so ending the session does not have to sit out
    // the interval.
    poll.expires_after(timings_.selection.pollInterval);
    if (auto waited = co_await core::within(scope, poll.async_wait(asio::use_awaitable)); !waited) {
      co_return scope->err();
    }
  }
}

asio::awaitable<void> Agent::endMatch(Credentials match, std::optional<SelectedSession> session) {
  using namespace asio::experimental::awaitable_operators;
  const RelayURL home = relay_;
  const std::string matchEnd = matchPath(match.Code, relaypath::End);
  if (!session) {
    co_await endRemote(home, matchEnd, match.Token);
    co_return;
  }
  const std::string sessionEnd = sessionPath(session->credentials.Code, relaypath::End);
  // Both requests run side by side, so the clean-up takes about one endLimit and not two. The &&
  // operator cancels the other side when one throws; endRemote catches standard exceptions, so a
  // failed request on one relay does not cut off the other.
  co_await (endRemote(session->origin, sessionEnd, session->credentials.Token) &&
            endRemote(home, matchEnd, match.Token));
}

asio::awaitable<void> Agent::endRemote(RelayURL base, std::string path, std::string token) {
  // A new root and not a child of the session's scope, which may already have ended and would take
  // the request with it.
  auto limit = core::Scope::root(strand_)->childWithDeadline(timings_.selection.endLimit);
  const std::optional<std::string> noBody;
  acknowledgement ignored;
  try {
    (void)co_await relayRequest(limit, base, HttpMethod::Post, path, token, noBody, ignored);
  } catch (const std::exception&) {
    // Best effort: an end request never reports anything.
  }
  limit->cancel();
}

// Measures the relays at the same time, one task for each, and returns the scores in catalog
// order, whichever task finishes first. A relay whose task throws is scored as unreachable and
// does not spoil the others.
asio::awaitable<std::vector<relayScore>> Agent::measureRelays(std::shared_ptr<core::Scope> scope) {
  // With the default timings a relay takes at most about 4 probes of 1,000 ms, 4,000 ms in all.
  // That fits the 5,000 ms budget only because the relays do not wait for one another.
  auto budget = scope->childWithDeadline(timings_.selection.measureBudget);
  const std::size_t count = relays_.size();
  // Each task writes its own slot; the slots are read once every task has
  // reported, and each task ends within the budget.
  auto scores = std::make_shared<std::vector<relayScore>>(count);
  using Finished = asio::experimental::channel<void(boost::system::error_code)>;
  // Room for one message from each task, so a try_send never fails for lack of space, even before
  // the receiving loop has started.
  auto finished = std::make_shared<Finished>(co_await asio::this_coro::executor, count);
  for (std::size_t i = 0; i < count; ++i) {
    const RelayCandidate& relay = relays_[i];
    // The handler shares ownership of the slots and the channel, so both outlive this coroutine if
    // it is destroyed before a task reports. The id is copied for the score of a failed task.
    core::spawn(strand_, measureRelay(budget, relay),
                [scores, finished, i, id = relay.ID](std::exception_ptr failure, relayScore score) {
                  (*scores)[i] = failure ? scoreProbes(id, {}) : std::move(score);
                  // Sent after the slot is written, so `count` messages received mean that `count`
                  // slots are filled.
                  finished->try_send(boost::system::error_code());
                });
  }
  for (std::size_t i = 0; i < count; ++i) {
    // as_tuple hands over an error as a value, so a receive that fails does not throw out of this
    // loop.
    co_await finished->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  budget->cancel();
  co_return std::move(*scores);
}

// Probes one relay, one request after another, each under its own limit within the shared budget.
// The relay is taken by value, so the task does not depend on relays_ staying as it is.
asio::awaitable<relayScore> Agent::measureRelay(std::shared_ptr<core::Scope> budget, RelayCandidate relay) {
  const std::string path(relaypath::Health);
  const std::string noToken;
  const std::optional<std::string> noBody;
  std::array<std::optional<double>, ProbesPerRelay> probes;
  for (auto& probe : probes) {
    auto limit = budget->childWithDeadline(timings_.selection.probeLimit);
    healthAnswer health;
    // A steady clock, since an adjustment of the wall clock during a probe would falsify the time.
    // The span runs until the answer has been decoded.
    const auto started = Clock::now();
    const core::Status st = co_await relayRequest(limit, relay.origin, HttpMethod::Get, path, noToken, noBody, health);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
    limit->cancel();
    // An answer with another status text or protocol version leaves the probe empty, just like a
    // timeout. The division keeps fractions: 2,500,000 ns become 2.5 ms.
    if (st && health.Status == HealthOK && health.ProtocolVersion == RelayProtocolVersion) {
      probe = static_cast<double>(elapsed.count()) / 1e6;
    }
    // Can only be true after the first round, as later rounds are reached only when the warm-up
    // succeeded. The probes that did not run stay empty, and scoreProbes reports three failures.
    if (!probes.front()) break;  // an unreachable relay is not probed further
  }
  co_return scoreProbes(relay.ID, probes);
}

}  // namespace session
