// The relay link's websocket against a small scripted websocket server on
// loopback: the opening request, deadlines kept alive by pings, pongs, the
// size limit, close frames and the write lock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "core/scope.h"
#include "session/link.h"
#include "session/websocket.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using session::WebSocket;
using ErrorCode = boost::system::error_code;

// A websocket server for one connection at a time, run on its own thread;
// `script` runs on that thread with the accepted stream (already upgraded).
class ScriptedServer {
 public:
  using Script = std::function<void(websocket::stream<tcp::socket>&)>;

  // Port 0 lets the system choose a free port, so tests do not collide. The acceptor is already
  // listening when the thread starts, so a client may connect as soon as the constructor returns.
  // With upgrade false the script is not called and may be null.
  explicit ScriptedServer(Script script, bool upgrade = true)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, script = std::move(script), upgrade] {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      if (!upgrade) {
        // Reads the request completely before answering 404, then returns, which destroys the
        // socket and closes the connection.
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> req;
        beast::http::read(socket, buffer, req, ec);
        beast::http::response<beast::http::string_body> res(beast::http::status::not_found, 11);
        res.body() = "no websocket here";
        res.prepare_payload();
        beast::http::write(socket, res, ec);
        return;
      }
      websocket::stream<tcp::socket> ws(std::move(socket));
      beast::flat_buffer buffer;
      // The request is read by hand and then passed to accept(), so its headers stay available to
      // the test. It is stored before the upgrade is answered, and so is complete by the time a
      // client has an open connection.
      beast::http::read(ws.next_layer(), buffer, request_, ec);
      if (ec) return;
      ws.accept(request_, ec);
      if (ec) return;
      // The stream is local to this thread function. When the script returns it is destroyed and
      // the connection drops, so a script that needs the client to finish first must wait or keep
      // reading.
      script(ws);
    });
  }

  // The join waits for the script to end. A test whose script blocks on a promise has to fulfil it
  // before the server goes out of scope.
  ~ScriptedServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }

  // Reads the port back from the acceptor, as the system chose it, so the acceptor must still be
  // open when this is called.
  session::RelayURL url() const {
    session::RelayURL u;
    u.Scheme = "http";
    u.Host = "127.0.0.1";
    u.Port = std::to_string(acceptor_.local_endpoint().port());
    u.Loopback = true;
    return u;
  }

  // The opening request, once the script runs.
  const beast::http::request<beast::http::string_body>& request() const { return request_; }

 private:
  // Declared before the acceptor that is built on it. The server uses blocking calls throughout,
  // so this context is not run.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  beast::http::request<beast::http::string_body> request_;
  std::thread thread_;
};

// The client side: an io_context on its own thread and a strand for the connection.
class Client {
 public:
  // The work guard keeps run() from returning while nothing is queued yet. thread_ is the last
  // member, so the strand and the scope exist before the thread starts.
  Client() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  // stop() abandons whatever is still pending instead of waiting for it, and the join makes sure
  // no handler runs while the members are being destroyed.
  ~Client() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <class T>
  T run(asio::awaitable<T> op, std::chrono::seconds limit = 10s) {
    // Results have no empty state, so the future carries an optional one.
    auto boxed = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      // The lambda captures nothing and takes the operation by value, so the coroutine's own frame
      // holds all it needs after run() has moved on to waiting.
      co_return co_await std::move(inner);
    };
    // The operation runs on the strand in the client's thread while the calling thread blocks on
    // the future. Calling run() from the client's own thread would therefore wait for itself.
    auto f = asio::co_spawn(strand_, boxed(std::move(op)), asio::use_future);
    // An operation that overruns the limit ends the whole test program, not just the current test,
    // so a limit has to be longer than any deadline the test expects to see expire.
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish";
      std::abort();
    }
    return std::move(*f.get());
  }

  // Records a test failure and returns null when the opening fails, so callers check the pointer
  // before using it. Tests that expect a refusal call WebSocket::open directly instead.
  std::shared_ptr<WebSocket> open(const session::RelayURL& url, session::WebSocketSettings settings = {}) {
    auto conn = run(WebSocket::open(scope_, strand_, url, nullptr, settings));
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return nullptr;
    }
    return *conn;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::any_io_executor> strand_{asio::make_strand(asio::any_io_executor(io_.get_executor()))};
  std::shared_ptr<core::Scope> scope_ = core::Scope::root(strand_);
  std::thread thread_;
};

// Compares the complete set of header names, so an additional header such as User-Agent fails the
// test just as a missing one does.
TEST(WebSocket, OpeningRequestCarriesNothingExtra) {
  ScriptedServer server([](websocket::stream<tcp::socket>& ws) {
    ws.text(true);
    ws.write(asio::buffer(std::string(R"({"type":"LATENCY_UNAVAILABLE"})")));
  });
  Client client;
  auto conn = client.open(server.url());
  ASSERT_TRUE(conn);
  auto got = client.run(conn->read());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->binary);
  EXPECT_EQ(got->data, R"({"type":"LATENCY_UNAVAILABLE"})");

  // Reading the server's copy without a lock is sound here: it was stored before the upgrade was
  // answered, and the client has since received a message sent after that.
  const auto& req = server.request();
  EXPECT_EQ(req.target(), "/ws");
  std::set<std::string> names;
  for (const auto& field : req) names.insert(std::string(field.name_string()));
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                         "Sec-WebSocket-Version"}));
  // The Host header carries the port as well, since it is not the default one for the scheme.
  EXPECT_EQ(req[beast::http::field::host], "127.0.0.1:" + server.url().Port);
}

TEST(WebSocket, RefusedUpgradeIsAnError) {
  ScriptedServer server(nullptr, false);
  Client client;
  auto conn = client.run(WebSocket::open(client.scope_, client.strand_, server.url(), nullptr));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().message().find("handshake"), std::string::npos) << conn.error().message();
}

// A relay that refuses the opening with a long body (here 8 MB announced, 256 KiB
// sent, the rest never): the answer is read no further than its first few
// kilobytes, so the refusal is reported at once rather than when the opening's
// deadline passes, and the connection is closed.
TEST(WebSocket, RefusalWithALongBodyIsReadNoFurtherThanItsStart) {
  // Works on a bare socket instead of ScriptedServer, because the answer has to announce more than
  // it sends, which a prepared response would not do.
  asio::io_context serverIo;
  tcp::acceptor acceptor(serverIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::promise<void> closed;
  std::thread server([&] {
    boost::system::error_code ec;
    tcp::socket socket(serverIo);
    acceptor.accept(socket, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    beast::http::read(socket, buffer, req, ec);
    const std::string answer =
        "HTTP/1.1 404 Not Found\r\nContent-Length: 8000000\r\n\r\n" + std::string(256 * 1024, 'x');
    // The write may fail partway when the client closes early; the error is ignored because the
    // read below is what detects the close.
    asio::write(socket, asio::buffer(answer), ec);
    char byte;
    socket.read_some(asio::buffer(&byte, 1), ec);  // until the client closes
    closed.set_value();
  });
  session::RelayURL url;
  url.Scheme = "http";
  url.Host = "127.0.0.1";
  url.Port = std::to_string(acceptor.local_endpoint().port());
  url.Loopback = true;
  session::WebSocketSettings settings;
  // An opening that waited for the missing body would end at 20 s with a time-out. The 30 s limit
  // given to run() leaves room for that, so the test would fail on the message rather than abort
  // at the default 10 s.
  settings.handshake = 20s;
  {
    Client client;
    auto conn = client.run(WebSocket::open(client.scope_, client.strand_, url, nullptr, settings), 30s);
    EXPECT_FALSE(conn);
    if (!conn) {
      // The exact text tells a declined upgrade from a time-out, which is how the test knows that
      // the answer itself was reported.
      EXPECT_EQ(conn.error().message(),
                "relay websocket handshake failed: " + ErrorCode(websocket::error::upgrade_declined).message());
    }
    // Checked while the client still exists, so the close must come from the failed opening and
    // not from the client's destructor.
    EXPECT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
  }
  server.join();
}

TEST(WebSocket, PingsKeepTheReadAliveAndArePongedWithTheirPayload) {
  std::promise<std::vector<std::string>> pongs;
  ScriptedServer server([&](websocket::stream<tcp::socket>& ws) {
    std::vector<std::string> seen;
    // Beast calls this while the server is reading, so pongs that arrive during the ping loop are
    // recorded later, in the read loop at the end.
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) seen.emplace_back(payload);
    });
    // Six pings 100 ms apart outlast a 250 ms read deadline many times over.
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(100ms);
      ws.ping(websocket::ping_data("p" + std::to_string(i)));
    }
    ws.write(asio::buffer(std::string("done")));
    // Read until the client goes away, so its pongs are seen.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!ec) ws.read(buffer, ec);
    pongs.set_value(seen);
  });
  Client client;
  auto conn = client.open(server.url());
  ASSERT_TRUE(conn);
  // "done" arrives after about 600 ms. Without renewal the deadline would expire at 250 ms, so the
  // read succeeds only if the pings, about 100 ms apart, extend it.
  conn->setReadDeadline(250ms, 250ms);
  auto got = client.run(conn->read());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->data, "done");
  // Ends the server's read loop, which is what makes it hand over the pongs. Without this the wait
  // on the next line would not return.
  conn->closeNow();
  auto seen = pongs.get_future().get();
  // Each pong must carry its ping's payload, in the order sent, with none missing or doubled.
  EXPECT_EQ(seen, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "p5"}));
}

TEST(WebSocket, SilenceTimesOut) {
  std::promise<void> release;
  // The connection is upgraded and then left silent but open, so the read can end through its
  // deadline and not through a close.
  ScriptedServer server([&](websocket::stream<tcp::socket>&) { release.get_future().wait(); });
  Client client;
  auto conn = client.open(server.url());
  ASSERT_TRUE(conn);
  conn->setReadDeadline(200ms, 200ms);
  auto got = client.run(conn->read());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(session::WebSocketTimedOut)) << got.error().message();
  // Lets the script return; the server's destructor joins its thread and would otherwise wait for
  // good.
  release.set_value();
}

TEST(WebSocket, CloseFrameGivesCodeAndReason) {
  ScriptedServer server([](websocket::stream<tcp::socket>& ws) {
    boost::system::error_code ec;
    ws.close(websocket::close_reason(websocket::close_code::policy_error, "Role already connected"), ec);
    beast::flat_buffer buffer;
    ws.read(buffer, ec);  // until the client's answer
  });
  Client client;
  auto conn = client.open(server.url());
  ASSERT_TRUE(conn);
  auto got = client.run(conn->read());
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().is(session::WebSocketClosedByPeer)) << got.error().message();
  // 1008 is the number of the policy_error code the server sent. The read itself reports just that
  // the peer closed; the code and reason are fetched from the connection.
  EXPECT_EQ(conn->closeFrame().code, 1008);
  EXPECT_EQ(conn->closeFrame().reason, "Role already connected");
}

// A server's close frame as bytes on the wire (unmasked, reason up to 123 bytes).
std::string closeFrameBytes(std::uint16_t code, const std::string& reason) {
  // 0x88 marks a final close frame, and the next byte counts the two code bytes plus the reason.
  // For 1008 with "Authentication failed" that is 2 + 21 = 23, followed by the code with its high
  // byte first, 0x03 and 0xF0.
  std::string frame{'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                    static_cast<char>(code & 0xFF)};
  return frame + reason;
}

// However the relay's side of the connection ends after its close frame, the
// read reports that frame, at once.
TEST(WebSocket, CloseFrameCountsWhateverTheTeardown) {
  enum class After { Reset, Hold };
  for (After after : {After::Reset, After::Hold}) {
    SCOPED_TRACE(after == After::Reset ? "reset at once" : "held open without an answer");
    std::promise<void> release;
    ScriptedServer server([&](websocket::stream<tcp::socket>& ws) {
      boost::system::error_code ec;
      // Goes straight to the socket below the websocket layer, so the server sends the frame
      // without starting a closing handshake that would wait for an answer.
      asio::write(ws.next_layer(), asio::buffer(closeFrameBytes(1008, "Authentication failed")), ec);
      if (after == After::Reset) {
        // Lingering for 0 seconds makes the close send a reset instead of an orderly end, so the
        // client may meet a connection error right behind the close frame.
        ws.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
        ws.next_layer().close(ec);
        return;
      }
      release.get_future().wait();
    });
    Client client;
    // A closing handshake would wait for this server until its time limit
    // and then fail with a time-out of its own.
    auto conn = client.open(server.url());
    ASSERT_TRUE(conn);
    auto got = client.run(conn->read());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(session::WebSocketClosedByPeer)) << got.error().message();
    EXPECT_EQ(conn->closeFrame().code, 1008);
    EXPECT_EQ(conn->closeFrame().reason, "Authentication failed");
    // Releases the script in the Hold round before the server is joined. In the Reset round nobody
    // waits on it.
    release.set_value();
  }
}

// Pins the limit from both sides: 16394 bytes arrive, 16395 fail the read with the error for
// messages that are too large.
TEST(WebSocket, MessagesOverTheLimitFailTheRead) {
  ScriptedServer server([](websocket::stream<tcp::socket>& ws) {
    boost::system::error_code ec;
    ws.binary(true);
    ws.write(asio::buffer(std::string(16394, 'a')), ec);
    ws.write(asio::buffer(std::string(16395, 'b')), ec);
    beast::flat_buffer buffer;
    // Keeps the connection open until the client leaves, so that the second message is not cut
    // short by the server going away.
    ws.read(buffer, ec);
  });
  Client client;
  auto conn = client.open(server.url());
  ASSERT_TRUE(conn);
  auto first = client.run(conn->read());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->binary);
  EXPECT_EQ(first->data.size(), 16394u);
  auto second = client.run(conn->read());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), session::ErrWebSocketMessageTooLarge);
}

TEST(WebSocket, ConcurrentWritersEachArriveWhole) {
  constexpr int writers = 4, each = 50;
  std::promise<std::vector<std::string>> received;
  ScriptedServer server([&](websocket::stream<tcp::socket>& ws) {
    std::vector<std::string> messages;
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    // Expects 4 * 50 messages from the coroutines and one from the blocking call, 201 in total.
    while (messages.size() < writers * each + 1) {
      ws.read(buffer, ec);
      if (ec) break;
      messages.push_back(beast::buffers_to_string(buffer.data()));
      // A read appends to the buffer, so without this each message would be stored with the ones
      // before it in front.
      buffer.consume(buffer.size());
    }
    // Reached after an early error too, so the test gets a short list and fails on the count
    // instead of hanging.
    received.set_value(messages);
  });
  Client client;
  auto conn = client.open(server.url());
  ASSERT_TRUE(conn);

  // Writers on other threads' io_contexts, moved to the connection's strand
  // and back; one more from a plain thread.
  asio::io_context others;
  std::atomic<int> failures{0};
  for (int w = 0; w < writers; ++w) {
    // The lambda is passed uncalled, so co_spawn keeps it and its captures alive as long as the
    // coroutine runs. w is copied because the loop goes on changing it.
    asio::co_spawn(others, [&, w]() -> asio::awaitable<void> {
      for (int i = 0; i < each; ++i) {
        // Length and letter identify the writer, and the number at the end its turn: writer 2's
        // message 5 is 5000 times 'c' followed by "5".
        std::string payload(3000 + w * 1000, static_cast<char>('a' + w));
        payload += std::to_string(i);
        if (!co_await conn->write(std::move(payload), false)) ++failures;
      }
    }, asio::detached);
  }
  // The writers are queued before the threads start, so run() finds work at once and returns when
  // the last writer is done.
  std::thread more([&] { others.run(); });
  std::thread more2([&] { others.run(); });
  // Called from the test's own thread, which serves neither io_context, so blocking it does not
  // hold up the writers or the connection.
  EXPECT_TRUE(conn->writeBlocking("blocking", true));
  more.join();
  more2.join();
  EXPECT_EQ(failures, 0);

  auto messages = received.get_future().get();
  ASSERT_EQ(messages.size(), writers * each + 1u);
  std::vector<int> next(writers, 0);
  for (const auto& m : messages) {
    if (m == "blocking") continue;
    const int w = m[0] - 'a';
    ASSERT_GE(w, 0);
    ASSERT_LT(w, writers);
    const std::size_t body = 3000 + w * 1000;
    // A message mixed with parts of another writer's would break the run of equal letters or
    // change its length.
    ASSERT_EQ(m.substr(0, body), std::string(body, m[0]));
    EXPECT_EQ(m.substr(body), std::to_string(next[w]++));  // each writer's messages in its order
  }
}

TEST(WebSocket, WriteToARelayThatStopsReadingTimesOut) {
  std::promise<void> release;
  ScriptedServer server([&](websocket::stream<tcp::socket>& ws) {
    // A small receive buffer on a server that does not read lets the client's writes stall sooner.
    ws.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    release.get_future().wait();
  });
  Client client;
  session::WebSocketSettings settings;
  settings.write = 300ms;
  auto conn = client.open(server.url(), settings);
  ASSERT_TRUE(conn);
  core::Status last;
  int written = 0;
  // The first writes succeed because the system's buffers take them, and how many varies by
  // machine. The bound ends the loop after 10000 messages of 16 KiB, about 164 MB, if no write
  // ever fails.
  while (written < 10000) {
    last = conn->writeBlocking(std::string(16384, 'x'), true);
    if (!last) break;
    ++written;
  }
  ASSERT_FALSE(last) << "the relay's buffers took " << written << " messages";
  EXPECT_TRUE(last.error().is(session::WebSocketTimedOut)) << last.error().message();
  // The connection is gone for good.
  EXPECT_FALSE(conn->writeBlocking("x", false));
  release.set_value();
}

// The base doubles per attempt up to the fourth, 500 * 16 = 8000 ms, and the jitter is added as
// milliseconds: attempt 2 with jitter 7 gives 2000 + 7. Attempt 40 still gives 8000 + 255, so a
// long outage neither overflows the delay nor lets it grow.
TEST(ReconnectDelay, DoublesFourTimesThenStays) {
  const struct {
    int attempts;
    std::uint8_t jitter;
    std::chrono::milliseconds want;
  } cases[] = {
      {0, 0, 500ms}, {0, 255, 755ms}, {1, 0, 1000ms}, {2, 7, 2007ms},
      {3, 0, 4000ms}, {4, 0, 8000ms}, {5, 0, 8000ms}, {40, 255, 8255ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::reconnectDelay(500ms, c.attempts, c.jitter), c.want) << c.attempts;
  }
}

}  // namespace
