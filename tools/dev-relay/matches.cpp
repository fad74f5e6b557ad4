// The development relay's matches (see matches.h).
#include "matches.h"

#include <algorithm>

#include "core/random.h"
#include "sessions.h"

namespace devrelay {

namespace {

// The relay's id paired with the side's round trip, for relays measured
// without a failure.
std::map<std::string, double> usable(const std::vector<session::relayScore>& scores) {
  std::map<std::string, double> out;
  for (const session::relayScore& s : scores) {
    // One failed probe drops the relay for this side even if it has a round trip. If an id is
    // listed twice, emplace keeps the first usable entry.
    if (s.Failures == 0 && s.RTT) out.emplace(s.ID, *s.RTT);
  }
  return out;
}

}  // namespace

core::Result<MatchFaults> ParseMatchFaults(std::string_view json, MatchFaults current) {
  // `current` is a copy, so JSON that is refused here or by the range check below leaves the
  // caller's faults as they were.
  if (core::Status st = core::json::strictJSON(json, current); !st) return st.error();
  if (current.HealthDelayMs < 0 || current.HealthDelayMs > MaxHealthDelayMs) {
    return core::Error("healthDelayMs must be 0 to 60000");
  }
  return current;
}

// Picks the relay whose slower side is fastest. With host a=20, b=60 and client a=90, b=70, the
// worse values are 90 and 70, so b wins although a has the smaller sum. Gives nullopt when the
// sides share no usable relay.
std::optional<std::string> SelectRelay(const std::vector<session::relayScore>& host,
                                       const std::vector<session::relayScore>& client) {
  const auto fromHost = usable(host);
  const auto fromClient = usable(client);
  std::optional<std::string> best;
  double bestRTT = 0;
  // The map runs in id order, so the first of equal round trips is the lower id.
  for (const auto& [id, hostRTT] : fromHost) {
    auto other = fromClient.find(id);
    if (other == fromClient.end()) continue;
    const double worse = std::max(hostRTT, other->second);
    if (!best || worse < bestRTT) {
      best = id;
      bestRTT = worse;
    }
  }
  return best;
}

core::Result<session::Credentials> MatchStore::Create(std::string fleetHash, std::int64_t nowMs) {
  // The callback reports codes already in the store. Ended and expired matches count as taken
  // until Prune() removes them.
  core::Result<HostGrant> grant = NewHostGrant([&](const std::string& code) { return matches_.contains(code); });
  if (!grant) return grant.error();
  Entry e;
  e.FleetHash = std::move(fleetHash);
  e.ExpiresAt = nowMs + lifetimeMs_;
  e.HostToken = grant->Token;
  matches_.emplace(grant->Code, e);
  return session::Credentials{grant->Code, std::string(session::RoleHost), grant->Token, e.ExpiresAt};
}

// Unknown, ended and expired codes all give nullptr, so callers cannot tell them apart. A match
// expires at the exact millisecond of ExpiresAt. The pointer refers into the store and must not be
// kept across Prune().
MatchStore::Entry* MatchStore::live(std::string_view code, std::int64_t nowMs) {
  auto it = matches_.find(code);
  if (it == matches_.end() || it->second.Ended || nowMs >= it->second.ExpiresAt) return nullptr;
  return &it->second;
}

core::Result<MatchJoin> MatchStore::Join(std::string_view code, std::string_view fleetHash, std::int64_t nowMs) {
  MatchJoin answer;
  Entry* e = live(code, nowMs);
  if (e == nullptr) return answer;
  // A non-empty client token marks the place as taken. This is tested before the fleet, so a
  // joined match answers AlreadyJoined even to a different fleet.
  if (!e->ClientToken.empty()) {
    answer.Outcome = MatchJoinOutcome::AlreadyJoined;
    return answer;
  }
  if (!SameSecret(fleetHash, e->FleetHash)) {
    answer.Outcome = MatchJoinOutcome::FleetMismatch;
    return answer;
  }
  core::Result<std::string> token = core::RandomHex(TokenBytes);
  // Nothing in the entry has changed yet, so after a failure the match can still be joined.
  if (!token) return token.error();
  // Copied here because the token is moved into the answer below. From now on a second join is
  // refused, and the new phase lets Scores() accept measurements.
  e->ClientToken = *token;
  e->Phase = session::phase::Measuring;
  answer.Outcome = MatchJoinOutcome::Granted;
  answer.Credentials = {std::string(code), std::string(session::RoleClient), std::move(*token), e->ExpiresAt};
  return answer;
}

std::optional<std::string> MatchStore::Authorize(std::string_view code, std::string_view token,
                                                 std::int64_t nowMs) const {
  auto it = matches_.find(code);
  // The same conditions as in live(), so a token stops working as soon as its match ends or
  // expires.
  if (it == matches_.end() || it->second.Ended || nowMs >= it->second.ExpiresAt) return std::nullopt;
  // Both comparisons run whichever matches.
  const bool host = SameSecret(token, it->second.HostToken);
  const bool client = SameSecret(token, it->second.ClientToken);
  if (host) return std::string(session::RoleHost);
  if (client) return std::string(session::RoleClient);
  return std::nullopt;
}

// The code must be in the store, since the lookup is not checked; the same goes for Scores() and
// Target(). Faults alter only the returned copy, never the entry.
session::matchStatus MatchStore::Status(std::string_view code, const MatchFaults& faults) const {
  const Entry& e = matches_.find(code)->second;
  session::matchStatus st{e.Phase, e.RelayID, e.SessionCode};
  if (!faults.Phase.empty()) {
    st.Phase = faults.Phase;
    // A forced relay id shows here only together with a forced phase; on its own it takes effect
    // in Scores().
    if (!faults.SelectRelayID.empty()) st.RelayID = faults.SelectRelayID;
  }
  // Applied last, so it overrides a forced phase as well.
  if (faults.FailMatch) st.Phase = session::phase::Failed;
  return st;
}

bool MatchStore::Scores(std::string_view code, std::string_view role, std::vector<session::relayScore> scores,
                        const MatchFaults& faults) {
  Entry& e = matches_.find(code)->second;
  if (faults.RefuseScores || e.Phase != session::phase::Measuring) return false;
  auto& slot = role == session::RoleHost ? e.HostScores : e.ClientScores;
  // Each side reports once. An empty list also fills the slot, and then no common relay can be
  // found.
  if (slot) return false;
  slot = std::move(scores);
  // The first report only waits; whichever side comes second triggers the selection.
  if (!e.HostScores || !e.ClientScores) return true;
  std::optional<std::string> chosen = SelectRelay(*e.HostScores, *e.ClientScores);
  // Replaces the computed choice even when there was none, and the id is not compared with the
  // measured relays.
  if (!faults.SelectRelayID.empty()) chosen = faults.SelectRelayID;
  if (chosen) {
    e.Phase = session::phase::Selected;
    e.RelayID = *chosen;
  } else {
    e.Phase = session::phase::Failed;
  }
  return true;
}

bool MatchStore::Target(std::string_view code, std::string_view relayId, std::string_view sessionCode,
                        const MatchFaults& faults) {
  Entry& e = matches_.find(code)->second;
  // Only the selected relay's id is accepted, and only once, because success moves the phase on to
  // Ready.
  if (faults.RefuseTarget || e.Phase != session::phase::Selected || relayId != e.RelayID ||
      !session::ValidSessionCode(sessionCode)) {
    return false;
  }
  e.Phase = session::phase::Ready;
  e.SessionCode = sessionCode;
  return true;
}

void MatchStore::End(std::string_view code) {
  auto it = matches_.find(code);
  // The entry is kept, so its code stays reserved and List() still shows it until it expires and
  // is pruned.
  if (it != matches_.end()) it->second.Ended = true;
}

void MatchStore::Prune(std::int64_t nowMs) {
  // Uses the same boundary as live(), so no match that could still be joined is removed.
  std::erase_if(matches_, [&](const auto& kv) { return nowMs >= kv.second.ExpiresAt; });
}

std::vector<MatchInfo> MatchStore::List() const {
  std::vector<MatchInfo> out;
  for (const auto& [code, e] : matches_) {
    // Tokens and the fleet hash are left out. Ended matches are included, as are expired ones not
    // yet pruned.
    out.push_back({code, e.Phase, e.RelayID, e.SessionCode, e.HostScores, e.ClientScores, e.Ended});
  }
  return out;
}

}  // namespace devrelay
