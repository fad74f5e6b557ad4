// The loopback bridge of the development binary and the tests: real TCP on
// 127.0.0.1, driven on one io_context on the test thread (testsupport::runUntil),
// so every wait is for a condition with a time-out.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scope.h"
#include "enet/identity.h"
#include "support/io.h"
#include "zgw/bridge.h"
#include "zgw/loopback/loopback.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::runUntil;

// What the handlers did, as the test sees it.
struct Seen {
  int started = 0;
  int running = 0;
  int sawScopeEnd = 0;  // handlers that returned because their scope ended
  std::vector<std::string> received;
};

// Echoes what arrives until the peer closes or the bridge's scope ends.
zgw::Handler echoHandler(Seen& seen) {
  return [&seen](std::shared_ptr<core::Scope> scope, tcp::socket conn) -> asio::awaitable<void> {
    ++seen.started;
    ++seen.running;
    core::ScopeExit leave([&] { --seen.running; });
    std::array<char, 256> buf;
    for (;;) {
      auto n = co_await core::within(scope, conn.async_read_some(asio::buffer(buf), asio::use_awaitable));
      if (!n) {
        if (scope->ended()) ++seen.sawScopeEnd;
        co_return;
      }
      seen.received.emplace_back(buf.data(), *n);
      auto w = co_await core::within(scope, asio::async_write(conn, asio::buffer(buf.data(), *n), asio::use_awaitable));
      if (!w) co_return;
    }
  };
}

// A client connection driven on the same io_context.
class Client {
 public:
  explicit Client(asio::io_context& io) : io_(io), socket_(io) {}

  // Connects to 127.0.0.1:port; the error code (success or e.g. refused).
  boost::system::error_code connect(std::uint16_t port) {
    std::optional<boost::system::error_code> result;
    socket_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                          [&](boost::system::error_code ec) { result = ec; });
    EXPECT_TRUE(runUntil(io_, [&] { return result.has_value(); }, 10s)) << "connect did not complete";
    return result.value_or(asio::error::timed_out);
  }

  // Makes the socket now, so a later connect needs no new descriptor.
  bool open() {
    boost::system::error_code ec;
    socket_.open(tcp::v4(), ec);
    return !ec;
  }

  // Writes `text` and reads as many bytes back.
  std::optional<std::string> roundTrip(const std::string& text) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(text), ec);
    if (ec) return std::nullopt;
    std::string back(text.size(), '\0');
    std::optional<boost::system::error_code> done;
    asio::async_read(socket_, asio::buffer(back), [&](boost::system::error_code e, std::size_t) { done = e; });
    if (!runUntil(io_, [&] { return done.has_value(); }, 10s) || *done) return std::nullopt;
    return back;
  }

  // True when the peer has closed the connection (a read gives end of file).
  bool peerClosed() {
    std::optional<boost::system::error_code> done;
    std::array<char, 16> buf;
    socket_.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t) { done = e; });
    if (!runUntil(io_, [&] { return done.has_value(); }, 10s)) return false;
    return *done == asio::error::eof || *done == asio::error::connection_reset;
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::io_context& io_;
  tcp::socket socket_;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NA_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define NA_SANITIZER_RUNTIME 1
#endif
#endif
#ifndef NA_SANITIZER_RUNTIME
#define NA_SANITIZER_RUNTIME 0
#endif

// Holds the process at its descriptor limit while it lives: the limit is
// lowered to just above the lowest free descriptor, which it then takes, so
// no new descriptor can be made. Restores both when it goes.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    last_ = ::dup(STDERR_FILENO);  // every descriptor below it is taken
    if (last_ < 0) return;
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(last_) + 1;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorsExhausted() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    if (last_ >= 0) ::close(last_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  // True when a new descriptor is refused.
  bool holds() const {
    const int probe = ::dup(STDERR_FILENO);
    if (probe >= 0) ::close(probe);
    return lowered_ && probe < 0 && errno == EMFILE;
  }

 private:
  rlimit saved_{};
  int last_ = -1;
  bool lowered_ = false;
};

class LoopbackBridgeTest : public ::testing::Test {
 protected:
  // A bridge on an ephemeral port with the echo handler.
  std::shared_ptr<zgw::LoopbackBridge> start() {
    auto made = zgw::LoopbackBridge::Listen(zgw::WithHandler(root_, echoHandler(seen_)), 0);
    EXPECT_TRUE(made.ok()) << made.error().message();
    if (!made) return nullptr;
    EXPECT_NE((*made)->Port(), 0);
    return *made;
  }

  bool eventually(const std::function<bool()>& cond) { return runUntil(io_, cond, 10s); }

  asio::io_context io_;  // first: outlives the bridges and clients below
  std::shared_ptr<core::Scope> root_ = core::Scope::root(io_.get_executor());
  Seen seen_;
};

TEST_F(LoopbackBridgeTest, AcceptedConnectionGoesToTheHandlerAndBytesFlow) {
  auto bridge = start();
  ASSERT_TRUE(bridge);
  EXPECT_FALSE(bridge->Connected());

  Client client(io_);
  ASSERT_FALSE(client.connect(bridge->Port()));
  EXPECT_EQ(client.roundTrip("ping"), std::optional<std::string>("ping"));
  EXPECT_EQ(client.roundTrip("and more"), std::optional<std::string>("and more"));
  EXPECT_EQ(seen_.started, 1);
  // The handler is still reading: the bridge is connected.
  EXPECT_TRUE(bridge->Connected());
  EXPECT_FALSE(bridge->Err());

  // The client leaves; the handler returns and the bridge is idle again.
  client.close();
  ASSERT_TRUE(eventually([&] { return !bridge->Connected(); }));
  EXPECT_EQ(seen_.running, 0);
  EXPECT_EQ(seen_.sawScopeEnd, 0);
  EXPECT_FALSE(bridge->Err());
  EXPECT_TRUE(bridge->Close().ok());
}

TEST_F(LoopbackBridgeTest, TwoConnectionsAreServedAtOnce) {
  auto bridge = start();
  ASSERT_TRUE(bridge);
  Client first(io_), second(io_);
  ASSERT_FALSE(first.connect(bridge->Port()));
  ASSERT_EQ(first.roundTrip("one"), std::optional<std::string>("one"));
  // The first handler is still running when the second connection is served.
  ASSERT_FALSE(second.connect(bridge->Port()));
  EXPECT_EQ(second.roundTrip("two"), std::optional<std::string>("two"));
  EXPECT_EQ(seen_.running, 2);
  EXPECT_EQ(first.roundTrip("one again"), std::optional<std::string>("one again"));

  // Connected while either runs.
  first.close();
  ASSERT_TRUE(eventually([&] { return seen_.running == 1; }));
  EXPECT_TRUE(bridge->Connected());
  second.close();
  ASSERT_TRUE(eventually([&] { return !bridge->Connected(); }));
  EXPECT_EQ(seen_.started, 2);
}

TEST_F(LoopbackBridgeTest, CloseStopsAcceptingAndEndsTheHandlersScope) {
  auto bridge = start();
  ASSERT_TRUE(bridge);
  const std::uint16_t port = bridge->Port();
  Client client(io_);
  ASSERT_FALSE(client.connect(port));
  ASSERT_EQ(client.roundTrip("x"), std::optional<std::string>("x"));

  ASSERT_TRUE(bridge->Close().ok());
  // The port is free at once: nothing accepts any more.
  Client late(io_);
  EXPECT_EQ(late.connect(port), asio::error::connection_refused);
  // The running handler saw the bridge's scope end and gave the connection up.
  ASSERT_TRUE(eventually([&] { return seen_.sawScopeEnd == 1 && !bridge->Connected(); }));
  EXPECT_TRUE(client.peerClosed());
  EXPECT_FALSE(bridge->Err());
  // The given scope goes on; Close again changes nothing.
  EXPECT_FALSE(root_->ended());
  EXPECT_TRUE(bridge->Close().ok());
  EXPECT_FALSE(bridge->Err());
  EXPECT_EQ(seen_.started, 1);

  // A new bridge may take the same port right away (a new vehicle's bridge).
  auto again = zgw::LoopbackBridge::Listen(zgw::WithHandler(root_, echoHandler(seen_)), port);
  ASSERT_TRUE(again.ok()) << again.error().message();
  Client next(io_);
  ASSERT_FALSE(next.connect(port));
  EXPECT_EQ(next.roundTrip("y"), std::optional<std::string>("y"));
}

TEST_F(LoopbackBridgeTest, TheGivenScopesEndStopsTheBridge) {
  auto bridge = start();
  ASSERT_TRUE(bridge);
  Client client(io_);
  ASSERT_FALSE(client.connect(bridge->Port()));
  ASSERT_EQ(client.roundTrip("x"), std::optional<std::string>("x"));

  root_->cancel();
  ASSERT_TRUE(eventually([&] { return seen_.sawScopeEnd == 1 && !bridge->Connected(); }));
  Client late(io_);
  EXPECT_EQ(late.connect(bridge->Port()), asio::error::connection_refused);
  // Ended from outside, not by itself.
  EXPECT_FALSE(bridge->Err());
}

TEST_F(LoopbackBridgeTest, AFailedAcceptStopsTheBridgeAndIsReportedUntilClose) {
  auto bridge = start();
  ASSERT_TRUE(bridge);
  Client client(io_);
  ASSERT_FALSE(client.connect(bridge->Port()));
  ASSERT_EQ(client.roundTrip("x"), std::optional<std::string>("x"));
  EXPECT_FALSE(bridge->Err());

  bridge->BreakListenerForTesting();
  ASSERT_TRUE(eventually([&] { return bridge->Err().has_value(); }));
  EXPECT_NE(bridge->Err()->message().find("accept tcp 127.0.0.1:" + std::to_string(bridge->Port())),
            std::string::npos)
      << bridge->Err()->message();
  // Stopping by itself ends the handlers' scope too, not the given one.
  ASSERT_TRUE(eventually([&] { return seen_.sawScopeEnd == 1 && !bridge->Connected(); }));
  EXPECT_FALSE(root_->ended());

  EXPECT_TRUE(bridge->Close().ok());
  EXPECT_FALSE(bridge->Err());
}

TEST_F(LoopbackBridgeTest, AnAcceptThatFailsForWantOfDescriptorsIsTriedAgain) {
#if NA_SANITIZER_RUNTIME
  // The sanitizers' runtime needs descriptors of its own while the process has
  // none left (it probes memory through a pipe), and reports the probe's
  // failure as a fault of the code it checks: this runs in the plain build.
  GTEST_SKIP() << "needs every descriptor, which the sanitizers' runtime also uses";
#endif
  auto bridge = start();
  ASSERT_TRUE(bridge);
  Client waiting(io_);
  ASSERT_TRUE(waiting.open());
  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.holds());
    // The kernel completes the connection; the bridge cannot take it yet.
    ASSERT_FALSE(waiting.connect(bridge->Port()));
    ASSERT_TRUE(eventually([&] { return bridge->AcceptRetriesForTesting() > 0; }));
    EXPECT_FALSE(bridge->Err());
    EXPECT_EQ(seen_.started, 0);
  }
  // With descriptors to spare again, the waiting connection is served, and
  // the next one too.
  EXPECT_EQ(waiting.roundTrip("waited"), std::optional<std::string>("waited"));
  Client next(io_);
  ASSERT_FALSE(next.connect(bridge->Port()));
  EXPECT_EQ(next.roundTrip("next"), std::optional<std::string>("next"));
  EXPECT_EQ(seen_.started, 2);
  EXPECT_FALSE(bridge->Err());
}

TEST_F(LoopbackBridgeTest, TheFactoryMakesALoopbackBridgeAndReportsAPortInUse) {
  auto first = start();
  ASSERT_TRUE(first);
  enet::Identity vehicle;
  vehicle.VIN = "WBA00000000000001";

  auto taken = zgw::LoopbackFactory(first->Port())(zgw::WithHandler(root_, echoHandler(seen_)), vehicle);
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().message().find("listen tcp 127.0.0.1:" + std::to_string(first->Port())), std::string::npos)
      << taken.error().message();
  EXPECT_FALSE(taken.error().is(zgw::RequiresWindows));

  auto made = zgw::LoopbackFactory(0)(zgw::WithHandler(root_, echoHandler(seen_)), vehicle);
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto loopback = std::dynamic_pointer_cast<zgw::LoopbackBridge>(*made);
  ASSERT_TRUE(loopback);
  Client client(io_);
  ASSERT_FALSE(client.connect(loopback->Port()));
  EXPECT_EQ(client.roundTrip("via factory"), std::optional<std::string>("via factory"));
  EXPECT_TRUE((*made)->Connected());
  EXPECT_TRUE((*made)->Close().ok());
}

TEST_F(LoopbackBridgeTest, NoBridgeWithoutAHandlerOrInAnEndedScope) {
  auto noHandler = zgw::LoopbackBridge::Listen(zgw::WithHandler(root_, nullptr), 0);
  EXPECT_FALSE(noHandler.ok());

  auto ended = root_->child();
  ended->cancel();
  auto late = zgw::LoopbackBridge::Listen(zgw::WithHandler(ended, echoHandler(seen_)), 0);
  EXPECT_FALSE(late.ok());
}

TEST(ProductBridge, TheProductFactoryStillRequiresWindows) {
  asio::io_context io;
  auto root = core::Scope::root(io.get_executor());
  auto made = zgw::Start(zgw::WithHandler(root, nullptr), enet::Identity{});
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.error().is(zgw::RequiresWindows));
  EXPECT_EQ(made.error().message(), zgw::ErrRequiresWindows);
}

}  // namespace
