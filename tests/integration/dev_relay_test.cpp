// The development relay as a process: its ready line, the session API over
// HTTPS (checked against the CA file it writes) and plain HTTP, the rate
// limit, the test controls, its options and its shutdown.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json/parse.hpp>

#include "tls.h"
#include "core/clock.h"
#include "core/json.h"
#include "session/state.h"
#include "support/dev_relay.h"
#include "support/process.h"

namespace {

using testsupport::Endpoint;
using testsupport::Reply;
using testsupport::describe;
using testsupport::fetch;
using testsupport::get;
using testsupport::post;
using testsupport::tempPath;
using Relay = testsupport::DevRelay;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Runs the relay binary as a child process and judges it from outside: by its HTTP answers, its
// ready line and CA file, its output and its exit status. Tests that need a running relay build a
// Relay with the options under test and send requests to its HTTPS and plain endpoints, which
// share one set of sessions, one rate limit and one queue of canned answers. Tests that expect
// start-up to fail launch a bare Child through relaySpec and wait for it to exit. Session codes
// and tokens flow from the credentials helper into later requests, so the order of requests within
// a test matters.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::int64_t HourMs = 60 * 60 * 1000;

// Opens in binary mode so that a PEM file can be compared byte for byte. A file that cannot be
// opened gives an empty string, which then fails the caller's check instead of throwing.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// For launches that are meant to end by themselves. The caller gets a plain child to wait on, with
// no ready line or endpoints expected.
testsupport::ChildSpec relaySpec(std::vector<std::string> args) {
  testsupport::ChildSpec spec;
  spec.program = NA_DEV_RELAY_BINARY;
  spec.args = std::move(args);
  return spec;
}

// The credentials of a 201 answer, decoded strictly (exactly the four members).
session::Credentials credentials(const Reply& r) {
  session::Credentials c;
  // EXPECT rather than ASSERT, because ASSERT can only return from a void function. After a bad
  // answer the caller therefore carries on with whatever was decoded, and later checks may fail as
  // a consequence.
  EXPECT_TRUE(r.answered && r.status == 201) << describe(r);
  EXPECT_EQ(r.headers[http::field::content_type], "application/json");
  core::Status st = core::json::strictJSON(r.body, c);
  EXPECT_TRUE(st) << st.message() << ": " << r.body;
  return c;
}


TEST(DevRelay, CreateAndJoinOverHTTPSAndHTTP) {
  Relay relay({"-test-controls"});
  for (const Endpoint* ep : {&relay.https(), &relay.plain()}) {
    SCOPED_TRACE(ep->caFile.empty() ? "HTTP" : "HTTPS");
    // The relay picks the expiry somewhere between these two clock readings, so the test checks a
    // window instead of an exact value. With before = 1000 and after = 1040, the expiry must lie
    // between 3601000 and 3601040. This relies on both processes reading the same machine clock.
    const std::int64_t before = core::NowMs();
    session::Credentials host = credentials(post(*ep, "/api/sessions"));
    const std::int64_t after = core::NowMs();
    EXPECT_EQ(host.Role, session::RoleHost);
    EXPECT_TRUE(session::ValidSessionCode(host.Code)) << host.Code;
    EXPECT_TRUE(session::validToken(host.Token));
    EXPECT_GE(host.ExpiresAt, before + HourMs);
    EXPECT_LE(host.ExpiresAt, after + HourMs);

    session::Credentials client = credentials(post(*ep, "/api/sessions/" + host.Code + "/join"));
    EXPECT_EQ(client.Role, session::RoleClient);
    EXPECT_EQ(client.Code, host.Code);
    // Joining must not extend the session: the client gets the expiry fixed at creation.
    EXPECT_EQ(client.ExpiresAt, host.ExpiresAt);
    EXPECT_TRUE(session::validToken(client.Token));
    EXPECT_NE(client.Token, host.Token);

    // A session takes one client. A second join is a conflict (409), distinct from the 404 of an
    // unknown code.
    Reply again = post(*ep, "/api/sessions/" + host.Code + "/join");
    EXPECT_EQ(again.status, 409u) << describe(again);
  }

  // The listing shows both sessions as joined, and never a token.
  Reply list = get(relay.plain(), "/test/sessions");
  // ASSERT, since parsing a body that is not JSON would throw and hide the real status.
  ASSERT_EQ(list.status, 200u) << describe(list);
  bj::value v = bj::parse(list.body);
  const bj::array& sessions = v.at("sessions").as_array();
  // One session from each pass of the loop above; both listeners feed the same store, so the plain
  // one lists the session made over HTTPS too.
  ASSERT_EQ(sessions.size(), 2u) << list.body;
  for (const bj::value& s : sessions) {
    EXPECT_TRUE(s.at("joined").as_bool());
    // Counting members catches any addition: a token beside the three expected members would make
    // four.
    EXPECT_EQ(s.as_object().size(), 3u) << "code, expiresAt, joined: " << list.body;
  }
}

TEST(DevRelay, ReadyLineNamesOnlyTheListenersItHas) {
  Relay relay({}, /*withHTTP=*/false);
  bj::value v = bj::parse(relay.readyLine());
  // With plain HTTP switched off, the ready line must leave that listener out altogether, not name
  // it with an empty value.
  EXPECT_EQ(v.as_object().size(), 1u) << relay.readyLine();
  Reply health = get(relay.https(), "/api/health");
  EXPECT_EQ(health.status, 200u) << describe(health);
  // The CA file is the certificate the relay serves.
  EXPECT_NE(readFile(relay.caFile()).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

TEST(DevRelay, RoutesAndErrors) {
  Relay relay({"-test-controls"});
  struct Case {
    http::verb method;
    std::string target;
    bool overTLS;
    unsigned status;
  } cases[] = {
      {http::verb::get, "/api/health", true, 200},
      {http::verb::get, "/api/health?x=1", false, 200},
      {http::verb::post, "/api/health", true, 405},
      {http::verb::get, "/api/sessions", true, 405},
      {http::verb::put, "/api/sessions", false, 405},
      {http::verb::get, "/api/sessions/VANT-ABCDEF/join", true, 405},
      {http::verb::post, "/api/sessions/VANT-ABCDEF/join", true, 404},   // unknown code
      {http::verb::post, "/api/sessions/VANT-ABCDE1/join", true, 404},   // not a session code
      {http::verb::post, "/api/sessions/vant-abcdef/join", false, 404},
      {http::verb::post, "/api/sessions//join", false, 404},
      {http::verb::post, "/api/sessions/VANT-ABCDEF", true, 404},
      {http::verb::post, "/api/sessions/VANT-ABCDEF/end", true, 404},
      {http::verb::get, "/api/nothing", true, 404},
      {http::verb::get, "/", false, 404},
      {http::verb::get, "/ws", true, 404},
      {http::verb::get, "/test/sessions", true, 404},  // test controls: plain HTTP only
      {http::verb::post, "/test/next", true, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target +
                 (c.overTLS ? " over HTTPS" : " over HTTP"));
    Reply r = fetch(c.overTLS ? relay.https() : relay.plain(), c.method, c.target);
    ASSERT_TRUE(r.answered) << r.failure;
    EXPECT_EQ(r.status, c.status) << r.body;
    // Parsed before the status is looked at, so error answers must be valid JSON as well;
    // boost::json::parse throws if they are not.
    bj::value v = bj::parse(r.body);
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"protocolVersion":3,"status":"ok"})");
    } else {
      EXPECT_TRUE(v.as_object().at("error").is_string()) << r.body;
    }
    // HTTP requires a 405 to list the permitted methods in Allow.
    if (c.status == 405) {
      EXPECT_FALSE(r.headers[http::field::allow].empty());
    }
  }
}

TEST(DevRelay, ExpiredSessionsAreGone) {
  // The rate limit is set to 0 because the polling below may send hundreds of joins. A 429 would
  // never satisfy a loop that waits for 404.
  Relay relay({"-test-controls", "-expiry", "2s", "-rate", "0"});
  session::Credentials forced = credentials(post(relay.plain(), "/api/sessions"));

  // Expiry on request: the code is unknown from then on.
  Reply expire = post(relay.plain(), "/test/expire?code=" + forced.Code);
  EXPECT_EQ(expire.status, 200u) << describe(expire);
  Reply join = post(relay.plain(), "/api/sessions/" + forced.Code + "/join");
  EXPECT_EQ(join.status, 404u) << describe(join);
  Reply again = post(relay.plain(), "/test/expire?code=" + forced.Code);
  EXPECT_EQ(again.status, 404u) << describe(again);

  // Expiry by time: the session lives 2 s, then its code is unknown.
  const std::int64_t before = core::NowMs();
  session::Credentials timed = credentials(post(relay.https(), "/api/sessions"));
  const std::int64_t after = core::NowMs();
  EXPECT_GE(timed.ExpiresAt, before + 2000);
  EXPECT_LE(timed.ExpiresAt, after + 2000);
  // Starts at a value that is not 404, so at least one request is sent.
  unsigned status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (status != 404 && std::chrono::steady_clock::now() < deadline) {
    // The first poll may really join the session and later ones then meet a conflict. Neither
    // matters, as only 404 ends the loop before the deadline.
    status = post(relay.plain(), "/api/sessions/" + timed.Code + "/join").status;
    if (status != 404) std::this_thread::sleep_for(20ms);  // polling, not synchronising
  }
  EXPECT_EQ(status, 404u);
  // Guards against early removal: by the time the 404 has been seen, the announced expiry must
  // have passed.
  EXPECT_GE(core::NowMs(), timed.ExpiresAt);
  Reply list = get(relay.plain(), "/test/sessions");
  EXPECT_EQ(list.body, R"({"sessions":[]})");
}

TEST(DevRelay, RateLimitCountsCreateAndJoinPerAddress) {
  // The budget of 3 is used up by a create, a join and a failed join, spread over both listeners.
  // The fourth request gets 429, which shows that failures count and that the listeners share one
  // count.
  Relay relay({"-rate", "3"});
  session::Credentials c = credentials(post(relay.https(), "/api/sessions"));
  EXPECT_EQ(post(relay.https(), "/api/sessions/" + c.Code + "/join").status, 201u);
  EXPECT_EQ(post(relay.plain(), "/api/sessions/VANT-ABCDEF/join").status, 404u);
  Reply limited = post(relay.https(), "/api/sessions");
  EXPECT_EQ(limited.status, 429u) << describe(limited);
  EXPECT_EQ(limited.headers[http::field::retry_after], "60");
  // This code would otherwise give 409, so 429 shows that the limit is applied before the session
  // is looked up.
  EXPECT_EQ(post(relay.plain(), "/api/sessions/" + c.Code + "/join").status, 429u);
  // Health probes are not rate-limited.
  EXPECT_EQ(get(relay.https(), "/api/health").status, 200u);
}

TEST(DevRelay, CannedAnswersReplaceTheNextAPIAnswers) {
  Relay relay({"-test-controls"});

  // A redirect for the next two answers, on either listener.
  relay.next(R"({"status":302,"headers":{"Location":"/elsewhere"},"body":"moved","count":2})");
  for (const Endpoint* ep : {&relay.https(), &relay.plain()}) {
    Reply r = post(*ep, "/api/sessions");
    EXPECT_EQ(r.status, 302u) << describe(r);
    EXPECT_EQ(r.headers[http::field::location], "/elsewhere");
    EXPECT_EQ(r.body, "moved");
  }
  // The count of 2 was spent by the loop, one on each listener, so this request must reach the
  // real handler again.
  credentials(post(relay.https(), "/api/sessions"));

  // Bodies go out byte for byte, whatever their size or shape.
  const std::string big(8193, 'x');
  // The second shape is two JSON objects in a row, which is not a valid document. It only arrives
  // intact if the relay sends the body as opaque text.
  const std::string shapes[] = {
      big,
      R"({"code":"VANT-ABCDEF","role":"HOST","token":"0","expiresAt":1}{"second":true})",
  };
  for (const std::string& body : shapes) {
    // The writer escapes the quotes inside the body, so the control request stays valid JSON even
    // when the body it carries is not.
    core::json::Writer w;
    w.beginObject();
    w.key("status");
    w.integer(201);
    w.key("body");
    w.string(body);
    w.endObject();
    relay.next(w.text());
    Reply r = post(relay.https(), "/api/sessions");
    EXPECT_EQ(r.status, 201u);
    EXPECT_EQ(r.body, body);
  }

  // An answer only for one path leaves the others alone.
  relay.next(R"({"status":503,"path":"/api/sessions/VANT-ABCDEF/join"})");
  // Passes the armed answer by without using it up; the join that follows still gets the 503
  // instead of the 404 an unknown code would earn.
  credentials(post(relay.plain(), "/api/sessions"));
  EXPECT_EQ(post(relay.plain(), "/api/sessions/VANT-ABCDEF/join").status, 503u);

  // A late answer comes no earlier than asked.
  relay.next(R"({"status":500,"delayMs":300})");
  // Taken after the answer is armed, so that only the delayed request is timed.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get(relay.plain(), "/api/health").status, 500u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // A silent relay never answers; the next request is served as usual.
  relay.next(R"({"silent":true})");
  // The 500 ms limit is what ends this wait, since no answer will come.
  Reply silent = fetch(relay.https(), http::verb::post, "/api/sessions", 500ms);
  EXPECT_FALSE(silent.answered) << describe(silent);
  credentials(post(relay.https(), "/api/sessions"));

  // Reset drops queued answers; bad requests are refused.
  relay.next(R"({"status":500,"count":5})");
  EXPECT_EQ(post(relay.plain(), "/test/reset").status, 200u);
  // Health requests take canned answers too, as the 500 above showed, so a 200 here proves that
  // the queue is empty.
  EXPECT_EQ(get(relay.plain(), "/api/health").status, 200u);
  Reply bad = post(relay.plain(), "/test/next", R"({"status":99})");
  EXPECT_EQ(bad.status, 400u) << describe(bad);
  EXPECT_EQ(get(relay.plain(), "/test/next").status, 405u);
}

TEST(DevRelay, TestControlsNeedTheirSwitch) {
  // Without the switch the control paths look like any unknown path, even on the plain listener.
  // The health request shows that the listener itself is working.
  Relay relay;
  EXPECT_EQ(post(relay.plain(), "/test/next", R"({"status":500})").status, 404u);
  EXPECT_EQ(get(relay.plain(), "/test/sessions").status, 404u);
  EXPECT_EQ(get(relay.plain(), "/api/health").status, 200u);
}

TEST(DevRelay, TakesCertificateAndKeyFiles) {
  core::Result<devrelay::TLSIdentity> id = devrelay::GenerateSelfSigned();
  ASSERT_TRUE(id);
  core::Result<devrelay::TLSIdentity> other = devrelay::GenerateSelfSigned();
  ASSERT_TRUE(other);
  const auto cert = tempPath("cert.pem");
  const auto key = tempPath("key.pem");
  const auto otherKey = tempPath("other.pem");
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // relay reads it.
  std::ofstream(cert) << id->CertificatePEM;
  std::ofstream(key) << id->PrivateKeyPEM;
  std::ofstream(otherKey) << other->PrivateKeyPEM;
  {
    Relay relay({"-cert", cert.string(), "-key", key.string()});
    EXPECT_EQ(readFile(relay.caFile()), id->CertificatePEM);
    Reply r = get(relay.https(), "/api/health");
    EXPECT_EQ(r.status, 200u) << describe(r);
  }
  // A key that does not belong to the certificate is a start-up failure.
  testsupport::Child bad(relaySpec({"-cert", cert.string(), "-key", otherKey.string()}));
  std::optional<testsupport::ExitStatus> exit = bad.waitExit(10s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exitedWith(1)) << exit->describe();
  EXPECT_NE(bad.readStderr(5s).find("private key"), std::string::npos);
  for (const auto& p : {cert, key, otherKey}) std::filesystem::remove(p);
}

TEST(DevRelay, BadOptionsExitWithStatus2) {
  const std::vector<std::string> cases[] = {
      {"-port", "x"},
      {"-port", "65536"},
      {"-http-port", "-1"},
      {"-rate", "many"},
      {"-expiry", "0s"},
      {"-expiry", "60"},
      {"-expiry", "1d"},
      {"-cert", "a.pem"},
      {"-key", "a.pem"},
      {"-nope"},
      {"-rate"},
      {"-v=1"},
      {"stray"},
      {"-forward-delay-ms", "10001"},
      {"-forward-delay-ms", "1ms"},
      // HTTPS only on loopback, private and link-local addresses: never one that faces the internet.
      {"-listen", "8.8.8.8"},
      {"-listen", "172.32.0.1"},
      {"-listen", "10.0.0"},
      {"-listen", "::1"},
      {"-ws-idle", "0s"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    testsupport::Child child(relaySpec(args));
    std::optional<testsupport::ExitStatus> exit = child.waitExit(10s);
    // A relay that accepts a bad option keeps running, so the wait yields nothing and the test
    // stops at that row.
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(2)) << exit->describe();
    EXPECT_NE(child.readStderr(5s).find("Usage of dev-relay"), std::string::npos);
  }
}

// Ends on SIGINT and SIGTERM with status 0 even while a client holds a
// connection open, and never writes a token to stdout or stderr.
TEST(DevRelay, StopsOnSignalsWithoutLeakingTokens) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // The verbose switch matters here: the check on stderr further down needs the request log. One
    // token is issued over HTTPS and the other over plain HTTP, so both listeners are covered.
    Relay relay({"-v", "-test-controls"});
    session::Credentials host = credentials(post(relay.https(), "/api/sessions"));
    session::Credentials client =
        credentials(post(relay.plain(), "/api/sessions/" + host.Code + "/join"));

    // A keep-alive connection that has been served once and stays open.
    asio::io_context io;
    beast::tcp_stream held(io);
    held.connect(tcp::endpoint(asio::ip::address_v4::loopback(), relay.plain().port));
    // 11 stands for HTTP/1.1, where a connection persists unless one side says otherwise.
    http::request<http::string_body> req(http::verb::get, "/api/health", 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(held, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(held, buffer, res);
    ASSERT_EQ(res.result_int(), 200u);
    // Without this the relay might already have closed the connection, and the shutdown would be
    // tested with nothing held open.
    ASSERT_TRUE(res.keep_alive());

    relay.child().signal(sig);
    std::optional<testsupport::ExitStatus> exit = relay.child().waitExit(10s);
    relay.markStopped();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();

    std::string out = relay.child().transcriptText();
    std::optional<std::vector<std::string>> rest = relay.child().readAllLines(5s);
    ASSERT_TRUE(rest);
    for (const std::string& line : *rest) out += line + "\n";
    const std::string err = relay.child().readStderr(5s);
    // Keeps the token checks meaningful: had nothing been logged or captured, they would pass on
    // empty text.
    EXPECT_NE(err.find(host.Code), std::string::npos) << "the request log names the code";
    for (const std::string& token : {host.Token, client.Token}) {
      EXPECT_EQ(out.find(token), std::string::npos) << "token on stdout";
      EXPECT_EQ(err.find(token), std::string::npos) << "token on stderr";
    }
  }
}

}  // namespace
