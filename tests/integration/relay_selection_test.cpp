// Relay selection with the session agent inside the test process and
// development relays as the home relay and the catalog relays. The test
// itself plays the other side of the match through the relay's API, so it
// decides what that side posts and when, and the relays' test controls make
// the match go wrong on purpose.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/scope.h"
#include "session/agent.h"
#include "session/command.h"
#include "session/relays.h"
#include "session/vocabulary.h"
#include "support/dev_relay.h"
#include "support/state_log.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace http = boost::beast::http;
using testsupport::DevRelay;
using testsupport::Reply;

const std::string Token(64, 'a');

std::string jsonString(std::string_view text) {
  std::string out;
  core::json::appendQuoted(out, text);
  return out;
}

// A catalog entry for each relay, named after its id, on its plain-HTTP origin.
struct Listed {
  std::string id;
  DevRelay* relay;
};

std::string catalogOf(const std::vector<Listed>& relays) {
  std::string out = "[";
  for (const Listed& l : relays) {
    if (out.size() > 1) out += ",";
    out += R"({"id":")" + l.id + R"(","name":"Relay )" + l.id + R"(","url":")" + l.relay->httpOrigin() + "\"}";
  }
  return out + "]";
}

std::string fleetHashOf(const std::string& catalog) {
  auto relays = session::DecodeCatalog(catalog, true);
  EXPECT_TRUE(relays);
  return relays ? session::FleetHash(*relays) : std::string();
}

// One session agent on its own io_context thread.
class AgentRun {
 public:
  AgentRun(const std::string& role, DevRelay& home, const std::string& catalog, session::AgentTimings timings = {})
      : work_(boost::asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {
    auto agent = session::Agent::New(role, home.httpOrigin(), true, [this](const session::State& s) { states.add(s); },
                                     io_.get_executor(), timings);
    EXPECT_TRUE(agent) << agent.error().message();
    agent_ = std::move(*agent);
    auto configured = agent_->ConfigureRelays(catalog, true);
    EXPECT_TRUE(configured) << configured.message();
    root_ = core::Scope::root(io_.get_executor());
  }
  ~AgentRun() {
    agent_->Shutdown();
    root_->cancel();
    work_.reset();
    io_.stop();
    runner_.join();
  }

  core::Status execute(std::string_view type, const std::string& code = {}) {
    session::Command cmd;
    cmd.ID = "1";
    cmd.Type = type;
    cmd.Code = code;
    return agent_->Execute(root_, cmd);
  }

  // The first state (after `from`) that satisfies `want`.
  std::optional<session::State> waitUntil(const std::function<bool(const session::State&)>& want,
                                          std::chrono::milliseconds timeout = 20s, std::size_t from = 0) {
    return states.waitUntil(want, timeout, from);
  }
  std::vector<session::relayScore> measure() { return agent_->MeasureRelaysForTesting(); }
  std::optional<session::State> waitError(std::chrono::milliseconds timeout = 20s) {
    return waitUntil([](const session::State& s) { return s.Status == session::status::Error; }, timeout);
  }

  testsupport::StateLog states;

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
  std::unique_ptr<session::Agent> agent_;
  std::shared_ptr<core::Scope> root_;
};

// The match as the home relay lists it.
std::optional<bj::object> matchOn(DevRelay& home, const std::string& code) {
  Reply r = testsupport::get(home.plain(), "/test/matches");
  EXPECT_EQ(r.status, 200u) << testsupport::describe(r);
  const bj::value listing = bj::parse(r.body);
  for (const bj::value& m : listing.at("matches").as_array()) {
    if (m.at("code").as_string() == code) return m.as_object();
  }
  return std::nullopt;
}

// Polls the home relay (another process, which signals nothing) until the
// match satisfies `want`.
bool matchBecomes(DevRelay& home, const std::string& code, const std::function<bool(const bj::object&)>& want,
                  std::chrono::milliseconds timeout = 15s) {
  const auto limit = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto m = matchOn(home, code);
    if (m && want(*m)) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(50ms);
  }
}

bool ended(const bj::object& m) { return m.at("ended").as_bool(); }

std::vector<std::string> sessionEnds(DevRelay& relay) {
  Reply r = testsupport::get(relay.plain(), "/test/session-ends");
  EXPECT_EQ(r.status, 200u) << testsupport::describe(r);
  std::vector<std::string> out;
  const bj::value listing = bj::parse(r.body);
  for (const bj::value& c : listing.at("codes").as_array()) out.emplace_back(c.as_string());
  return out;
}

void setFaults(DevRelay& relay, const std::string& json) {
  Reply r = testsupport::post(relay.plain(), "/test/match", json);
  ASSERT_EQ(r.status, 200u) << testsupport::describe(r);
}

// The other side of a match, played through the home relay's API.
struct Peer {
  DevRelay& home;
  std::string code;
  std::string token;

  Reply call(http::verb method, const std::string& suffix, const std::string& body = {}) {
    return testsupport::fetch(home.plain(), method, "/api/matches/" + code + suffix, 5s, body, token);
  }
  // Scores with the given round trip for every listed relay.
  void postScores(const std::vector<std::pair<std::string, double>>& rtts) {
    session::scoresBody body;
    for (const auto& [id, rtt] : rtts) body.Scores.push_back({id, rtt, 0.5, 0});
    Reply r = call(http::verb::post, "/scores", *core::json::encode(body));
    ASSERT_EQ(r.status, 200u) << testsupport::describe(r);
    EXPECT_EQ(r.body, R"({"ok":true})");
  }
};

// The test as the CLIENT of a match the agent created.
Peer joinAsClient(DevRelay& home, const std::string& code, const std::string& fleetHash) {
  Reply r = testsupport::post(home.plain(), "/api/matches/" + code + "/join",
                              R"({"fleetHash":")" + fleetHash + "\"}");
  EXPECT_EQ(r.status, 201u) << testsupport::describe(r);
  std::string token;
  if (r.status == 201) token = std::string(bj::parse(r.body).at("token").as_string());
  return Peer{home, code, token};
}

// The test as the HOST of a match the agent joins.
Peer createAsHost(DevRelay& home, const std::string& fleetHash) {
  Reply r = testsupport::post(home.plain(), "/api/matches", R"({"fleetHash":")" + fleetHash + "\"}");
  EXPECT_EQ(r.status, 201u) << testsupport::describe(r);
  Peer p{home, "", ""};
  if (r.status == 201) {
    bj::value v = bj::parse(r.body);
    p.code = std::string(v.at("code").as_string());
    p.token = std::string(v.at("token").as_string());
  }
  return p;
}

bool hasSelection(const session::State& s, std::string_view selection) { return s.RelaySelection == selection; }

// A home relay and two catalog relays, the first of which is the home relay too.
class Selection : public ::testing::Test {
 protected:
  DevRelay home{{"-test-controls"}};
  DevRelay other{{"-test-controls"}};
  const std::string catalog = catalogOf({{"home", &home}, {"other", &other}});
  const std::string fleetHash = fleetHashOf(catalog);
};

TEST_F(Selection, HostMeasuresRegistersItsSessionOnTheChosenRelayAndEndsEverything) {
  AgentRun host("HOST", home, catalog);
  ASSERT_TRUE(host.execute(session::command::CreateSession));
  auto waiting = host.waitUntil([](const session::State& s) { return hasSelection(s, "WAITING"); });
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->Status, session::status::Waiting);
  ASSERT_TRUE(session::ValidSessionCode(waiting->Code));
  EXPECT_TRUE(waiting->ExpiresAt && waiting->StartedAt);

  Peer client = joinAsClient(home, waiting->Code, fleetHash);
  auto measuring = host.waitUntil([](const session::State& s) { return hasSelection(s, "MEASURING"); });
  ASSERT_TRUE(measuring);
  EXPECT_EQ(measuring->Status, session::status::Connecting);
  // The agent's scores: both relays, in catalog order, each measured whole.
  ASSERT_TRUE(matchBecomes(home, waiting->Code, [](const bj::object& m) { return !m.at("hostScores").is_null(); }));
  const bj::array scores = matchOn(home, waiting->Code)->at("hostScores").as_array();
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0].at("id").as_string(), "home");
  EXPECT_EQ(scores[1].at("id").as_string(), "other");
  for (const bj::value& s : scores) {
    EXPECT_EQ(s.at("failures").as_int64(), 0) << bj::serialize(s);
    EXPECT_TRUE(s.at("rttMs").is_number() && s.at("spreadMs").is_number()) << bj::serialize(s);
  }

  // The client side reached "other" far better: the rule picks it.
  client.postScores({{"home", 900}, {"other", 1}});
  auto selected = host.waitUntil([](const session::State& s) { return hasSelection(s, "SELECTED"); });
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->RelayID, "other");
  EXPECT_EQ(selected->RelayName, "Relay other");
  EXPECT_EQ(selected->Code, waiting->Code) << "the match code stays the one shown";
  // The session it registered lives on "other", and the link is up there.
  ASSERT_TRUE(matchBecomes(home, waiting->Code, [](const bj::object& m) { return m.at("phase") == "READY"; }));
  const std::string sessionCode(matchOn(home, waiting->Code)->at("sessionCode").as_string());
  EXPECT_TRUE(host.waitUntil([&](const session::State& s) {
    return s.Status == session::status::Waiting && s.RelaySelection == "SELECTED";
  }));
  EXPECT_TRUE(other.wsLog(sessionCode, "HOST").connected);
  // The states on the way, in order.
  std::vector<std::string> phases;
  for (const auto& s : host.states.all()) {
    if (!s.RelaySelection.empty() && (phases.empty() || phases.back() != s.RelaySelection)) {
      phases.push_back(s.RelaySelection);
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"WAITING", "MEASURING", "CONNECTING", "SELECTED"}));

  ASSERT_TRUE(host.execute(session::command::EndSession));
  EXPECT_EQ(host.states.all().back().Status, session::status::Ended);
  EXPECT_TRUE(matchOn(home, waiting->Code)->at("ended").as_bool());
  EXPECT_EQ(sessionEnds(other), std::vector<std::string>{sessionCode});
  EXPECT_TRUE(sessionEnds(home).empty());
}

TEST_F(Selection, ClientKeepsPollingThroughSelectedAndJoinsWhenReady) {
  Peer hostPeer = createAsHost(home, fleetHash);
  AgentRun client("CLIENT", home, catalog);
  ASSERT_TRUE(client.execute(session::command::JoinSession, hostPeer.code));
  ASSERT_TRUE(matchBecomes(home, hostPeer.code, [](const bj::object& m) { return !m.at("clientScores").is_null(); }));
  hostPeer.postScores({{"home", 2}, {"other", 700}});
  auto connecting = client.waitUntil([](const session::State& s) { return hasSelection(s, "CONNECTING"); });
  ASSERT_TRUE(connecting);
  EXPECT_EQ(connecting->RelayID, "home");

  // "SELECTED" leads nowhere yet: the client polls on (each round publishes
  // the assignment again) and does not join anything.
  const std::size_t mark = client.states.size();
  EXPECT_TRUE(client.waitUntil([](const session::State& s) { return hasSelection(s, "CONNECTING"); }, 5s, mark));
  EXPECT_FALSE(client.waitUntil([](const session::State& s) { return s.Status == session::status::Error; }, 10ms));

  // The host side creates the session on "home" and registers it.
  Reply created = testsupport::post(home.plain(), "/api/sessions");
  ASSERT_EQ(created.status, 201u);
  const std::string sessionCode(bj::parse(created.body).at("code").as_string());
  Reply target = hostPeer.call(http::verb::post, "/target",
                               R"({"relayId":"home","sessionCode":")" + sessionCode + "\"}");
  ASSERT_EQ(target.body, R"({"ok":true})") << testsupport::describe(target);

  auto selected = client.waitUntil([](const session::State& s) { return hasSelection(s, "SELECTED"); });
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->Code, hostPeer.code);
  EXPECT_TRUE(client.waitUntil([](const session::State& s) { return s.Status == session::status::Waiting; }, 10s,
                               mark));
  ASSERT_TRUE(client.execute(session::command::EndSession));
  EXPECT_TRUE(matchOn(home, hostPeer.code)->at("ended").as_bool());
  EXPECT_EQ(sessionEnds(home), std::vector<std::string>{sessionCode});
}

// A match that goes wrong ends in "ERROR" with its message, and the match is
// ended on the home relay all the same.
TEST_F(Selection, MatchFailuresShowTheirMessageAndEndTheMatch) {
  struct Case {
    const char* what;
    std::string faults;   // set on the home relay before the match starts
    bool clientJoins;     // the test joins and posts scores favouring "other"
    std::string_view message;
    bool sessionCreated;  // a session on "other" was created before the failure
  };
  const std::vector<Case> cases = {
      {"an unknown phase", R"({"phase":"PAUSED"})", false, session::ErrInvalidSelectionResponse, false},
      {"FAILED", R"({"failMatch":true})", false, session::ErrNoRelayReachable, false},
      {"SELECTED before measuring", R"({"phase":"SELECTED","selectRelayId":"other"})", false,
       session::ErrUntrustedAssignment, false},
      {"a relay outside the catalog", R"({"selectRelayId":"elsewhere"})", true, session::ErrUntrustedAssignment,
       false},
      {"scores refused", R"({"refuseScores":true})", true, session::ErrMeasurementsRefused, false},
      {"target refused", R"({"refuseTarget":true})", true, session::ErrAssignmentRefused, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(testsupport::post(home.plain(), "/test/reset").status, 200u);
    setFaults(home, c.faults);
    const std::size_t endsBefore = sessionEnds(other).size();
    AgentRun host("HOST", home, catalog);
    ASSERT_TRUE(host.execute(session::command::CreateSession));
    auto waiting = host.waitUntil([](const session::State& s) { return !s.Code.empty(); });
    ASSERT_TRUE(waiting);
    if (c.clientJoins) {
      Peer client = joinAsClient(home, waiting->Code, fleetHash);
      if (c.faults.find("refuseScores") == std::string::npos) client.postScores({{"home", 500}, {"other", 1}});
    }
    auto failed = host.waitError();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Error, c.message);
    EXPECT_EQ(failed->RelaySelection, "");
    EXPECT_TRUE(matchBecomes(home, waiting->Code, ended));
    EXPECT_EQ(sessionEnds(other).size(), endsBefore + (c.sessionCreated ? 1 : 0));
  }
}

TEST_F(Selection, RelayAnswersThatBreakTheRules) {
  struct Case {
    const char* what;
    std::string canned;  // the home relay's answer to the next status request
    std::string_view message;
  };
  const std::string status = R"({"phase":"WAITING","relayId":"","sessionCode":""})";
  const std::vector<Case> cases = {
      {"8,193 bytes", R"({"status":200,"body":)" + jsonString(status + std::string(8193 - status.size(), ' ')) + "}",
       session::ErrInvalidRelayResponse},
      {"an extra member", R"({"status":200,"body":)" + jsonString(R"({"phase":"WAITING","extra":1})") + "}",
       session::ErrInvalidRelayResponse},
      {"two values", R"({"status":200,"body":)" + jsonString(status + status) + "}", session::ErrInvalidRelayResponse},
      {"409", R"({"status":409})", session::ErrRelayConfigsDiffer},
      {"404", R"({"status":404})", session::ErrRelayPairingUnavailable},
      {"302", R"({"status":302,"headers":{"Location":"/x"}})", session::ErrRelayPairingUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentRun host("HOST", home, catalog);
    ASSERT_TRUE(host.execute(session::command::CreateSession));
    auto waiting = host.waitUntil([](const session::State& s) { return !s.Code.empty(); });
    ASSERT_TRUE(waiting);
    // Taken by the next status request, whichever round that is.
    std::string canned = c.canned;
    canned.insert(canned.size() - 1, R"(,"path":"/api/matches/)" + waiting->Code + R"(/status")");
    home.next(canned);
    auto failed = host.waitError();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Error, c.message);
    EXPECT_TRUE(matchBecomes(home, waiting->Code, ended));
  }
  // An answer of exactly 8,192 bytes is read as any other.
  AgentRun host("HOST", home, catalog);
  ASSERT_TRUE(host.execute(session::command::CreateSession));
  auto waiting = host.waitUntil([](const session::State& s) { return !s.Code.empty(); });
  ASSERT_TRUE(waiting);
  home.next(R"({"status":200,"body":)" + jsonString(status + std::string(8192 - status.size(), ' ')) +
            R"(,"path":"/api/matches/)" + waiting->Code + R"(/status"})");
  EXPECT_FALSE(host.waitError(3s));
}

// A status answer whose body stalls (until the request's time limit) or breaks
// is an invalid answer, as on the single-relay path: never the HTTP client's
// own text.
TEST_F(Selection, StatusBodiesThatStallOrBreakAreInvalidAnswers) {
  session::AgentTimings timings;
  timings.http.requestTimeout = 1500ms;
  const std::string status = jsonString(R"({"phase":"WAITING","relayId":"","sessionCode":""})");
  for (const char* fault : {"stall", "break"}) {
    SCOPED_TRACE(fault);
    AgentRun host("HOST", home, catalog, timings);
    ASSERT_TRUE(host.execute(session::command::CreateSession));
    auto waiting = host.waitUntil([](const session::State& s) { return !s.Code.empty(); });
    ASSERT_TRUE(waiting);
    home.next(R"({"status":200,"body":)" + status + R"(,"bodyFault":")" + fault + R"(","path":"/api/matches/)" +
              waiting->Code + R"(/status"})");
    auto failed = host.waitError();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Error, session::ErrInvalidRelayResponse);
    EXPECT_TRUE(matchBecomes(home, waiting->Code, ended));
  }
}

// The clean-up's end request has a limit of its own: a home relay that never
// answers it holds END_SESSION for about a second, not for the HTTP client's
// (here one minute) request time-out.
TEST_F(Selection, AStalledEndRequestHoldsTheEndForItsOwnLimitOnly) {
  session::AgentTimings timings;
  timings.http.requestTimeout = 60s;
  AgentRun host("HOST", home, catalog, timings);
  ASSERT_TRUE(host.execute(session::command::CreateSession));
  auto waiting = host.waitUntil([](const session::State& s) { return !s.Code.empty(); });
  ASSERT_TRUE(waiting);
  home.next(R"({"silent":true,"path":"/api/matches/)" + waiting->Code + R"(/end"})");
  auto ending = std::async(std::launch::async, [&] { return host.execute(session::command::EndSession); });
  ASSERT_EQ(ending.wait_for(20s), std::future_status::ready) << "END_SESSION waits for the silent relay";
  EXPECT_TRUE(ending.get());
}

TEST_F(Selection, GrantsThatBreakTheRulesRefuseTheCommand) {
  const std::int64_t now = core::NowMs();
  auto grant = [&](const std::string& role, std::int64_t expiresAt, const std::string& code = "VANT-ABCDEF",
                   const std::string& token = Token) {
    std::string body = R"({"code":")" + code + R"(","role":")" + role + R"(","token":")" + token +
                       R"(","expiresAt":)" + std::to_string(expiresAt) + "}";
    return R"({"status":201,"body":)" + jsonString(body) + "}";
  };
  struct Case {
    const char* what;
    std::string canned;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"the other role", grant("CLIENT", now + 600'000), session::ErrInvalidRelayCredentials},
      {"expired", grant("HOST", now - 1), session::ErrInvalidRelayCredentials},
      {"62 minutes ahead", grant("HOST", now + 62 * 60'000), session::ErrInvalidRelayCredentials},
      {"a malformed code", grant("HOST", now + 600'000, "VANT-ABCDE1"), session::ErrInvalidRelayCredentials},
      {"a short token", grant("HOST", now + 600'000, "VANT-ABCDEF", "abc"), session::ErrInvalidRelayCredentials},
      {"an extra member", R"({"status":201,"body":)" + jsonString(R"({"code":"VANT-ABCDEF","extra":1})") + "}",
       session::ErrInvalidRelayResponse},
      {"429", R"({"status":429})", session::ErrRelayPairingUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    home.next(c.canned);
    AgentRun host("HOST", home, catalog);
    core::Status st = host.execute(session::command::CreateSession);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    auto failed = host.waitError(1s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Error, c.message);
  }
}

// The session's credentials come from the selected relay, which is held to
// the same rules as the home relay: the CLIENT's grant must name the session
// it was sent to join, and the HOST's must be a HOST's.
TEST_F(Selection, CredentialsFromTheSelectedRelayAreCheckedAndUsed) {
  auto grant = [](const std::string& role, const std::string& code, const std::string& path) {
    const std::string body = R"({"code":")" + code + R"(","role":")" + role + R"(","token":")" + Token +
                             R"(","expiresAt":)" + std::to_string(core::NowMs() + 600'000) + "}";
    return R"({"status":201,"body":)" + jsonString(body) + R"(,"path":")" + path + "\"}";
  };
  struct Case {
    const char* what;
    std::string role;  // of the grant "other" answers the join with; empty: the relay's own grant
    std::string code;  // of that grant; empty: the session the CLIENT was sent to
  };
  const std::vector<Case> cases = {
      {"the relay's own grant", "", ""},
      {"a grant for another session", "CLIENT", "VANT-ZZZZZZ"},
      {"a HOST's grant", "HOST", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer hostPeer = createAsHost(home, fleetHash);
    AgentRun client("CLIENT", home, catalog);
    ASSERT_TRUE(client.execute(session::command::JoinSession, hostPeer.code));
    ASSERT_TRUE(
        matchBecomes(home, hostPeer.code, [](const bj::object& m) { return !m.at("clientScores").is_null(); }));
    hostPeer.postScores({{"home", 700}, {"other", 1}});
    // The test registers a session on "other" as the HOST side would.
    Reply created = testsupport::post(other.plain(), "/api/sessions");
    ASSERT_EQ(created.status, 201u) << testsupport::describe(created);
    const std::string sessionCode(bj::parse(created.body).at("code").as_string());
    if (!c.role.empty()) {
      other.next(grant(c.role, c.code.empty() ? sessionCode : c.code, "/api/sessions/" + sessionCode + "/join"));
    }
    Reply target = hostPeer.call(http::verb::post, "/target",
                                 R"({"relayId":"other","sessionCode":")" + sessionCode + "\"}");
    ASSERT_EQ(target.body, R"({"ok":true})") << testsupport::describe(target);

    if (c.role.empty()) {
      auto joined = client.waitUntil([](const session::State& s) {
        return hasSelection(s, "SELECTED") && s.Status == session::status::Waiting;
      });
      ASSERT_TRUE(joined);
      EXPECT_EQ(joined->RelayID, "other");
      EXPECT_TRUE(other.wsLog(sessionCode, "CLIENT").connected);
      EXPECT_TRUE(client.execute(session::command::EndSession));
      continue;
    }
    auto failed = client.waitError();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Error, session::ErrInvalidRelayCredentials);
    EXPECT_TRUE(matchBecomes(home, hostPeer.code, ended));
    EXPECT_FALSE(other.wsLog(sessionCode, "CLIENT").connected);
  }

  SCOPED_TRACE("the HOST granted a CLIENT's credentials by the selected relay");
  const std::size_t endsBefore = sessionEnds(other).size();
  AgentRun host("HOST", home, catalog);
  ASSERT_TRUE(host.execute(session::command::CreateSession));
  auto waiting = host.waitUntil([](const session::State& s) { return !s.Code.empty(); });
  ASSERT_TRUE(waiting);
  other.next(grant("CLIENT", "VANT-ZZZZZZ", "/api/sessions"));
  Peer client = joinAsClient(home, waiting->Code, fleetHash);
  client.postScores({{"home", 700}, {"other", 1}});
  auto failed = host.waitError();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, session::ErrInvalidRelayCredentials);
  EXPECT_TRUE(matchBecomes(home, waiting->Code, ended));
  EXPECT_EQ(sessionEnds(other).size(), endsBefore) << "nothing was registered to end";
}

TEST_F(Selection, AJoinWithAnotherCatalogIsRefused) {
  Peer hostPeer = createAsHost(home, std::string(64, 'f'));
  AgentRun client("CLIENT", home, catalog);
  core::Status st = client.execute(session::command::JoinSession, hostPeer.code);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), session::ErrRelayConfigsDiffer);
  auto failed = client.waitError(1s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, session::ErrRelayConfigsDiffer);
}

TEST_F(Selection, AssignmentsThatBreakTheRules) {
  const std::string ready = R"({"phase":"READY","relayId":"home","sessionCode":"VANT-ABCDE1"})";
  {
    SCOPED_TRACE("the host sees READY before it registered a session");
    AgentRun host("HOST", home, catalog);
    ASSERT_TRUE(host.execute(session::command::CreateSession));
    auto waiting = host.waitUntil([](const session::State& s) { return !s.Code.empty(); });
    ASSERT_TRUE(waiting);
    joinAsClient(home, waiting->Code, fleetHash);
    ASSERT_TRUE(matchBecomes(home, waiting->Code, [](const bj::object& m) { return !m.at("hostScores").is_null(); }));
    home.next(R"({"status":200,"body":)" + jsonString(ready) + R"(,"path":"/api/matches/)" + waiting->Code +
              R"(/status"})");
    auto failed = host.waitError();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Error, session::ErrUnexpectedAssignment);
  }
  {
    SCOPED_TRACE("the client is sent to a malformed session code");
    Peer hostPeer = createAsHost(home, fleetHash);
    AgentRun client("CLIENT", home, catalog);
    ASSERT_TRUE(client.execute(session::command::JoinSession, hostPeer.code));
    ASSERT_TRUE(
        matchBecomes(home, hostPeer.code, [](const bj::object& m) { return !m.at("clientScores").is_null(); }));
    home.next(R"({"status":200,"body":)" + jsonString(ready) + R"(,"path":"/api/matches/)" + hostPeer.code +
              R"(/status"})");
    auto failed = client.waitError();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Error, session::ErrInvalidAssignedSession);
    EXPECT_TRUE(matchBecomes(home, hostPeer.code, ended));
  }
}

TEST_F(Selection, AMatchThatOutlivesItsExpiryEnds) {
  const std::string code = "VANT-ABCDEF";
  const std::string grant = R"({"code":")" + code + R"(","role":"HOST","token":")" + Token + R"(","expiresAt":)" +
                            std::to_string(core::NowMs() + 2500) + "}";
  home.next(R"({"status":201,"body":)" + jsonString(grant) + R"(,"path":"/api/matches"})");
  home.next(R"({"status":200,"body":)" + jsonString(R"({"phase":"WAITING","relayId":"","sessionCode":""})") +
            R"(,"count":50,"path":"/api/matches/)" + code + R"(/status"})");
  AgentRun host("HOST", home, catalog);
  ASSERT_TRUE(host.execute(session::command::CreateSession));
  auto failed = host.waitError(10s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, session::ErrSelectionExpired);
}

TEST_F(Selection, EndingTheSessionWhileMeasuringEndsTheMatchQuietly) {
  setFaults(other, R"({"healthDelayMs":900})");  // four probes take 3.6 s
  AgentRun host("HOST", home, catalog);
  ASSERT_TRUE(host.execute(session::command::CreateSession));
  auto waiting = host.waitUntil([](const session::State& s) { return !s.Code.empty(); });
  ASSERT_TRUE(waiting);
  joinAsClient(home, waiting->Code, fleetHash);
  ASSERT_TRUE(host.waitUntil([](const session::State& s) { return hasSelection(s, "MEASURING"); }));
  ASSERT_TRUE(host.execute(session::command::EndSession));
  for (const auto& s : host.states.all()) EXPECT_NE(s.Status, session::status::Error) << s.Error;
  EXPECT_EQ(host.states.all().back().Status, session::status::Ended);
  auto match = matchOn(home, waiting->Code);
  ASSERT_TRUE(match);
  EXPECT_TRUE(match->at("ended").as_bool());
  EXPECT_TRUE(match->at("hostScores").is_null());
}

// Relays that answer their health requests wrongly, late or not at all.
TEST(SelectionMeasurement, EachRelayIsScoredByItsOwnAnswers) {
  DevRelay home({"-test-controls"});
  DevRelay v2({"-test-controls"}), extra({"-test-controls"}), warmup({"-test-controls"}), later({"-test-controls"}),
      silent({"-test-controls"});
  const std::string health = "/api/health";
  auto body = [](const std::string& json) { return jsonString(json); };
  v2.next(R"({"status":200,"count":4,"path":"/api/health","body":)" +
          body(R"({"protocolVersion":2,"status":"ok"})") + "}");
  extra.next(R"({"status":200,"count":4,"path":"/api/health","body":)" +
             body(R"({"protocolVersion":3,"status":"ok","region":"eu"})") + "}");
  warmup.next(R"({"status":500,"path":"/api/health"})");
  later.next(R"({"status":200,"path":"/api/health","body":)" + body(R"({"protocolVersion":3,"status":"ok"})") + "}");
  later.next(R"({"status":503,"path":"/api/health"})");
  silent.next(R"({"silent":true,"count":4,"path":"/api/health"})");
  const std::string catalog = catalogOf({{"a-home", &home}, {"b-v2", &v2}, {"c-extra", &extra},
                                         {"d-warmup", &warmup}, {"e-later", &later}, {"f-silent", &silent}});
  AgentRun host("HOST", home, catalog);
  ASSERT_TRUE(host.execute(session::command::CreateSession));
  auto waiting = host.waitUntil([](const session::State& s) { return !s.Code.empty(); });
  ASSERT_TRUE(waiting);
  joinAsClient(home, waiting->Code, fleetHashOf(catalog));
  ASSERT_TRUE(matchBecomes(home, waiting->Code, [](const bj::object& m) { return !m.at("hostScores").is_null(); }));
  const bj::array scores = matchOn(home, waiting->Code)->at("hostScores").as_array();
  ASSERT_EQ(scores.size(), 6u);
  struct Want {
    const char* id;
    std::int64_t failures;
  };
  const Want want[] = {{"a-home", 0}, {"b-v2", 3}, {"c-extra", 3}, {"d-warmup", 3}, {"e-later", 1}, {"f-silent", 3}};
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const bj::object& s = scores[i].as_object();
    EXPECT_EQ(s.at("id").as_string(), want[i].id);
    EXPECT_EQ(s.at("failures").as_int64(), want[i].failures) << bj::serialize(s);
    const bool measured = want[i].failures == 0;
    EXPECT_EQ(s.at("rttMs").is_number(), measured) << bj::serialize(s);
    EXPECT_EQ(s.at("spreadMs").is_number(), measured) << bj::serialize(s);
  }
}

// A slow relay cannot stretch the measurement past its budget: the probes
// still running when it runs out fail, and the other relays keep their scores.
TEST(SelectionMeasurement, TheBudgetCutsASlowRelaysProbes) {
  DevRelay fast({"-test-controls"});
  DevRelay slow({"-test-controls", "-health-delay-ms", "600"});
  session::AgentTimings timings;
  timings.selection.measureBudget = 1500ms;  // two of the slow relay's probes fit, the third does not
  AgentRun agent("HOST", fast, catalogOf({{"fast", &fast}, {"slow", &slow}}), timings);
  const std::vector<session::relayScore> scores = agent.measure();
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0].ID, "fast");
  EXPECT_EQ(scores[0].Failures, 0);
  EXPECT_TRUE(scores[0].RTT && scores[0].Spread);
  EXPECT_EQ(scores[1].ID, "slow");
  // Each 600 ms probe fits the 1 s probe limit: only the budget fails any
  // (two normally; a loaded machine may push the second past it too).
  EXPECT_GE(scores[1].Failures, 1);
  EXPECT_FALSE(scores[1].RTT || scores[1].Spread);
}

// All relays are measured at once: three relays whose four probes take 200 ms
// each fit a 1.5 s budget together, which one after another (2.4 s) would not.
TEST(SelectionMeasurement, RelaysAreMeasuredAtTheSameTime) {
  DevRelay a({"-test-controls", "-health-delay-ms", "200"});
  DevRelay b({"-health-delay-ms", "200"});
  DevRelay c({"-health-delay-ms", "200"});
  session::AgentTimings timings;
  timings.selection.measureBudget = 1500ms;
  AgentRun agent("HOST", a, catalogOf({{"a", &a}, {"b", &b}, {"c", &c}}), timings);
  const std::vector<session::relayScore> scores = agent.measure();
  ASSERT_EQ(scores.size(), 3u);
  for (const session::relayScore& s : scores) {
    EXPECT_EQ(s.Failures, 0) << s.ID;
    EXPECT_TRUE(s.RTT && s.Spread) << s.ID;
  }
}

// Each probe has a limit of its own: a relay whose health answers take 1.2 s
// fails its warm-up probe, although four of them would fit the 5 s budget.
TEST(SelectionMeasurement, AProbeOverItsLimitFails) {
  DevRelay fast({"-test-controls"});
  DevRelay slow({"-health-delay-ms", "1200"});
  AgentRun agent("HOST", fast, catalogOf({{"fast", &fast}, {"slow", &slow}}));
  const std::vector<session::relayScore> scores = agent.measure();
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0].Failures, 0);
  EXPECT_EQ(scores[1].ID, "slow");
  EXPECT_EQ(scores[1].Failures, 3);
  EXPECT_FALSE(scores[1].RTT || scores[1].Spread);
}

}  // namespace
