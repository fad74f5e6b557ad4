/*
 * Launches agent processes against a relay and puts them into sessions by exchanging JSON lines
 * with them. The two starters build a ChildSpec, spawn the child and wait up to 10 s for its IDLE
 * state. startSession then writes a command to such a child, waits for the matching RESULT and
 * reads the session code back from the child's transcript. Problems are recorded as non-fatal test
 * failures, so a caller still gets its Child, or an empty code, and has to cope with it.
 */
#include "support/relay_agent.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace testsupport {

using namespace std::chrono_literals;

std::unique_ptr<Child> startRelayAgent(const std::string& role, const std::string& origin, const DevRelay& relay) {
  ChildSpec spec;
  spec.program = NA_AGENT_BINARY;
  spec.args = {"-role", role, "-relay", origin};
  // The colon in the prefix matters: "https:" has an "s" in that place, so only plain-HTTP origins
  // get the flag.
  if (origin.starts_with("http:")) spec.args.push_back("-allow-local-http");
  spec.env = {{"SSL_CERT_FILE", relay.caFile().string()}};
  spec.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  auto agent = std::make_unique<Child>(std::move(spec));
  EXPECT_TRUE(agent->waitForEvent(isState("IDLE"), 10s)) << agent->stderrSoFar();
  return agent;
}

std::unique_ptr<Child> startCatalogAgent(const std::string& role, const std::string& home, const std::string& catalog) {
  ChildSpec spec;
  spec.program = NA_AGENT_BINARY;
  spec.args = {"-role", role, "-relay", home, "-allow-local-http", "-relay-catalog", catalog};
  spec.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  auto agent = std::make_unique<Child>(std::move(spec));
  EXPECT_TRUE(agent->waitForEvent(isState("IDLE"), 10s)) << agent->stderrSoFar();
  return agent;
}

std::string startSession(Child& agent, const std::string& code) {
  // The counter is shared by all agents of the test process, giving "s1", "s2" and so on, so a
  // wait never matches the RESULT of an earlier command.
  static int next = 0;
  const std::string id = "s" + std::to_string(++next);
  boost::json::object cmd{{"id", id}, {"type", code.empty() ? "CREATE_SESSION" : "JOIN_SESSION"}};
  if (!code.empty()) cmd["code"] = code;
  EXPECT_TRUE(agent.writeLine(boost::json::serialize(cmd)));
  auto result = agent.waitForEvent(isResult(id), 15s);
  if (!result) {
    ADD_FAILURE() << "no RESULT for " << id << ":\n" << agent.transcriptText();
    return {};
  }
  if (member(*result, {"error"}) != "") {
    ADD_FAILURE() << "session refused: " << boost::json::serialize(*result);
    return {};
  }
  // The grant published the code before the RESULT.
  std::string granted;
  // Scans the whole transcript and keeps the last non-empty code, so an agent that had an earlier
  // session yields its newest one.
  for (const auto& line : agent.transcript()) {
    auto event = parseEvent(line);
    if (!event || member(*event, {"type"}) != "STATE") continue;
    if (auto c = member(*event, {"state", "code"}); c && !c->empty()) granted = *c;
  }
  EXPECT_FALSE(granted.empty()) << agent.transcriptText();
  return granted;
}

}  // namespace testsupport
