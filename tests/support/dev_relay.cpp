/*
 * Runs the relay program as a child process, learns its ports from the JSON line it prints, and
 * talks to it through a one-shot HTTP client. The constructor must have read that line before a
 * request can go out, because the ports are 0 until then. The test controls build a JSON body,
 * post it to the plain-HTTP port and assert a 200 reply, so they need a relay started with
 * withHTTP. Transport failures are carried in Reply instead of being thrown, and the destructor
 * ends the child by closing its stdin.
 */
#include "support/dev_relay.h"

#include <gtest/gtest.h>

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

#include "core/json.h"

#include <unistd.h>

#include <atomic>
#include <functional>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Each awaited operation hands back its error code as the first tuple element instead of throwing,
// so the failing step can be named in Reply::failure.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Shared by the plain and the TLS stream. It sets no deadline of its own: the one fetch() put on
// the connection goes on running. `answered` turns true only after a whole response was parsed, so
// a failure leaves the status at 0.
template <class Stream>
asio::awaitable<void> exchange(Stream& stream, http::request<http::string_body>& req, Reply& reply) {
  auto [wec, wn] = co_await http::async_write(stream, req, useTuple);
  if (wec) {
    reply.failure = "write: " + wec.message();
    co_return;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body above 1 << 20 = 1048576 bytes ends the read with an error and shows up as a "read: "
  // failure.
  parser.body_limit(1 << 20);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, useTuple);
  if (rec) {
    reply.failure = "read: " + rec.message();
    co_return;
  }
  auto res = parser.release();
  reply.answered = true;
  reply.status = res.result_int();
  reply.body = std::move(res.body());
  reply.headers = res.base();
}

// Takes the port out of an origin in the ready line. A missing member, a value that is not a
// string or another prefix adds a test failure and gives 0.
std::uint16_t portOf(const bj::object& o, const char* name, std::string_view prefix) {
  const bj::value* v = o.if_contains(name);
  if (v == nullptr || !v->is_string() || !v->get_string().starts_with(prefix)) {
    ADD_FAILURE() << "ready line lacks " << name;
    return 0;
  }
  std::string_view rest(v->get_string().data(), v->get_string().size());
  rest.remove_prefix(rest.rfind(':') + 1);
  int port = std::stoi(std::string(rest));
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);
  return static_cast<std::uint16_t>(port);
}

}  // namespace

// Blocks the calling thread: a private io_context runs one coroutine to its end. The coroutine
// fills `reply` by reference, and an empty `caFile` in the endpoint selects plain HTTP.
Reply fetch(const Endpoint& ep, http::verb method, const std::string& target, std::chrono::milliseconds timeout,
            std::string body, const std::string& bearer) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  Reply reply;
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  // The connection serves this one request, so the server is asked to close it afterwards.
  req.keep_alive(false);
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
  }
  // Sets Content-Length from the body, so it has to come after the body is in place.
  req.prepare_payload();

  auto run = [&]() -> asio::awaitable<void> {
    const tcp::endpoint to(asio::ip::address_v4::loopback(), ep.port);
    if (ep.caFile.empty()) {
      beast::tcp_stream stream(io);
      // Set once for connect, write and read together: with 5 s, a connect that takes 2 s leaves 3
      // s for the rest.
      stream.expires_after(timeout);
      auto [cec] = co_await stream.async_connect(to, useTuple);
      if (cec) {
        reply.failure = "connect: " + cec.message();
        co_return;
      }
      co_await exchange(stream, req, reply);
      co_return;
    }
    tls.set_verify_mode(asio::ssl::verify_peer);
    boost::system::error_code ec;
    // Verification rests on the certificates in this file; the system's default store is not
    // loaded.
    tls.load_verify_file(ep.caFile, ec);
    if (ec) {
      reply.failure = "CA file: " + ec.message();
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(io, tls);
    stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    // The timer belongs to the TCP layer under TLS, so it also bounds the handshake.
    beast::get_lowest_layer(stream).expires_after(timeout);
    auto [cec] = co_await beast::get_lowest_layer(stream).async_connect(to, useTuple);
    if (cec) {
      reply.failure = "connect: " + cec.message();
      co_return;
    }
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, useTuple);
    if (hec) {
      reply.failure = "handshake: " + hec.message();
      co_return;
    }
    co_await exchange(stream, req, reply);
  };
  // The coroutine reads its variables through the captures of `run`, so the lambda must stay a
  // named object that outlives io.run(); a temporary would be gone before the coroutine resumes.
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  return reply;
}

Reply post(const Endpoint& ep, const std::string& target, std::string body) {
  return fetch(ep, http::verb::post, target, 5s, std::move(body));
}

Reply get(const Endpoint& ep, const std::string& target) { return fetch(ep, http::verb::get, target); }

// Gives text for failure messages, such as "404 not found" for an answer or "no answer (connect:
// ...)" for a transport failure.
std::string describe(const Reply& r) {
  if (!r.answered) return "no answer (" + r.failure + ")";
  return std::to_string(r.status) + " " + r.body;
}

// Only builds the path and creates nothing. Test "Run/0" of suite "A/B" in process 42 with the
// name "ca0.pem" gives "A_B_Run_0_42_ca0.pem". The same name asked for twice in one test gives the
// same path.
std::filesystem::path tempPath(const std::string& name) {
  // Outside a test (a benchmark driver) the process id alone keeps it apart.
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string unique = (info ? std::string(info->test_suite_name()) + "_" + info->name() + "_" : "run_") +
                       std::to_string(::getpid()) + "_" + name;
  // Names of parameterised tests contain slashes, which would otherwise point into folders that do
  // not exist.
  for (char& c : unique) {
    if (c == '/') c = '_';
  }
  return std::filesystem::path(testing::TempDir()) / unique;
}

namespace {
// Several relays may run in one test: each writes a CA file of its own.
std::atomic<int> relaysStarted{0};
}  // namespace

// Starts the relay and waits up to 10 s for its ready line. A missing or malformed line is
// recorded as a test failure, not thrown, and leaves the ports at 0.
DevRelay::DevRelay(std::vector<std::string> args, bool withHTTP)
    : ca_(tempPath("ca" + std::to_string(relaysStarted++) + ".pem")) {
  // A file left under the same name must not pass for the CA of this relay.
  std::filesystem::remove(ca_);
  args.insert(args.end(), {"-write-ca", ca_.string(), "-exit-on-stdin-close"});
  // Port 0 lets the system pick a free one; the ready line tells which.
  if (withHTTP) args.insert(args.end(), {"-http-port", "0"});
  ChildSpec spec;
  spec.program = NA_DEV_RELAY_BINARY;
  spec.args = std::move(args);
  child_.emplace(std::move(spec));
  std::optional<std::string> line = child_->readLine(10s);
  if (!line) {
    ADD_FAILURE() << "no ready line; stderr: " << child_->stderrSoFar();
    return;
  }
  ready_ = *line;
  boost::system::error_code ec;
  bj::value v = bj::parse(*line, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "ready line is not a JSON object: " << *line;
    return;
  }
  const bj::object& o = v.get_object();
  // Only the scheme is required here, because the host may be the address of -listen. The plain
  // listener below must be on 127.0.0.1.
  https_.port = portOf(o, "https", "https://");
  if (const bj::value* origin = o.if_contains("https"); origin && origin->is_string()) {
    httpsOrigin_ = std::string(origin->get_string());
  }
  https_.caFile = ca_.string();
  if (withHTTP) http_.port = portOf(o, "http", "http://127.0.0.1:");
}

DevRelay::~DevRelay() {
  // After markStopped() the test has ended the relay itself, so neither the stdin close nor the
  // exit check applies.
  if (child_ && !stopped_) {
    child_->closeStdin();
    std::optional<ExitStatus> exit = child_->waitExit(10s);
    if (exit) {
      EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
    }
  }
  // With an error code the removal does not throw, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove(ca_, ec);
}

// ASSERT_EQ returns from this method only: the calling test goes on after a failure unless it
// checks HasFatalFailure(). The ws controls below behave the same way.
void DevRelay::next(const std::string& json) {
  Reply r = post(http_, "/test/next", json);
  ASSERT_EQ(r.status, 200u) << describe(r);
}

namespace {

// {"code":..,"role":..} followed by `more` members.
std::string targetJSON(const std::string& code, const std::string& role,
                       const std::function<void(core::json::Writer&)>& more = {}) {
  core::json::Writer w;
  w.beginObject();
  w.key("code");
  w.string(code);
  w.key("role");
  w.string(role);
  // `more` runs while the object is still open, so it must write key and value pairs and leave the
  // closing to this function.
  if (more) more(w);
  w.endObject();
  return std::move(w.text());
}

}  // namespace

// Hands the reply back unchecked, so a test can also look at a refusal.
Reply DevRelay::control(const std::string& path, const std::string& json) {
  return post(http_, path, json);
}

void DevRelay::wsNext(const std::string& json) {
  Reply r = control("/test/ws/next", json);
  ASSERT_EQ(r.status, 200u) << json << ": " << describe(r);
}

void DevRelay::wsSend(const std::string& json) {
  Reply r = control("/test/ws/send", json);
  ASSERT_EQ(r.status, 200u) << json << ": " << describe(r);
}

void DevRelay::wsClose(const std::string& code, const std::string& role, int closeCode,
                       const std::string& reason) {
  // The extra members follow code and role: {"code":..,"role":..,"closeCode":4000,"reason":"bye"}.
  const std::string json = targetJSON(code, role, [&](core::json::Writer& w) {
    w.key("closeCode");
    w.integer(closeCode);
    w.key("reason");
    w.string(reason);
  });
  Reply r = control("/test/ws/close", json);
  ASSERT_EQ(r.status, 200u) << json << ": " << describe(r);
}

void DevRelay::wsDrop(const std::string& code, const std::string& role) {
  Reply r = control("/test/ws/drop", targetJSON(code, role));
  ASSERT_EQ(r.status, 200u) << code << " " << role << ": " << describe(r);
}

void DevRelay::wsFilter(const std::string& code, const std::string& role,
                        const std::string& direction, const std::string& type, bool drop) {
  const std::string json = targetJSON(code, role, [&](core::json::Writer& w) {
    w.key("direction");
    w.string(direction);
    w.key("type");
    w.string(type);
    w.key("drop");
    w.boolean(drop);
  });
  Reply r = control("/test/ws/filter", json);
  ASSERT_EQ(r.status, 200u) << json << ": " << describe(r);
}

// Applies to a code without a role, so the body is written here and not through targetJSON.
void DevRelay::wsExpiry(const std::string& code, std::int64_t expiresAt) {
  core::json::Writer w;
  w.beginObject();
  w.key("code");
  w.string(code);
  w.key("expiresAt");
  w.integer(expiresAt);
  w.endObject();
  Reply r = control("/test/ws/expiry", w.text());
  ASSERT_EQ(r.status, 200u) << w.text() << ": " << describe(r);
}

// Returns a value, so it cannot use ASSERT_EQ, which needs a void function. A bad status or body
// adds a failure and gives an empty log.
DevRelay::WsLog DevRelay::wsLog(const std::string& code, const std::string& role) {
  WsLog log;
  // Both values go into the query as they are, so they must not need percent-encoding.
  Reply r = get(http_, "/test/ws/log?code=" + code + "&role=" + role);
  EXPECT_EQ(r.status, 200u) << describe(r);
  if (r.status != 200) return log;
  boost::system::error_code ec;
  bj::value v = bj::parse(r.body, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "log is not a JSON object: " << r.body;
    return log;
  }
  const bj::object& o = v.get_object();
  // at() throws on a missing member, unlike the checks above, which add a failure and return.
  log.connected = o.at("connected").as_bool();
  log.connections = o.at("connections").to_number<std::uint64_t>();
  for (const bj::value& m : o.at("received").as_array()) {
    // Built from pointer and length, so a zero byte inside a message does not cut it short.
    log.received.emplace_back(m.as_string().data(), m.as_string().size());
  }
  return log;
}

}  // namespace testsupport
