// The development relay's matches: the selection rule, the match store's
// phases and refusals, and the match API of the running program.
#include "matches.h"

#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>
#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "session/relays.h"
#include "support/dev_relay.h"

namespace devrelay {
namespace {

using namespace std::chrono_literals;
using session::relayScore;
namespace http = boost::beast::http;

// The store takes the current time as an argument, so expiry can be tested by passing a later
// value.
constexpr std::int64_t T0 = 1'700'000'000'000;
// One hour in milliseconds, the unit of T0.
constexpr std::int64_t Lifetime = 60 * 60 * 1000;
// Parentheses matter here: with braces the string would hold the two characters 64 and 'e' instead
// of 64 times 'e'. The tests use the same length filled with 'f' as the fleet hash that does not
// match.
const std::string Fleet(64, 'e');

// A score without failures; the selection tests vary nothing but the id and the round trip.
relayScore good(const std::string& id, double rtt) { return {id, rtt, 1.0, 0}; }
// A score with failures carries no measured values, so the selection has to leave it out and not
// read them.
relayScore failing(const std::string& id, int failures) { return {id, std::nullopt, std::nullopt, failures}; }

// A relay is as good as its slower side. In the first case a counts as max(10, 90) = 90 and b as
// max(40, 45) = 45, so b wins although the host prefers a. In the tie both come to 30, and a wins
// although b is listed first.
TEST(DevRelaySelection, LowestLargerRoundTripOfBothSidesTiesByID) {
  struct Case {
    const char* what;
    std::vector<relayScore> host, client;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"the larger of the two counts", {good("a", 10), good("b", 40)}, {good("a", 90), good("b", 45)}, "b"},
      {"a tie goes to the lower id", {good("b", 30), good("a", 30)}, {good("b", 10), good("a", 20)}, "a"},
      {"a relay with a failure is out", {good("a", 5), good("b", 50)}, {failing("a", 1), good("b", 60)}, "b"},
      {"a relay one side did not score is out", {good("a", 5), good("b", 50)}, {good("b", 60)}, "b"},
      {"nothing both reached", {good("a", 5), failing("b", 3)}, {failing("a", 3), good("b", 5)}, std::nullopt},
      {"no scores", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SelectRelay(c.host, c.client), c.want) << c.what;
}

// Walks one match through WAITING, MEASURING, SELECTED and READY. The order of the calls is the
// point: the same call is refused in one phase and accepted in a later one, and a refusal leaves
// the phase as it was.
TEST(DevRelayMatches, PhasesFromCreationToReady) {
  MatchStore store(Lifetime);
  const MatchFaults none;
  auto host = store.Create(Fleet, T0);
  ASSERT_TRUE(host);
  const std::string code = host->Code;
  EXPECT_EQ(store.Status(code, none).Phase, "WAITING");
  // Authorize answers with the role the token belongs to, or nothing, so the caller need not say
  // which side it is.
  EXPECT_EQ(store.Authorize(code, host->Token, T0), "HOST");

  auto other = store.Join(code, std::string(64, 'f'), T0);
  ASSERT_TRUE(other);
  // A mismatch does not use up the client's place: the next join, with the right hash, is granted.
  EXPECT_EQ(other->Outcome, MatchJoinOutcome::FleetMismatch);
  auto client = store.Join(code, Fleet, T0);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->Outcome, MatchJoinOutcome::Granted);
  EXPECT_EQ(client->Credentials.Role, "CLIENT");
  // Joining does not extend the match; both sides expire at the moment set on creation.
  EXPECT_EQ(client->Credentials.ExpiresAt, host->ExpiresAt);
  EXPECT_EQ(store.Join(code, Fleet, T0)->Outcome, MatchJoinOutcome::AlreadyJoined);
  EXPECT_EQ(store.Authorize(code, client->Credentials.Token, T0), "CLIENT");
  EXPECT_EQ(store.Authorize(code, std::string(64, '0'), T0), std::nullopt);
  EXPECT_EQ(store.Status(code, none).Phase, "MEASURING");

  // A target before the selection is refused; so are second scores.
  EXPECT_FALSE(store.Target(code, "a", "VANT-ABCDEF", none));
  EXPECT_TRUE(store.Scores(code, "HOST", {good("a", 10), good("b", 20)}, none));
  // The first scores of a side stand, even when the second set differs.
  EXPECT_FALSE(store.Scores(code, "HOST", {good("b", 1)}, none));
  // One side's scores are not enough to select; the phase moves on once the client's arrive too.
  EXPECT_EQ(store.Status(code, none).Phase, "MEASURING");
  // Relay a now counts as max(10, 30) = 30 and b as max(20, 25) = 25, so b is selected.
  EXPECT_TRUE(store.Scores(code, "CLIENT", {good("a", 30), good("b", 25)}, none));
  session::matchStatus selected = store.Status(code, none);
  EXPECT_EQ(selected.Phase, "SELECTED");
  EXPECT_EQ(selected.RelayID, "b");

  EXPECT_FALSE(store.Target(code, "a", "VANT-ABCDEF", none)) << "not the selected relay";
  EXPECT_FALSE(store.Target(code, "b", "VANT-ABCDE1", none)) << "not a session code";
  EXPECT_TRUE(store.Target(code, "b", "VANT-ABCDEF", none));
  session::matchStatus ready = store.Status(code, none);
  EXPECT_EQ(ready.Phase, "READY");
  EXPECT_EQ(ready.SessionCode, "VANT-ABCDEF");

  // End cuts off the tokens at once, but the match stays in the list, marked as ended, until it is
  // pruned.
  store.End(code);
  EXPECT_EQ(store.Authorize(code, host->Token, T0), std::nullopt);
  ASSERT_EQ(store.List().size(), 1u);
  EXPECT_TRUE(store.List()[0].Ended);
  // Expiry ends a match too, and pruning forgets it.
  auto late = store.Create(Fleet, T0);
  ASSERT_TRUE(late);
  // The expiry moment itself is already too late: the token is good for times before T0 +
  // Lifetime.
  EXPECT_EQ(store.Authorize(late->Code, late->Token, T0 + Lifetime), std::nullopt);
  // Removes both matches, the one ended by hand and the one that ran out.
  store.Prune(T0 + Lifetime);
  EXPECT_TRUE(store.List().empty());
}

// The faults go in with each call, so changing f between calls changes the answers for the same
// match.
TEST(DevRelayMatches, FaultsBendTheAnswers) {
  MatchStore store(Lifetime);
  auto host = store.Create(Fleet, T0);
  ASSERT_TRUE(host);
  ASSERT_TRUE(store.Join(host->Code, Fleet, T0));
  MatchFaults f;
  f.SelectRelayID = "elsewhere";
  f.RefuseTarget = true;
  EXPECT_TRUE(store.Scores(host->Code, "HOST", {good("a", 1)}, f));
  EXPECT_TRUE(store.Scores(host->Code, "CLIENT", {good("a", 1)}, f));
  // Both sides scored a and nothing else, yet the status names the relay from the fault.
  EXPECT_EQ(store.Status(host->Code, f).RelayID, "elsewhere");
  // The relay id and the session code would fit here; the refusal comes from RefuseTarget.
  EXPECT_FALSE(store.Target(host->Code, "elsewhere", "VANT-ABCDEF", f));
  f.Phase = "PAUSED";
  EXPECT_EQ(store.Status(host->Code, f).Phase, "PAUSED");
  f.FailMatch = true;
  // Phase is still set to PAUSED, so this shows that FailMatch takes precedence.
  EXPECT_EQ(store.Status(host->Code, f).Phase, "FAILED");

  // The second argument supplies the starting values, and the text changes just the members it
  // names.
  auto parsed = ParseMatchFaults(R"({"refuseScores":true})", f);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->RefuseScores);
  EXPECT_EQ(parsed->SelectRelayID, "elsewhere") << "members not given stay";
  EXPECT_FALSE(ParseMatchFaults(R"({"healthDelayMs":60001})", f));
  // An unknown member name is refused, so a misspelt fault in a test shows up instead of doing
  // nothing.
  EXPECT_FALSE(ParseMatchFaults(R"({"refuse":true})", f));
}

// The running relay's match API refuses what it must.
TEST(DevRelayMatchAPI, RefusalsByStatus) {
  testsupport::DevRelay relay({"-test-controls"});
  const auto& ep = relay.plain();
  testsupport::Reply created = testsupport::post(ep, "/api/matches", R"({"fleetHash":")" + Fleet + "\"}");
  // The lines below read the code and token from this body, so any other status has to stop the
  // test.
  ASSERT_EQ(created.status, 201u) << testsupport::describe(created);
  const boost::json::value grant = boost::json::parse(created.body);
  const std::string code(grant.at("code").as_string());
  const std::string token(grant.at("token").as_string());
  const std::string base = "/api/matches/" + code;
  struct Case {
    const char* what;
    http::verb method;
    std::string target, body, bearer;
    unsigned status;
  };
  // None of these requests moves the match on, so the status read after the loop still finds it
  // waiting. A missing token gives 401, while a token that does not belong to the match gives 404,
  // the same status as a malformed code.
  const std::vector<Case> cases = {
      {"a fleet hash of the wrong form", http::verb::post, "/api/matches", R"({"fleetHash":"x"})", "", 400},
      {"an unknown member", http::verb::post, "/api/matches", R"({"fleetHash":")" + Fleet + R"(","x":1})", "", 400},
      {"status without a token", http::verb::get, base + "/status", "", "", 401},
      {"status with another token", http::verb::get, base + "/status", "", std::string(64, '1'), 404},
      {"status by POST", http::verb::post, base + "/status", "", token, 405},
      {"a malformed code", http::verb::get, "/api/matches/VANT-1/status", "", token, 404},
      {"scores that are not scores", http::verb::post, base + "/scores", R"({"scores":1})", token, 400},
      {"status", http::verb::get, base + "/status", "", token, 200},
      {"another catalog", http::verb::post, base + "/join", R"({"fleetHash":")" + std::string(64, 'f') + "\"}", "",
       409},
      {"a session end for an unknown session", http::verb::post, "/api/sessions/VANT-ABCDEF/end", "", token, 404},
  };
  for (const Case& c : cases) {
    testsupport::Reply r = testsupport::fetch(ep, c.method, c.target, 5s, c.body, c.bearer);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << testsupport::describe(r);
  }
  testsupport::Reply status = testsupport::fetch(ep, http::verb::get, base + "/status", 5s, "", token);
  // Compared as exact text: the relay and session code are present as empty strings before they
  // are known, not left out. WAITING also shows that the join refused with 409 did not take the
  // client's place.
  EXPECT_EQ(status.body, R"({"phase":"WAITING","relayId":"","sessionCode":""})");
  // A session's end needs one of its tokens.
  testsupport::Reply session = testsupport::post(ep, "/api/sessions");
  ASSERT_EQ(session.status, 201u);
  const std::string sessionCode(boost::json::parse(session.body).at("code").as_string());
  EXPECT_EQ(testsupport::post(ep, "/api/sessions/" + sessionCode + "/end").status, 401u);
  // The match's token is well formed but belongs to no side of this session, so the answer is 404
  // and not the 401 for a missing token.
  EXPECT_EQ(testsupport::fetch(ep, http::verb::post, "/api/sessions/" + sessionCode + "/end", 5s, "", token).status,
            404u);
  testsupport::Reply health = testsupport::get(ep, "/api/health");
  EXPECT_EQ(health.body, R"({"protocolVersion":3,"status":"ok"})");
}

}  // namespace
}  // namespace devrelay
