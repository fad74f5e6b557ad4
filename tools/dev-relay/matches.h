// The development relay's matches: relay selection between a HOST and a
// CLIENT that measure a catalog of relays and let this (home) relay pick one.
//
// A match goes WAITING (created by the HOST) -> MEASURING (joined by the
// CLIENT with the same fleet hash) -> SELECTED (both scores in; the rule
// names a relay) or FAILED (no relay that both reached) -> READY (the HOST
// registered the session it created on the selected relay). The rule: among
// the relays that both sides measured without a failure, the one whose
// larger round trip of the two is the lowest; ties go to the lower id.
//
// Pure logic over an injected clock, used from the relay's single io_context
// thread; no lock of its own. Test faults (MatchFaults) bend the answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "session/relays.h"
#include "session/state.h"

namespace devrelay {

// Relay-wide faults of the match API and the health answer, for tests.
struct MatchFaults {
  bool FailMatch = false;       // every status answers "FAILED"
  // When not empty, every status answers this phase (with SelectRelayID as
  // its relay, when that is set too).
  std::string Phase;
  std::string SelectRelayID;    // when not empty, selection names this id instead of the rule's
  bool RefuseScores = false;    // scores are acknowledged with ok false
  bool RefuseTarget = false;    // targets are acknowledged with ok false
  std::int64_t HealthDelayMs = 0;  // health answers wait this long

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{field("failMatch", &MatchFaults::FailMatch), field("phase", &MatchFaults::Phase),
                      field("selectRelayId", &MatchFaults::SelectRelayID),
                      field("refuseScores", &MatchFaults::RefuseScores),
                      field("refuseTarget", &MatchFaults::RefuseTarget),
                      field("healthDelayMs", &MatchFaults::HealthDelayMs)};
  }
};

// Longest health delay a fault or option may ask for.
inline constexpr std::int64_t MaxHealthDelayMs = 60'000;

// Decodes the body of "/test/match" on top of `current`: the members given
// replace their values, the others stay. Unknown members, wrong types and a
// delay outside 0 to 60,000 ms are refused.
core::Result<MatchFaults> ParseMatchFaults(std::string_view json, MatchFaults current);

// The relay the rule picks from the two sides' scores, or none.
std::optional<std::string> SelectRelay(const std::vector<session::relayScore>& host,
                                       const std::vector<session::relayScore>& client);

// What the test listing shows of a match: never its tokens.
struct MatchInfo {
  std::string Code;
  std::string Phase;
  std::string RelayID;
  std::string SessionCode;
  // Each side's scores as posted; absent (null) until then.
  std::optional<std::vector<session::relayScore>> HostScores, ClientScores;
  bool Ended = false;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{field("code", &MatchInfo::Code),           field("phase", &MatchInfo::Phase),
                      field("relayId", &MatchInfo::RelayID),     field("sessionCode", &MatchInfo::SessionCode),
                      field("hostScores", &MatchInfo::HostScores), field("clientScores", &MatchInfo::ClientScores),
                      field("ended", &MatchInfo::Ended)};
  }
};

enum class MatchJoinOutcome {
  Granted,        // the CLIENT's credentials are in the answer
  NotFound,       // unknown, expired or ended match
  AlreadyJoined,  // a CLIENT took this match before
  FleetMismatch,  // the CLIENT's catalog is not the HOST's
};

struct MatchJoin {
  MatchJoinOutcome Outcome = MatchJoinOutcome::NotFound;
  session::Credentials Credentials;  // set when Granted
};

class MatchStore {
 public:
  // `lifetimeMs`: how long a match lives from its creation.
  explicit MatchStore(std::int64_t lifetimeMs) : lifetimeMs_(lifetimeMs) {}

  // A new match for `fleetHash` with the HOST's credentials. Fails only when
  // the secure random source fails.
  core::Result<session::Credentials> Create(std::string fleetHash, std::int64_t nowMs);
  core::Result<MatchJoin> Join(std::string_view code, std::string_view fleetHash, std::int64_t nowMs);

  // The role whose token `token` is in the live (not ended, not expired)
  // match `code`; none otherwise. Constant time wherever the tokens differ.
  std::optional<std::string> Authorize(std::string_view code, std::string_view token, std::int64_t nowMs) const;

  // The status of an authorized match, as `faults` bend it.
  session::matchStatus Status(std::string_view code, const MatchFaults& faults) const;
  // One side's scores; true when they are taken (the match is measuring and
  // the side has not posted before, and no fault refuses them). The second
  // side's scores select the relay.
  bool Scores(std::string_view code, std::string_view role, std::vector<session::relayScore> scores,
              const MatchFaults& faults);
  // The HOST's session on the selected relay; true when it is taken (the
  // match is SELECTED, `relayId` the selected one, and no fault refuses it).
  bool Target(std::string_view code, std::string_view relayId, std::string_view sessionCode,
              const MatchFaults& faults);
  // Ends the match: later requests for it find nothing.
  void End(std::string_view code);

  // Removes every match expired at `nowMs`.
  void Prune(std::int64_t nowMs);
  // Every stored match (ended ones included) in code order.
  std::vector<MatchInfo> List() const;

 private:
  struct Entry {
    std::string FleetHash;
    std::int64_t ExpiresAt = 0;
    std::string HostToken;
    std::string ClientToken;  // empty until joined
    std::string Phase{session::phase::Waiting};
    std::optional<std::vector<session::relayScore>> HostScores, ClientScores;
    std::string RelayID;
    std::string SessionCode;
    bool Ended = false;
  };

  Entry* live(std::string_view code, std::int64_t nowMs);

  std::int64_t lifetimeMs_;
  std::map<std::string, Entry, std::less<>> matches_;
};

}  // namespace devrelay
