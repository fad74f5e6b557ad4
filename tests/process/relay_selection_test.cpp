// Relay selection with real processes: two agents with the same catalog of
// three development relays, each relay answering its health requests with a
// different added delay. The HOST's home relay is one of them. Both measure,
// the home relay picks the fastest, and the session runs there. Also: the
// catalog option refused at start with its message and status 1.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/dev_relay.h"
#include "support/process.h"
#include "support/relay_agent.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using testsupport::Child;
using testsupport::ChildSpec;
using testsupport::DevRelay;

std::string text(const bj::object& o, const char* name) {
  const bj::value* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The next state of `agent` that satisfies `want`.
std::optional<bj::object> stateWhere(Child& agent, const std::function<bool(const bj::object&)>& want,
                                     std::chrono::milliseconds timeout = 30s) {
  auto e = agent.waitForEvent(
      [&](const bj::object& ev) { return text(ev, "type") == "STATE" && want(ev.at("state").as_object()); }, timeout);
  if (!e) return std::nullopt;
  return e->at("state").as_object();
}

// The relaySelection values the agent went through, each once, in order.
std::vector<std::string> selectionPhases(const Child& agent) {
  std::vector<std::string> out;
  for (const std::string& line : agent.transcript()) {
    auto e = testsupport::parseEvent(line);
    if (!e || text(*e, "type") != "STATE") continue;
    const std::string phase = text(e->at("state").as_object(), "relaySelection");
    if (!phase.empty() && (out.empty() || out.back() != phase)) out.push_back(phase);
  }
  return out;
}

bool runCommand(Child& agent, const std::string& line, const std::string& id) {
  if (!agent.writeLine(line)) return false;
  auto result = agent.waitForEvent(testsupport::isResult(id), 15s);
  return result && text(*result, "error").empty();
}

TEST(RelaySelectionProcesses, BothAgentsMeetOnTheFastestRelayAndEverythingEnds) {
  // "eu" is the home relay; "ap" answers fastest.
  DevRelay eu({"-test-controls", "-health-delay-ms", "150"});
  DevRelay us({"-test-controls", "-health-delay-ms", "80"});
  DevRelay ap({"-test-controls", "-health-delay-ms", "10"});
  const std::string catalog = R"([{"id":"us","name":"US East","url":")" + us.httpOrigin() +
                              R"("},{"id":"eu","name":"Europe","url":")" + eu.httpOrigin() +
                              R"("},{"id":"ap","name":"Asia Pacific","url":")" + ap.httpOrigin() + R"("}])";
  auto host = testsupport::startCatalogAgent("HOST", eu.httpOrigin(), catalog);
  auto client = testsupport::startCatalogAgent("CLIENT", eu.httpOrigin(), catalog);

  // The match is published before the command's result.
  ASSERT_TRUE(host->writeLine(R"({"id":"c","type":"CREATE_SESSION"})"));
  auto waiting = stateWhere(*host, [](const bj::object& s) { return text(s, "relaySelection") == "WAITING"; });
  ASSERT_TRUE(waiting) << host->transcriptText();
  auto created = host->waitForEvent(testsupport::isResult("c"), 15s);
  ASSERT_TRUE(created && text(*created, "error").empty()) << host->transcriptText();
  const std::string code = text(*waiting, "code");
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(runCommand(*client, R"({"id":"j","type":"JOIN_SESSION","code":")" + code + "\"}", "j"))
      << client->transcriptText();

  // Both end up linked to each other on "ap".
  for (Child* agent : {host.get(), client.get()}) {
    auto linked = stateWhere(*agent, [](const bj::object& s) { return text(s, "status") == "CONNECTED"; });
    ASSERT_TRUE(linked) << agent->transcriptText();
    EXPECT_EQ(text(*linked, "relaySelection"), "SELECTED");
    EXPECT_EQ(text(*linked, "relayId"), "ap");
    EXPECT_EQ(text(*linked, "relayName"), "Asia Pacific");
    EXPECT_EQ(text(*linked, "code"), code);
    EXPECT_EQ(selectionPhases(*agent),
              (std::vector<std::string>{"WAITING", "MEASURING", "CONNECTING", "SELECTED"}));
  }
  // The session lives on "ap", with both roles connected to it there.
  testsupport::Reply listing = testsupport::get(eu.plain(), "/test/matches");
  const bj::value matches = bj::parse(listing.body);
  const bj::object& match = matches.at("matches").as_array().at(0).as_object();
  EXPECT_EQ(text(match, "phase"), "READY");
  const std::string sessionCode = text(match, "sessionCode");
  EXPECT_TRUE(ap.wsLog(sessionCode, "HOST").connected);
  EXPECT_TRUE(ap.wsLog(sessionCode, "CLIENT").connected);

  // END_SESSION: the home relay saw the match end, "ap" the session end.
  ASSERT_TRUE(runCommand(*host, R"({"id":"e","type":"END_SESSION"})", "e"));
  testsupport::Reply afterEnd = testsupport::get(eu.plain(), "/test/matches");
  EXPECT_TRUE(bj::parse(afterEnd.body).at("matches").as_array().at(0).at("ended").as_bool()) << afterEnd.body;
  testsupport::Reply ends = testsupport::get(ap.plain(), "/test/session-ends");
  EXPECT_NE(ends.body.find("\"" + sessionCode + "\""), std::string::npos) << ends.body;
  // The client learns of the end through its link and ends its match too.
  EXPECT_TRUE(stateWhere(*client, [](const bj::object& s) { return text(s, "status") == "ENDED"; }));
  host->closeStdin();
  client->closeStdin();
  EXPECT_TRUE(host->waitExit(10s));
  EXPECT_TRUE(client->waitExit(10s));
}

TEST(RelaySelectionProcesses, ABadCatalogStopsTheAgentAtStart) {
  const std::string a = R"({"id":"a","name":"A","url":"https://a.example.net"})";
  const std::string b = R"({"id":"b","name":"B","url":"https://b.example.net"})";
  struct Case {
    std::string catalog;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"[" + a + "]", "relay catalog requires 2\xE2\x80\x93" "8 entries"},
      {"[" + a + "," + R"({"id":"b","name":"B","url":"https://b.example.net","x":1})" + "]",
       "relay catalog requires 2\xE2\x80\x93" "8 entries"},
      {"[" + a + "," + R"({"id":"b","name":"B","url":"http://b.example.net"})" + "]", "invalid relay catalog entry"},
      {"[" + a + "," + R"({"id":"b","name":"B","url":"https://A.example.net:443/"})" + "]",
       "duplicate relay ID or origin"},
  };
  for (const Case& c : cases) {
    ChildSpec spec;
    spec.program = NA_AGENT_BINARY;
    spec.args = {"-role", "HOST", "-relay", "https://a.example.net", "-relay-catalog", c.catalog};
    Child agent(std::move(spec));
    agent.closeStdin();
    auto exit = agent.waitExit(10s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(1)) << exit->describe();
    EXPECT_EQ(agent.readStderr(5s), "Invalid relay catalog: " + c.message + "\n");
    EXPECT_FALSE(agent.readLine(1s)) << "no event before the catalog is accepted";
  }
  // A good catalog starts the agent.
  ChildSpec spec;
  spec.program = NA_AGENT_BINARY;
  spec.args = {"-role", "HOST", "-relay", "https://a.example.net", "-relay-catalog", "[" + a + "," + b + "]"};
  Child agent(std::move(spec));
  EXPECT_TRUE(agent.waitForEvent(testsupport::isState("IDLE"), 10s)) << agent.stderrSoFar();
  agent.closeStdin();
  auto exit = agent.waitExit(10s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
}

}  // namespace
