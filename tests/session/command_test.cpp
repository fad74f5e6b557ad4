// Command decoding, relay origins and the session agent's command table.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "core/scope.h"
#include "session/agent.h"
#include "session/command.h"
#include "session/relay_origin.h"

namespace {

TEST(DecodeCommand, Table) {
  struct Case {
    std::string line;
    std::string error;  // "" for success
    std::string id;     // the id handed back
  };
  // The longest id accepted. The table uses it as it is and once more with an "x" added, which
  // makes 65 characters and is refused.
  const std::string id64(64, 'x');
  // A refused command still hands back its id when one could be read: the extra field gives "1"
  // and the overlong id comes back whole. Text that does not parse, or an id of the wrong type,
  // gives "". Which types exist and what a code looks like is left to the agent.
  const std::vector<Case> cases = {
      {R"({"id":"1","type":"END_SESSION"})", "", "1"},
      {R"({"id":"1","type":"PING"})", "", "1"},  // the type is not checked here
      {R"({"id":"1","type":"JOIN_SESSION","code":"anything at all"})", "", "1"},
      {R"({"id":"1","type":"PAIR_HELPER","code":"x"})", "", "1"},
      {R"({"id":"1","type":"END_SESSION","code":"VANT-ABCDEF"})", "unexpected session code", "1"},
      {R"({"id":"7","type":"CREATE_SESSION","code":"x"})", "unexpected session code", "7"},
      {R"({"id":"1","type":"END_SESSION","code":""})", "", "1"},
      {R"({"id":"1","ID":"2","type":"END_SESSION"})", "", "2"},  // the later of two case variants
      {R"({"id":"1","id":"1","type":"END_SESSION"})", "invalid command", ""},
      {"null", "invalid command", ""},
      {"", "invalid command", ""},
      {"[]", "invalid command", ""},
      {R"({"type":"END_SESSION"})", "invalid command", ""},
      {R"({"id":"","type":"END_SESSION"})", "invalid command", ""},
      {R"({"id":")" + id64 + R"(","type":"END_SESSION"})", "", id64},
      {R"({"id":")" + id64 + R"(x","type":"END_SESSION"})", "invalid command", id64 + "x"},
      {R"({"id":5,"type":"END_SESSION"})", "invalid command", ""},
      {R"({"id":"1","type":"END_SESSION","extra":true})", "invalid command", "1"},
      {R"({"id":"1","type":"END_SESSION"} {"id":"2"})", "invalid command", ""},
      {R"({"id":"1","type":"END_SESSION"} x)", "invalid command", ""},
      {R"({"id":"\ud800","type":"END_SESSION"})", "", "\xEF\xBF\xBD"},  // a lone surrogate reads as U+FFFD
      {"{\"id\":\"\xC3\x28\",\"type\":\"END_SESSION\"}", "invalid command", ""},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    // The command and the status come back as a pair, and the id is compared on failures as well
    // as on successes.
    auto [cmd, st] = session::DecodeCommand(c.line);
    EXPECT_EQ(st.message(), c.error) << c.line;
    EXPECT_EQ(cmd.ID, c.id) << c.line;
  }
}

// The limit applies to the length of the raw line and is checked before any parsing.
TEST(DecodeCommand, SizeLimit) {
  std::string head = R"({"id":"1","type":"END_SESSION","code":")";
  std::string tail = "\"}";
  // Fills the code so that the document has exactly the maximum size: 39 bytes of head and 2 of
  // tail leave 8151 letters out of 8192.
  std::string exact = head + std::string(core::json::MaxDocumentBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), 8192u);
  // This message can only come from a document that was read, as it depends on the type and the
  // code. It therefore tells a parsed line from one refused for its size.
  EXPECT_EQ(session::DecodeCommand(exact).second.message(), "unexpected session code");  // parsed
  // Blanks after a JSON document are legal, so the added space changes nothing but the length, now
  // 8193.
  auto [cmd, st] = session::DecodeCommand(exact + " ");
  EXPECT_EQ(st.message(), "invalid command");
  EXPECT_EQ(cmd.ID, "");  // refused before parsing
}

TEST(ValidateRelay, Origins) {
  struct Case {
    const char* text;
    bool localHTTP;
    const char* error;  // nullptr when accepted
  };
  // Two messages, two kinds of mistake. A text that is not a bare origin (path, query, fragment,
  // user, missing host, bad port) gets this one; a well-formed origin with a scheme that is not
  // allowed gets the other.
  constexpr auto origin = "relay must be an HTTPS origin";
  constexpr auto https = "HTTPS is required; development HTTP is loopback-only";
  const std::vector<Case> cases = {
      {"https://relay.example", false, nullptr},
      {"https://relay.example/", false, nullptr},
      {"HTTPS://relay.example:8443", false, nullptr},
      {"https://[2001:db8::1]:443", false, nullptr},
      {"http://127.0.0.1:8080", true, nullptr},
      {"http://localhost:8080/", true, nullptr},
      {"http://[::1]:8080", true, nullptr},
      {"http://127.0.0.1:8080", false, https},
      {"http://192.168.1.10:8080", true, https},
      {"http://relay.example", true, https},
      {"ftp://relay.example", false, https},
      {"ws://127.0.0.1", true, https},
      {"https://relay.example/api", false, origin},
      {"https://relay.example?", false, origin},
      {"https://relay.example/?a=b", false, origin},
      {"https://relay.example#x", false, origin},
      {"https://user@relay.example", false, origin},
      {"https://user:pw@relay.example", false, origin},
      {"https:relay.example", false, origin},
      {"relay.example", false, origin},
      {"https://", false, origin},
      {"https:///path", false, origin},
      {"https://relay.example/%2F", false, origin},
      {"https://relay.example:http", false, origin},
      {"https://rel ay.example", false, origin},
      {"", false, origin},
  };
  for (const auto& c : cases) {
    auto r = session::ValidateRelay(c.text, c.localHTTP);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
  // Follows one origin through its normal form: the scheme is lower-cased, the final slash
  // dropped, the brackets and the port kept. URL() can then append a path that starts with "/"
  // without doubling it.
  auto r = session::ValidateRelay("HTTPS://[::1]:8443/", false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Origin(), "https://[::1]:8443");
  EXPECT_EQ(r->URL("/api/sessions"), "https://[::1]:8443/api/sessions");
  // Loopback describes the host and does not depend on the scheme or on the HTTP switch, which is
  // off here.
  EXPECT_TRUE(r->Loopback);
}

// An agent with its published states recorded.
struct AgentFixture {
  // The callback keeps `this`, so a fixture has to stay where it was built.
  explicit AgentFixture(const std::string& role) {
    auto a = session::Agent::New(
        role, "https://relay.example", false,
        [this](const session::State& s) {
          std::lock_guard lock(mu);
          states.push_back(s);
        },
        io.get_executor());
    // ASSERT macros return from the function and cannot be used in a constructor, hence EXPECT.
    EXPECT_TRUE(a.ok());
    agent = std::move(*a);
    root = core::Scope::root(io.get_executor());
  }

  // Executes one command under the fixed id "1". Nothing runs `io`, so the commands tested through
  // here must finish inside Execute().
  core::Status run(const std::string& type, const std::string& code = "") {
    session::Command c{"1", type, code};
    return agent->Execute(root, c);
  }

  std::size_t published() {
    std::lock_guard lock(mu);
    return states.size();
  }

  // The order of the members matters. They are destroyed from the last to the first, so the scope
  // and the agent go before the list and the mutex their callback uses, and before the io_context
  // whose executor they were given.
  boost::asio::io_context io;
  std::mutex mu;
  std::vector<session::State> states;
  std::unique_ptr<session::Agent> agent;
  std::shared_ptr<core::Scope> root;
};

TEST(AgentNew, RoleAndRelay) {
  boost::asio::io_context io;
  auto emit = [](const session::State&) {};
  // Roles are matched exactly, so "host" and "Host" fail just like an empty one.
  for (const char* role : {"host", "Host", "", "BOTH"}) {
    auto a = session::Agent::New(role, "https://relay.example", false, emit, io.get_executor());
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), "invalid role");
  }
  // HTTP is switched on in this call, yet the host is not loopback: New() passes on the refusal of
  // ValidateRelay() word for word.
  auto bad = session::Agent::New("HOST", "http://relay.example", true, emit, io.get_executor());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "HTTPS is required; development HTTP is loopback-only");
  auto ok = session::Agent::New("CLIENT", "https://relay.example", false, emit, io.get_executor());
  ASSERT_TRUE(ok.ok());
  session::State s = (*ok)->Snapshot();
  EXPECT_EQ(s, session::initialState("CLIENT"));
}

// A refusal must leave no trace: nothing is published and the snapshot still equals the initial
// state of the role.
TEST(AgentExecute, RefusedCommandsChangeNothing) {
  struct Case {
    const char* role;
    const char* type;
    const char* code;
    const char* error;
  };
  // One message covers several conditions. CREATE_SESSION answers "only host" to a client and also
  // to a host that sends a code; JOIN_SESSION answers with the code message to a host and to a
  // client whose code is empty or malformed.
  const std::vector<Case> cases = {
      {"CLIENT", "CREATE_SESSION", "", "only host can create a session"},
      {"HOST", "CREATE_SESSION", "VANT-ABCDEF", "only host can create a session"},
      {"HOST", "JOIN_SESSION", "VANT-ABCDEF", "enter a valid VANT session code"},
      {"CLIENT", "JOIN_SESSION", "VANT-ABCDE1", "enter a valid VANT session code"},
      {"CLIENT", "JOIN_SESSION", "", "enter a valid VANT session code"},
      {"HOST", "RETRY_DISCOVERY", "", "discovery requires a connected client session"},
      {"CLIENT", "RETRY_DISCOVERY", "", "discovery requires a connected client session"},
      {"HOST", "PING", "", "unsupported command"},
      {"HOST", "", "", "unsupported command"},
  };
  for (const auto& c : cases) {
    // A new agent for each case, so the count of published states starts at zero and no case sees
    // what another left.
    AgentFixture f(c.role);
    EXPECT_EQ(f.run(c.type, c.code).message(), c.error) << c.role << " " << c.type;
    EXPECT_EQ(f.published(), 0u) << c.type;
    EXPECT_EQ(f.agent->Snapshot(), session::initialState(c.role));
  }
}

TEST(AgentExecute, EndSessionInAnyStateEndsLocally) {
  AgentFixture f("HOST");
  ASSERT_TRUE(f.run("END_SESSION").ok());
  // The second call finds the session already ended and must succeed again, which makes the
  // command repeatable.
  ASSERT_TRUE(f.run("END_SESSION").ok());
  ASSERT_EQ(f.published(), 2u);
  EXPECT_EQ(f.states[0].Status, "ENDED");
  EXPECT_EQ(f.states[0].LastDisconnect, "Session ended locally");
  EXPECT_EQ(f.states[1], f.states[0]);  // a change that sets nothing new is still published
  f.agent->Shutdown();
  EXPECT_EQ(f.published(), 2u);  // Shutdown publishes nothing itself
}

}  // namespace
