// The development relay's listeners and HTTP interface (see server.h).
#include "server.h"

#include <array>
#include <deque>
#include <initializer_list>
#include <optional>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "controls.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "link.h"
#include "matches.h"
#include "session/state.h"
#include "sessions.h"
#include "spawn.h"

namespace devrelay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Errors come back as the first element of the awaited tuple instead of being thrown, so a
// coroutine can look at `stopping` and at the error right after it resumes.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Limits of one connection.
constexpr std::chrono::seconds HandshakeTimeout{10};
// Set anew before a request is read, so it bounds the wait for the first byte and the reading of
// the whole request together.
constexpr std::chrono::seconds RequestTimeout{60};  // idle keep-alive included
constexpr std::chrono::seconds WriteTimeout{10};
// Bounds the TLS closing exchange, which otherwise could wait on a client that never answers it.
constexpr std::chrono::seconds CloseTimeout{2};
// 1 << 20 is 1,048,576 bytes; a longer body is answered with 413 and the connection is closed.
constexpr std::uint64_t MaxRequestBodyBytes = 1 << 20;  // room for large canned bodies
// How often expired sessions and idle rate-limit entries are dropped.
constexpr std::chrono::seconds SweepInterval{10};
// Pause after a failed accept (e.g. out of descriptors) before the next one.
constexpr std::chrono::milliseconds AcceptRetryDelay{50};

// The protocol version the health answer announces.
constexpr int ProtocolVersion = 3;

constexpr std::string_view ServerName = "network-agent-dev-relay";
constexpr std::string_view JSONType = "application/json";

namespace paths {
constexpr std::string_view Api = "/api/";
constexpr std::string_view Health = "/api/health";
constexpr std::string_view Sessions = "/api/sessions";
constexpr std::string_view SessionPrefix = "/api/sessions/";
constexpr std::string_view JoinSuffix = "/join";
constexpr std::string_view EndSuffix = "/end";
constexpr std::string_view Matches = "/api/matches";
constexpr std::string_view MatchPrefix = "/api/matches/";
constexpr std::string_view StatusSuffix = "/status";
constexpr std::string_view ScoresSuffix = "/scores";
constexpr std::string_view TargetSuffix = "/target";
constexpr std::string_view Test = "/test/";
constexpr std::string_view TestNext = "/test/next";
constexpr std::string_view TestReset = "/test/reset";
constexpr std::string_view TestExpire = "/test/expire";
constexpr std::string_view TestSessions = "/test/sessions";
constexpr std::string_view TestMatch = "/test/match";
constexpr std::string_view TestMatches = "/test/matches";
constexpr std::string_view TestSessionEnds = "/test/session-ends";
constexpr std::string_view TestWsNext = "/test/ws/next";
constexpr std::string_view TestWsSend = "/test/ws/send";
constexpr std::string_view TestWsClose = "/test/ws/close";
constexpr std::string_view TestWsDrop = "/test/ws/drop";
constexpr std::string_view TestWsFilter = "/test/ws/filter";
constexpr std::string_view TestWsLog = "/test/ws/log";
constexpr std::string_view TestWsExpiry = "/test/ws/expiry";
}  // namespace paths

namespace messages {
constexpr std::string_view NotFound = "not found";
constexpr std::string_view MethodNotAllowed = "method not allowed";
constexpr std::string_view SessionNotFound = "session not found or expired";
constexpr std::string_view AlreadyJoined = "session already joined";
constexpr std::string_view TooManyRequests = "too many requests";
constexpr std::string_view Internal = "internal error";
constexpr std::string_view BadRequest = "bad request";
constexpr std::string_view TooLarge = "request body too large";
constexpr std::string_view NoConnection = "no such connection";
constexpr std::string_view BadRole = "role must be HOST or CLIENT";
constexpr std::string_view MatchNotFound = "match not found, ended or expired";
constexpr std::string_view MatchJoined = "match already joined";
constexpr std::string_view FleetMismatch = "relay catalogs differ";
constexpr std::string_view Unauthorized = "authorization required";
constexpr std::string_view HostOnly = "only the HOST registers the session";
}  // namespace messages

// Why a session ends when the relay (or a test) expires it, or when one of
// its agents ends it with an end request.
constexpr std::string_view ExpiredReason = "Session expired";
constexpr std::string_view EndedReason = "Session ended";
// How many session codes ended by an end request the test listing keeps.
constexpr std::size_t MaxSessionEnds = 256;

// Which listener accepted a connection; route() opens the test controls to the plain one only.
enum class Listener { HTTPS, HTTP };

// What to send back for one request.
struct Answer {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited out after the request has been handled and before anything is sent, so the request's
  // effects are in place while its client still waits.
  std::int64_t delayMs = 0;
  // Nothing is ever sent for this request. serve() looks at it before `fault`, so a silent answer
  // never gets as far as sending half a body.
  bool silent = false;
  BodyFault fault = BodyFault::None;
  std::string note;  // for the request log (a session code, never a token)
};

// `fill` writes only the members; the braces around them come from here.
std::string objectText(auto fill) {
  core::json::Writer w;
  w.beginObject();
  fill(w);
  w.endObject();
  return std::move(w.text());
}

Answer jsonAnswer(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer errorAnswer(unsigned status, std::string_view message) {
  return jsonAnswer(status, objectText([&](core::json::Writer& w) {
                      w.key("error");
                      w.string(message);
                    }));
}

// The status is 200 even when `ok` is false: a refusal by the match rules is told in the body, not
// by an HTTP error.
Answer acknowledged(bool ok) {
  return jsonAnswer(200, objectText([&](core::json::Writer& w) {
                      w.key("ok");
                      w.boolean(ok);
                    }));
}

Answer okAnswer() { return acknowledged(true); }

Answer methodNotAllowed(std::string_view allow) {
  Answer a = errorAnswer(405, messages::MethodNotAllowed);
  a.headers.emplace_back("Allow", std::string(allow));
  return a;
}

// Without a '?' find() gives npos and the whole target is kept; "/api/health?x=1" gives
// "/api/health". The result points into the target.
std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// The raw value of `name` in the target's query, or "" when absent.
std::string_view queryValue(std::string_view target, std::string_view name) {
  // The first pair with the name wins, and its value is returned as it stands, without
  // percent-decoding. For "/test/ws/log?code=AB&role=HOST" and "role", the first round drops
  // "code=AB" and the second returns "HOST". The view points into the target, so it lives only as
  // long as the request.
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // A piece without '=' is passed over, so a bare name counts as absent, just as an empty value
    // does for the caller.
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return {};
}

// The token of an "Authorization: Bearer <token>" header, or "".
std::string_view bearerToken(const Request& req) {
  // A missing header, another scheme and an empty token all give "", which callers answer with
  // 401. The view points into the request's header and must not outlive it.
  constexpr std::string_view scheme = "Bearer ";
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return {};
  std::string_view value = it->value();
  return value.starts_with(scheme) ? value.substr(scheme.size()) : std::string_view();
}

// The code and the suffix of "<prefix><code><suffix>", when the code is a
// session code and the suffix one of `suffixes`.
std::optional<std::pair<std::string_view, std::string_view>> codePath(
    std::string_view path, std::string_view prefix, std::initializer_list<std::string_view> suffixes) {
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  for (std::string_view suffix : suffixes) {
    // The strict comparison demands at least one character of code: "/api/sessions//end" leaves
    // "/end", as long as the suffix itself, and does not match.
    if (rest.size() > suffix.size() && rest.ends_with(suffix)) {
      const std::string_view code = rest.substr(0, rest.size() - suffix.size());
      // Once a suffix fits, a malformed code ends the search, and the caller sees the same empty
      // result as for an unknown path.
      if (!session::ValidSessionCode(code)) return std::nullopt;
      return std::pair{code, suffix};
    }
  }
  return std::nullopt;
}

// Tells a malformed request, which deserves a 400, from a connection that merely ended. Beast
// reports both in one error category, so the client closing between requests (end_of_stream) or
// within one (partial_message) has to be excluded by hand. Timeouts and socket errors belong to
// other categories and get no answer either.
bool isParseError(const beast::error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_target).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

}  // namespace

// All state of the relay, shared by the accept loops, the sweep loop and the connection
// coroutines. They run on `io` and use this object through `this`, so it must outlive them. State
// is changed between suspension points without a lock, which relies on the io_context being run by
// a single thread.
struct Server::Impl {
  // Matches live as long as sessions do: both stores get the same configured lifetime. The hub is
  // given the session store itself, so endings made through HTTP and the links concern the same
  // sessions.
  Impl(asio::io_context& ioc, asio::ssl::context& ctx, Config c)
      : io(ioc),
        tls(ctx),
        cfg(c),
        store(c.sessionLifetimeMs),
        matches(c.sessionLifetimeMs),
        limiter(c.ratePerMinute),
        hub(ioc, store, LinkConfig{c.wsPingInterval, c.verbose, c.forwardDelay, c.wsIdleTimeout}),
        httpsAcceptor(ioc),
        sweepTimer(ioc) {}

  // A connection's socket and timer, closed by stop().
  struct Open {
    // Both pointers are borrowed from the connection's coroutine frame; Tracked removes the entry
    // before they dangle.
    beast::tcp_stream* tcp;
    asio::steady_timer* timer;
  };

  // Registers a connection for stop() for as long as it lives.
  class Tracked {
   public:
    Tracked(Impl& impl, beast::tcp_stream& tcp, asio::steady_timer& timer)
        : impl_(impl), id_(impl.nextConnection++) {
      // The id, not an address, is the key, so the entry can be erased without touching the stream
      // or the timer.
      impl_.open.emplace(id_, Open{&tcp, &timer});
    }
    ~Tracked() { impl_.open.erase(id_); }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

   private:
    Impl& impl_;
    std::uint64_t id_;
  };

  // Each step runs only if those before it succeeded, so `ec` keeps the first failure for the
  // message. The address reuse option has to be set before bind() to have an effect; it lets a
  // restarted relay take its port again while old connections linger. Port 0 lets the system
  // choose one, which httpsPort() and httpPort() then report.
  core::Status listen(tcp::acceptor& acceptor, asio::ip::address_v4 address, std::uint16_t port) {
    const tcp::endpoint ep(address, port);
    beast::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return core::Error("cannot listen on " + address.to_string() + ":" + std::to_string(port) + ": " + ec.message());
    }
    return {};
  }

  void spawn(asio::awaitable<void> task) { spawnLogged(io, std::move(task), "task"); }

  void log(std::string_view line) const {
    if (cfg.verbose) core::Log(std::string("dev-relay: ") + std::string(line));
  }

  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Listener which) {
    asio::steady_timer retry(io);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(useTuple);
      // stop() closes the acceptor, which completes the pending accept with an error. Looking at
      // `stopping` first makes that end the loop instead of being logged and retried.
      if (stopping) co_return;
      if (ec) {
        log("accept failed: " + ec.message());
        // Without the pause a lasting failure would make this loop spin. stop() does not cancel
        // this timer, so the loop may notice the stop up to 50 ms late.
        retry.expires_after(AcceptRetryDelay);
        co_await retry.async_wait(useTuple);
        if (stopping) co_return;
        continue;
      }
      // Answers go out as soon as they are written: with Nagle's algorithm an
      // answer that follows the TLS session tickets waits for the client's
      // delayed acknowledgement (up to 40 ms).
      boost::system::error_code nodelay;
      // A failure here is ignored: the connection works without the option, only slower.
      socket.set_option(tcp::no_delay(true), nodelay);
      if (which == Listener::HTTPS) {
        // Each connection gets a coroutine of its own, so a slow handshake or client does not hold
        // up the next accept.
        spawn(tlsConnection(std::move(socket)));
      } else {
        spawn(plainConnection(std::move(socket)));
      }
    }
  }

  asio::awaitable<void> tlsConnection(tcp::socket socket) {
    beast::error_code ec;
    // Read before the socket moves into the stream. If the client is already gone, the error is
    // swallowed and the address stays the default one, which is not loopback; the handshake or
    // read that follows then fails by itself.
    const asio::ip::address remote = socket.remote_endpoint(ec).address();
    TLSStream stream(std::move(socket), tls);
    asio::steady_timer timer(io);
    // Declared after the stream and the timer, so it is destroyed before them and stop() can never
    // reach a dead object through its entry.
    Tracked tracked(*this, beast::get_lowest_layer(stream), timer);
    // The coroutine may first run after stop() has walked `open`; nothing would close such a
    // connection later, so it ends here.
    if (stopping) co_return;

    // Deadlines belong to the TCP layer beneath TLS; this one covers the whole handshake, not a
    // single read of it.
    beast::get_lowest_layer(stream).expires_after(HandshakeTimeout);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, useTuple);
    if (hec) {
      log("TLS handshake failed: " + hec.message());
      co_return;
    }
    co_await serve(stream, Listener::HTTPS, remote, timer);
  }

  asio::awaitable<void> plainConnection(tcp::socket socket) {
    beast::error_code ec;
    const asio::ip::address remote = socket.remote_endpoint(ec).address();
    beast::tcp_stream stream(std::move(socket));
    asio::steady_timer timer(io);
    Tracked tracked(*this, stream, timer);
    if (stopping) co_return;
    co_await serve(stream, Listener::HTTP, remote, timer);
  }

  // HTTP/1.1 requests one after another on a connection until it closes.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, Listener which, asio::ip::address remote,
                              asio::steady_timer& timer) {
    beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
    // Kept across requests because a read may take in bytes beyond the end of one request; they
    // are the start of the next one and would be lost with a buffer per round.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser serves a single message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(MaxRequestBodyBytes);
      tcp.expires_after(RequestTimeout);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, useTuple);
      if (stopping) co_return;
      if (ec) {
        // The parse stopped early, so the request's own version may be unknown and 1.1 is assumed.
        // Keep-alive is off because the unread rest of the body would otherwise be taken for the
        // next request.
        if (ec == http::error::body_limit) {
          co_await write(stream, errorAnswer(413, messages::TooLarge), 11, false);
        } else if (isParseError(ec)) {
          co_await write(stream, errorAnswer(400, messages::BadRequest), 11, false);
        }
        break;
      }
      Request req = parser.release();

      // The relay link takes a websocket upgrade to "/ws" over, on either
      // listener; any other request for "/ws" gets the 404 of route().
      if (pathOf(req.target()) == LinkPath && beast::websocket::is_upgrade(req)) {
        log("websocket upgrade from " + remote.to_string());
        // The hub runs the connection from here to its end, so this returns past the HTTP closing
        // steps below. The stream stays registered in `open`, and stop() still closes it.
        co_await hub.Serve(stream, std::move(req));
        co_return;
      }

      Answer a = route(req, which, remote);
      log(std::string(req.method_string()) + " " + std::string(pathOf(req.target())) + " " +
          std::to_string(a.status) + (a.silent ? " (silent)" : "") +
          (a.fault == BodyFault::Stall ? " (body stalls)" : a.fault == BodyFault::Break ? " (body breaks)" : "") +
          (a.note.empty() ? "" : " " + a.note) + " from " + remote.to_string());

      // The order of these steps decides how faults combine: first the delay, then silence, then a
      // broken body. A canned answer with a delay of 500 ms and a stalling body waits half a
      // second before its headers go out. stop() cancels the timer, hence the check after it.
      if (a.delayMs > 0) {
        timer.expires_after(std::chrono::milliseconds(a.delayMs));
        co_await timer.async_wait(useTuple);
        if (stopping) co_return;
      }
      if (a.silent) {
        co_await holdSilently(tcp);
        co_return;
      }
      if (a.fault != BodyFault::None) {
        co_await writeFaulty(stream, std::move(a), req.version());
        co_return;
      }
      // The same value goes into the answer's headers and decides about the loop, so the client is
      // told exactly what happens to the connection.
      const bool keepAlive = req.keep_alive();
      if (!co_await write(stream, std::move(a), req.version(), keepAlive) || !keepAlive) break;
    }
    // After stop() the socket is already closed, so there is nothing left to shut down in good
    // order.
    if (stopping) co_return;
    beast::error_code ec;
    // TLS needs its own closing message so the client can tell a complete end from a cut
    // connection. Plain TCP closes only the sending side: the client still reads the last answer
    // and then sees the end.
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      tcp.expires_after(CloseTimeout);
      co_await stream.async_shutdown(useTuple);
    } else {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  // set() replaces a header of the same name: one given in the answer overrides the server name
  // set before, and of two with equal names the last stays. The content type is JSON only when the
  // answer brings none, compared without regard to case.
  static Response response(Answer a, unsigned version, bool keepAlive) {
    Response res;
    res.version(version);
    res.result(a.status);
    res.keep_alive(keepAlive);
    res.set(http::field::server, ServerName);
    bool typed = false;
    for (const auto& [name, value] : a.headers) {
      res.set(name, value);
      typed = typed || beast::iequals(name, "content-type");
    }
    if (!typed) res.set(http::field::content_type, JSONType);
    res.body() = std::move(a.body);
    // Computes Content-Length from the body, so it has to come after the body is in place.
    res.prepare_payload();
    return res;
  }

  template <class Stream>
  asio::awaitable<bool> write(Stream& stream, Answer a, unsigned version, bool keepAlive) {
    // Lives in this coroutine's frame because the write refers to it until it completes. The
    // result is true only when the whole answer went out in time; otherwise serve() gives the
    // connection up.
    Response res = response(std::move(a), version, keepAlive);
    beast::get_lowest_layer(stream).expires_after(WriteTimeout);
    auto [ec, n] = co_await http::async_write(stream, res, useTuple);
    co_return !ec;
  }

  // The answer's status line and headers, announcing the whole body, and the
  // first half of the body; then the connection stalls or breaks (a.fault).
  template <class Stream>
  asio::awaitable<void> writeFaulty(Stream& stream, Answer a, unsigned version) {
    // Copied first, because the answer is moved from on the next line.
    const BodyFault fault = a.fault;
    // Keep-alive is announced so that the headers look like those of an ordinary answer.
    Response res = response(std::move(a), version, true);
    beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
    tcp.expires_after(WriteTimeout);
    http::response_serializer<http::string_body> head(res);
    auto [hec, hn] = co_await http::async_write_header(stream, head, useTuple);
    if (hec) co_return;
    // Content-Length has announced the full size, so the client keeps waiting for the rest: of 101
    // bytes it gets 50. A body of one byte or none sends nothing after the headers.
    const auto half = asio::buffer(res.body().data(), res.body().size() / 2);
    auto [bec, bn] = co_await asio::async_write(stream, half, useTuple);
    if (bec) co_return;
    if (fault == BodyFault::Stall) {
      co_await holdSilently(tcp);
      co_return;
    }
    beast::error_code ec;
    // Closes the socket directly, also under TLS, without the closing message; the client sees the
    // body cut off rather than ended.
    tcp.socket().close(ec);
  }

  // Answers nothing and waits until the client closes the connection (or the
  // relay stops). Whatever the client sends meanwhile is discarded.
  asio::awaitable<void> holdSilently(beast::tcp_stream& tcp) {
    // Lifts the deadline left by the read or write before, which would otherwise close the
    // connection and end the silence early.
    tcp.expires_never();
    std::array<char, 4096> sink;
    for (;;) {
      // Reads beneath TLS, so encrypted bytes are dropped undecoded. An error is the only way out:
      // the client's close, or stop() closing the stream.
      auto [ec, n] = co_await tcp.async_read_some(asio::buffer(sink), useTuple);
      if (ec) co_return;
    }
  }

  // Runs without suspending from the request to its answer, so no other request can come between a
  // check and the change that depends on it in the handlers below.
  Answer route(const Request& req, Listener which, const asio::ip::address& remote) {
    const std::string_view target = req.target();
    const std::string_view path = pathOf(target);
    if (path.starts_with(paths::Test)) {
      // Test controls only exist when asked for, and only for a local test
      // talking plain HTTP.
      if (cfg.testControls && which == Listener::HTTP && remote.is_loopback()) {
        return testControl(req, path, target);
      }
      return errorAnswer(404, messages::NotFound);
    }
    if (path.starts_with(paths::Api)) {
      // Looked up before the real handler, which then does not run: a canned answer for
      // "/api/sessions" creates no session and does not count against the rate limit. The health
      // and match paths can be overridden in the same way.
      if (std::optional<CannedAnswer> c = canned.Take(path)) {
        Answer a;
        a.status = c->Status;
        a.body = std::move(c->Body);
        a.headers = std::move(c->Headers);
        a.delayMs = c->DelayMs;
        a.silent = c->Silent;
        a.fault = c->Fault;
        a.note = "(canned)";
        return a;
      }
      return api(req, path, remote);
    }
    return errorAnswer(404, messages::NotFound);
  }

  Answer api(const Request& req, std::string_view path, const asio::ip::address& remote) {
    const std::int64_t now = core::NowMs();
    if (path == paths::Health) {
      if (req.method() != http::verb::get) return methodNotAllowed("GET");
      Answer a = jsonAnswer(200, objectText([](core::json::Writer& w) {
                              w.key("protocolVersion");
                              w.integer(ProtocolVersion);
                              w.key("status");
                              w.string("ok");
                            }));
      a.delayMs = faults.HealthDelayMs;
      return a;
    }
    if (path == paths::Matches || path.starts_with(paths::MatchPrefix)) return matchApi(req, path, remote);
    // Ending is not rate limited, unlike creating and joining. A malformed code gives no match
    // here and falls through to the general 404 at the end.
    if (auto ended = codePath(path, paths::SessionPrefix, {paths::EndSuffix})) {
      if (req.method() != http::verb::post) return methodNotAllowed("POST");
      return endSession(ended->first, bearerToken(req));
    }
    if (path == paths::Sessions) {
      if (req.method() != http::verb::post) return methodNotAllowed("POST");
      // Counted by address in one limiter shared by creating and joining sessions and matches. The
      // method is checked before, so a 405 costs the client nothing.
      if (!limiter.Allow(remote.to_string(), now)) return tooMany();
      core::Result<session::Credentials> c = store.Create(now);
      if (!c) return internal(c.error());
      Answer a = credentialsAnswer(*c);
      a.note = c->Code;
      return a;
    }
    // The length check comes first because prefix and suffix may share a slash:
    // "/api/sessions/join" has 18 characters, starts with the prefix (14) and ends with the suffix
    // (5). Without the check the length computed below would be 18 - 14 - 5, which wraps around to
    // a huge unsigned number.
    if (path.size() > paths::SessionPrefix.size() + paths::JoinSuffix.size() &&
        path.starts_with(paths::SessionPrefix) && path.ends_with(paths::JoinSuffix)) {
      if (req.method() != http::verb::post) return methodNotAllowed("POST");
      if (!limiter.Allow(remote.to_string(), now)) return tooMany();
      const std::string_view code = path.substr(
          paths::SessionPrefix.size(),
          path.size() - paths::SessionPrefix.size() - paths::JoinSuffix.size());
      if (!session::ValidSessionCode(code)) return errorAnswer(404, messages::SessionNotFound);
      core::Result<JoinAnswer> j = store.Join(code, now);
      if (!j) return internal(j.error());
      Answer a;
      switch (j->Outcome) {
        case JoinOutcome::Granted:
          a = credentialsAnswer(j->Credentials);
          break;
        case JoinOutcome::NotFound:
          a = errorAnswer(404, messages::SessionNotFound);
          break;
        case JoinOutcome::AlreadyJoined:
          a = errorAnswer(409, messages::AlreadyJoined);
          break;
      }
      a.note = std::string(code);
      return a;
    }
    return errorAnswer(404, messages::NotFound);
  }

  // The end of a session by one of its agents: either role's token, also
  // after the session has ended otherwise (its agents may learn of that
  // late); a live session ends as if its agent had sent SESSION_END.
  Answer endSession(std::string_view code, std::string_view token) {
    // The order of the checks fixes the answers: an unknown code is 404 even without a token, a
    // known one without a token is 401, and a wrong token gets the same 404 as an unknown code.
    if (!store.ExpiresAt(code)) return errorAnswer(404, messages::SessionNotFound);
    if (token.empty()) return errorAnswer(401, messages::Unauthorized);
    if (!store.Owns(code, token)) return errorAnswer(404, messages::SessionNotFound);
    // The hub is told only when this call is what ended the session. If it had ended before, the
    // request is still acknowledged and recorded, so an agent that repeats it gets no error.
    if (store.Expire(code, core::NowMs())) hub.EndSession(code, EndedReason);
    sessionEnds.emplace_back(code);
    // The 257th entry pushes out the oldest. A code is listed once per acknowledged request, so it
    // can appear more than once.
    if (sessionEnds.size() > MaxSessionEnds) sessionEnds.pop_front();
    Answer a = acknowledged(true);
    a.note = std::string(code);
    return a;
  }

  // Relay selection: matches, their status, scores, target and end.
  Answer matchApi(const Request& req, std::string_view path, const asio::ip::address& remote) {
    const std::int64_t now = core::NowMs();
    // The method is judged by the path's ending alone, before the path is known to exist: a GET
    // for an unknown match path without "/status" gets 405, not 404.
    if (req.method() != (path.ends_with(paths::StatusSuffix) ? http::verb::get : http::verb::post)) {
      return methodNotAllowed(path.ends_with(paths::StatusSuffix) ? "GET" : "POST");
    }
    if (path == paths::Matches) {
      // Counted before the body is parsed, so malformed requests use up the allowance too.
      if (!limiter.Allow(remote.to_string(), now)) return tooMany();
      session::matchRequest body;
      if (!core::json::strictJSON(req.body(), body) || !session::validToken(body.FleetHash)) {
        return errorAnswer(400, messages::BadRequest);
      }
      core::Result<session::Credentials> c = matches.Create(std::move(body.FleetHash), now);
      if (!c) return internal(c.error());
      Answer a = credentialsAnswer(*c);
      a.note = c->Code;
      return a;
    }
    auto parts = codePath(path, paths::MatchPrefix,
                          {paths::JoinSuffix, paths::StatusSuffix, paths::ScoresSuffix, paths::TargetSuffix,
                           paths::EndSuffix});
    if (!parts) return errorAnswer(404, messages::NotFound);
    const auto [code, suffix] = *parts;
    // Handled before the authorization below, because the CLIENT gets its token only from this
    // answer.
    if (suffix == paths::JoinSuffix) return joinMatch(req, code, remote);

    const std::optional<std::string> role = matches.Authorize(code, bearerToken(req), now);
    if (!role) {
      // Only a missing token gives 401. A wrong token, an unknown code and an expired match share
      // one answer, so the caller cannot tell them apart.
      return bearerToken(req).empty() ? errorAnswer(401, messages::Unauthorized)
                                      : errorAnswer(404, messages::MatchNotFound);
    }
    Answer a;
    // From here on the match is known to be live and `role` to be the caller's; nothing suspends
    // before the store is used, so that still holds in the calls below.
    if (suffix == paths::StatusSuffix) {
      core::Result<std::string> body = core::json::encode(matches.Status(code, faults));
      if (!body) return internal(body.error());
      a = jsonAnswer(200, std::move(*body));
    } else if (suffix == paths::ScoresSuffix) {
      session::scoresBody body;
      if (!core::json::strictJSON(req.body(), body)) return errorAnswer(400, messages::BadRequest);
      a = acknowledged(matches.Scores(code, *role, std::move(body.Scores), faults));
    } else if (suffix == paths::TargetSuffix) {
      // Checked before the body, so a CLIENT gets 403 even for a body that would not parse.
      if (*role != session::RoleHost) return errorAnswer(403, messages::HostOnly);
      session::targetBody body;
      if (!core::json::strictJSON(req.body(), body)) return errorAnswer(400, messages::BadRequest);
      a = acknowledged(matches.Target(code, body.RelayID, body.SessionCode, faults));
    } else {
      // "/end" is the only suffix left of those passed to codePath(). A suffix added there without
      // a branch of its own would end the match here.
      matches.End(code);
      a = acknowledged(true);
    }
    a.note = std::string(code);
    return a;
  }

  Answer joinMatch(const Request& req, std::string_view code, const asio::ip::address& remote) {
    const std::int64_t now = core::NowMs();
    if (!limiter.Allow(remote.to_string(), now)) return tooMany();
    session::matchRequest body;
    if (!core::json::strictJSON(req.body(), body)) return errorAnswer(400, messages::BadRequest);
    core::Result<MatchJoin> j = matches.Join(code, body.FleetHash, now);
    if (!j) return internal(j.error());
    Answer a;
    switch (j->Outcome) {
      case MatchJoinOutcome::Granted: a = credentialsAnswer(j->Credentials); break;
      case MatchJoinOutcome::NotFound: a = errorAnswer(404, messages::MatchNotFound); break;
      case MatchJoinOutcome::AlreadyJoined: a = errorAnswer(409, messages::MatchJoined); break;
      case MatchJoinOutcome::FleetMismatch: a = errorAnswer(409, messages::FleetMismatch); break;
    }
    a.note = std::string(code);
    return a;
  }

  // Used at construction and again by "/test/reset", so a reset returns to the configured health
  // delay rather than to zero.
  MatchFaults initialFaults() const {
    MatchFaults f;
    f.HealthDelayMs = cfg.healthDelayMs;
    return f;
  }

  Answer testControl(const Request& req, std::string_view path, std::string_view target) {
    const std::int64_t now = core::NowMs();
    if (path == paths::TestNext) {
      if (req.method() != http::verb::post) return methodNotAllowed("POST");
      core::Result<CannedAnswer> c = ParseCannedAnswer(req.body());
      if (!c) return errorAnswer(400, c.error().message());
      canned.Push(std::move(*c));
      return okAnswer();
    }
    if (path == paths::TestReset) {
      if (req.method() != http::verb::post) return methodNotAllowed("POST");
      // Clears what was armed for coming requests and links. Stored sessions, matches and the list
      // of ended codes stay.
      canned.Clear();
      hub.Disarm();
      faults = initialFaults();
      return okAnswer();
    }
    if (path == paths::TestMatch) {
      if (req.method() != http::verb::post) return methodNotAllowed("POST");
      // Parsed on a copy of the current faults, so a refused body leaves them as they were, even
      // if some of its members were valid.
      core::Result<MatchFaults> f = ParseMatchFaults(req.body(), faults);
      if (!f) return errorAnswer(400, f.error().message());
      faults = std::move(*f);
      return okAnswer();
    }
    if (path == paths::TestMatches) {
      if (req.method() != http::verb::get) return methodNotAllowed("GET");
      const std::vector<MatchInfo> list = matches.List();
      return jsonAnswer(200, objectText([&](core::json::Writer& w) {
                          w.key("matches");
                          core::json::encodeValue(w, list);
                        }));
    }
    if (path == paths::TestSessionEnds) {
      if (req.method() != http::verb::get) return methodNotAllowed("GET");
      const std::vector<std::string> codes(sessionEnds.begin(), sessionEnds.end());
      return jsonAnswer(200, objectText([&](core::json::Writer& w) {
                          w.key("codes");
                          core::json::encodeValue(w, codes);
                        }));
    }
    if (path == paths::TestExpire) {
      if (req.method() != http::verb::post) return methodNotAllowed("POST");
      const std::string_view code = queryValue(target, "code");
      // The session is expired in the store before its links are told, and the sweep follows last,
      // so the hub still deals with a session the store has not yet pruned. The sweep also drops
      // whatever else has expired by now.
      if (!store.Expire(code, now)) return errorAnswer(404, messages::SessionNotFound);
      hub.EndSession(code, ExpiredReason);
      sweep(now);
      Answer a = okAnswer();
      a.note = std::string(code);
      return a;
    }
    if (path == paths::TestSessions) {
      if (req.method() != http::verb::get) return methodNotAllowed("GET");
      const std::vector<SessionInfo> list = store.List(now);
      return jsonAnswer(200, objectText([&](core::json::Writer& w) {
                          w.key("sessions");
                          core::json::encodeValue(w, list);
                        }));
    }
    if (path.starts_with("/test/ws/")) return linkControl(req, path, target);
    return errorAnswer(404, messages::NotFound);
  }

  // The websocket side's controls.
  Answer linkControl(const Request& req, std::string_view path, std::string_view target) {
    if (path == paths::TestWsLog) {
      if (req.method() != http::verb::get) return methodNotAllowed("GET");
      const std::string_view role = queryValue(target, "role");
      if (role != session::RoleHost && role != session::RoleClient) {
        return errorAnswer(400, messages::BadRole);
      }
      std::optional<std::string> log = hub.Log(queryValue(target, "code"), role);
      if (!log) return errorAnswer(404, messages::SessionNotFound);
      // The hub's text becomes the body as it is, without another round of encoding.
      return jsonAnswer(200, std::move(*log));
    }
    // Unknown paths are sorted out before the method check, so they get 404 whatever the method.
    // It also leaves the expiry control as the only case at the end of this function.
    const bool known = path == paths::TestWsNext || path == paths::TestWsSend ||
                       path == paths::TestWsClose || path == paths::TestWsDrop ||
                       path == paths::TestWsFilter || path == paths::TestWsExpiry;
    if (!known) return errorAnswer(404, messages::NotFound);
    if (req.method() != http::verb::post) return methodNotAllowed("POST");

    const std::string_view body = req.body();
    // Any outcome but Done becomes a 404; the caller says what was missing, a connection or a
    // session.
    auto outcome = [](ControlOutcome o, std::string_view missing) {
      return o == ControlOutcome::Done ? okAnswer() : errorAnswer(404, missing);
    };
    if (path == paths::TestWsNext) {
      core::Result<ArmedAuth> a = ParseArmedAuth(body);
      if (!a) return errorAnswer(400, a.error().message());
      hub.Arm(std::move(*a));
      return okAnswer();
    }
    if (path == paths::TestWsSend) {
      core::Result<Injection> in = ParseInjection(body);
      if (!in) return errorAnswer(400, in.error().message());
      return outcome(hub.Inject(*in), messages::NoConnection);
    }
    if (path == paths::TestWsClose) {
      core::Result<CloseRequest> c = ParseCloseRequest(body);
      if (!c) return errorAnswer(400, c.error().message());
      return outcome(hub.Close(*c), messages::NoConnection);
    }
    if (path == paths::TestWsDrop) {
      core::Result<LinkTarget> t = ParseDropRequest(body);
      if (!t) return errorAnswer(400, t.error().message());
      return outcome(hub.Drop(*t), messages::NoConnection);
    }
    if (path == paths::TestWsFilter) {
      core::Result<FilterRequest> f = ParseFilterRequest(body);
      if (!f) return errorAnswer(400, f.error().message());
      return outcome(hub.Filter(*f), messages::SessionNotFound);
    }
    core::Result<ExpiryRequest> e = ParseExpiryRequest(body);
    if (!e) return errorAnswer(400, e.error().message());
    return outcome(hub.SetExpiry(*e), messages::SessionNotFound);
  }

  // Serves creating and joining alike, so a granted join answers 201 too. Credentials that cannot
  // be encoded turn into a 500.
  Answer credentialsAnswer(const session::Credentials& c) {
    core::Result<std::string> body = core::json::encode(c);
    if (!body) return internal(body.error());
    return jsonAnswer(201, std::move(*body));
  }

  Answer tooMany() {
    Answer a = errorAnswer(429, messages::TooManyRequests);
    // The limiter is configured per minute, so a client is asked to wait 60 seconds.
    a.headers.emplace_back("Retry-After", "60");
    return a;
  }

  // Logged even when the relay is not verbose; the client gets only the general message, with the
  // cause kept in the log.
  Answer internal(const core::Error& e) {
    core::Log("dev-relay: " + e.message());
    return errorAnswer(500, messages::Internal);
  }

  // Drops expired sessions and idle rate-limit entries.
  void sweep(std::int64_t now) {
    for (const std::string& code : store.Prune(now)) log("session " + code + " expired");
    matches.Prune(now);
    limiter.Prune(now);
  }

  // The first sweep comes one interval after the start. stop() cancels the timer, and the check
  // then ends the loop without another sweep.
  asio::awaitable<void> sweepLoop() {
    for (;;) {
      sweepTimer.expires_after(SweepInterval);
      co_await sweepTimer.async_wait(useTuple);
      if (stopping) co_return;
      sweep(core::NowMs());
    }
  }

  // The flag is set before anything is closed, because the coroutines woken by the closing look at
  // it to tell a stop from an ordinary error. A second call does nothing.
  void stop() {
    if (stopping) return;
    stopping = true;
    beast::error_code ec;
    httpsAcceptor.close(ec);
    if (httpAcceptor) httpAcceptor->close(ec);
    sweepTimer.cancel();
    hub.Stop();
    // Closing and cancelling only queue the completions; the coroutines resume later on the
    // io_context. Their Tracked objects therefore do not erase from `open` while this loop walks
    // it. It also means that connections are still unwinding when stop() returns.
    for (auto& [id, o] : open) {
      o.tcp->close();
      o.timer->cancel();
    }
  }

  asio::io_context& io;
  asio::ssl::context& tls;
  // Members are initialized in the order they are declared: `cfg` has to stand before `faults`,
  // whose initial value reads it, and `store` before `hub`, which is given it.
  Config cfg;
  SessionStore store;
  MatchStore matches;
  MatchFaults faults = initialFaults();
  std::deque<std::string> sessionEnds;  // codes ended by an end request, newest last
  RateLimiter limiter;
  CannedAnswers canned;
  Hub hub;
  tcp::acceptor httpsAcceptor;
  // Empty when no HTTP port is configured; the test controls are then out of reach.
  std::optional<tcp::acceptor> httpAcceptor;
  asio::steady_timer sweepTimer;
  bool stopping = false;
  // Only counts up, so an id is not reused while another connection may still hold it.
  std::uint64_t nextConnection = 0;
  std::unordered_map<std::uint64_t, Open> open;
};

Server::Server(asio::io_context& io, asio::ssl::context& tls, Config config)
    : impl_(std::make_unique<Impl>(io, tls, config)) {}

Server::~Server() = default;

core::Status Server::Start() {
  // Both ports are opened before any loop is started, so a port that cannot be taken is reported
  // without a coroutine left running.
  if (core::Status st = impl_->listen(impl_->httpsAcceptor, impl_->cfg.httpsAddress, impl_->cfg.httpsPort); !st)
    return st;
  if (impl_->cfg.httpPort) {
    impl_->httpAcceptor.emplace(impl_->io);
    // The plain listener is bound to loopback whatever address the HTTPS one uses.
    if (core::Status st = impl_->listen(*impl_->httpAcceptor, asio::ip::address_v4::loopback(), *impl_->cfg.httpPort);
        !st)
      return st;
  }
  impl_->spawn(impl_->acceptLoop(impl_->httpsAcceptor, Listener::HTTPS));
  if (impl_->httpAcceptor) impl_->spawn(impl_->acceptLoop(*impl_->httpAcceptor, Listener::HTTP));
  impl_->spawn(impl_->sweepLoop());
  return {};
}

// Asks the socket rather than the configuration, so it gives the real port when 0 was configured.
// An acceptor that is not open yields 0, as the error is swallowed.
std::uint16_t Server::httpsPort() const {
  beast::error_code ec;
  return impl_->httpsAcceptor.local_endpoint(ec).port();
}

std::optional<std::uint16_t> Server::httpPort() const {
  if (!impl_->httpAcceptor) return std::nullopt;
  beast::error_code ec;
  return impl_->httpAcceptor->local_endpoint(ec).port();
}

void Server::Stop() { impl_->stop(); }

}  // namespace devrelay
