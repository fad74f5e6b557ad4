// Four streams at once, each moving 20 MB in both directions with random write
// sizes, through two managers whose io_context runs on several threads. Every
// byte is checked against the sender's pattern as it arrives, so nothing is
// stored.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/strand.h"
#include "fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace transporttest;

constexpr std::size_t StreamBytes = 20 * 1000 * 1000;
constexpr int Streams = 4;
constexpr int Threads = 4;

// Byte i of the pattern `seed`, the same however the stream is cut.
std::uint8_t patternByte(std::uint64_t seed, std::uint64_t i) {
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + (i >> 3) + 1;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<std::uint8_t>(z >> ((i & 7) * 8));
}

struct Direction {
  std::uint64_t seed = 0;
  std::atomic<std::size_t> received{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> mismatch{false};
  std::atomic<std::size_t> firstBad{0};
  std::string failure;  // written by the reader before `finished`
};

// Writes `limit` bytes of the pattern in random sizes, or until a write fails.
asio::awaitable<void> writePattern(std::shared_ptr<tcp::socket> s, std::uint64_t seed, unsigned sizes,
                                   std::size_t limit) {
  std::mt19937 gen(sizes);
  std::uniform_int_distribution<std::size_t> size(1, 64 * 1024);
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t at = 0;
  while (at < limit) {
    const std::size_t n = std::min(size(gen), limit - at);
    for (std::size_t i = 0; i < n; ++i) buf[i] = patternByte(seed, at + i);
    auto [ec, written] = co_await asio::async_write(*s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    at += written;
  }
}

// Checks every byte against the pattern until `limit` bytes or the end.
asio::awaitable<void> checkPattern(std::shared_ptr<tcp::socket> s, std::shared_ptr<Direction> d, std::size_t limit) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t at = 0;
  while (at < limit) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    for (std::size_t i = 0; i < n && !d->mismatch; ++i) {
      if (buf[i] != patternByte(d->seed, at + i)) {
        d->firstBad = at + i;
        d->mismatch = true;
      }
    }
    at += n;
    d->received = at;
    if (ec || d->mismatch) {
      if (ec) d->failure = ec.message();
      break;
    }
  }
  d->finished = true;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Two managers back to back on an io_context run by several threads.
class StreamStressTest : public ::testing::Test {
 protected:
  // One stream: the tester's and the vehicle's connection, each with its own
  // strand for its reader and writer, and the patterns of both directions.
  struct Stream {
    std::shared_ptr<tcp::socket> tester, car;
    asio::strand<asio::any_io_executor> testerStrand, carStrand;
    std::shared_ptr<Direction> up, down;
  };

  StreamStressTest() : work(asio::make_work_guard(io)), ex(io.get_executor()) {
    for (int i = 0; i < Threads; ++i) threads.emplace_back([this] { io.run(); });
    root = core::Scope::root(ex);
    link = std::make_shared<Link>(ex);
    vehicle = std::make_shared<Vehicle>(ex);
    vehicle->start();
    host = transport::Manager::Create(root->child(), transport::Role::Host, link->control(Side::Host),
                                      link->binary(Side::Host), nullptr);
    client = transport::Manager::Create(root->child(), transport::Role::Client, link->control(Side::Client),
                                        link->binary(Side::Client), vehicle->dialer());
    link->attach(Side::Host, host);
    link->attach(Side::Client, client);
    finish(host->SetVehicle(testVehicle()));
    finish(client->SetVehicle(testVehicle()));
  }

  // Runs `op` on a strand of the pool and waits for its end on this thread.
  void finish(asio::awaitable<void> op) { asio::co_spawn(asio::make_strand(ex), std::move(op), asio::use_future).get(); }

  ~StreamStressTest() override {
    finish(host->Close());
    finish(client->Close());
    EXPECT_TRUE(waitFor([&] { return !host->Busy() && !client->Busy() && accepted == opened; }, 30s))
        << "HOST busy " << host->Busy() << ", CLIENT busy " << client->Busy() << ", " << accepted << " of "
        << opened << " accepts returned";
    EXPECT_THAT(link->errors(), ::testing::IsEmpty());
    EXPECT_THAT(link->violations(), ::testing::IsEmpty());
    vehicle->stop();
    root->cancel();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Opens one stream and starts both directions, `limit` bytes each.
  Stream open(int i, std::size_t limit) {
    auto [testerSock, local] = loopbackPair(ex);
    auto run = [](std::shared_ptr<transport::Manager> m, std::shared_ptr<core::Scope> ctx, tcp::socket s,
                  std::atomic<int>& done) -> asio::awaitable<void> {
      co_await m->Accept(ctx, std::move(s));
      ++done;
    };
    core::spawn(ex, run(host, root, std::move(local), accepted), rethrow);
    ++opened;
    Stream st{std::make_shared<tcp::socket>(std::move(testerSock)), nullptr, asio::make_strand(ex),
              asio::make_strand(ex), std::make_shared<Direction>(), std::make_shared<Direction>()};
    if (!waitFor([&] { return vehicle->accepted() == static_cast<std::size_t>(i + 1); }, 10s)) return st;
    st.car = vehicle->take();
    st.up->seed = 2 * i + 1;
    st.down->seed = 2 * i + 2;
    asio::co_spawn(st.testerStrand, writePattern(st.tester, st.up->seed, 100 + i, limit), rethrow);
    asio::co_spawn(st.carStrand, checkPattern(st.car, st.up, limit), rethrow);
    asio::co_spawn(st.carStrand, writePattern(st.car, st.down->seed, 200 + i, limit), rethrow);
    asio::co_spawn(st.testerStrand, checkPattern(st.tester, st.down, limit), rethrow);
    return st;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  const asio::any_io_executor ex;
  std::vector<std::thread> threads;
  std::shared_ptr<core::Scope> root;
  std::shared_ptr<Link> link;
  std::shared_ptr<Vehicle> vehicle;
  std::shared_ptr<transport::Manager> host, client;
  std::atomic<int> accepted{0};
  int opened = 0;
};

TEST_F(StreamStressTest, FourStreamsMove20MBEachWayIntact) {
  std::vector<Stream> streams;
  for (int i = 0; i < Streams; ++i) {
    streams.push_back(open(i, StreamBytes));
    ASSERT_TRUE(streams.back().car);
  }
  const bool finished = waitFor(
      [&] {
        for (auto& s : streams) {
          if (!s.up->finished || !s.down->finished) return false;
        }
        return true;
      },
      240s);
  EXPECT_TRUE(finished);
  for (int i = 0; i < Streams; ++i) {
    for (const Direction* d : {streams[i].up.get(), streams[i].down.get()}) {
      EXPECT_FALSE(d->mismatch) << "stream " << i << ": first wrong byte at " << d->firstBad;
      EXPECT_EQ(d->received, StreamBytes) << "stream " << i << " " << (d->finished ? d->failure : "");
    }
  }
  const std::uint64_t total = std::uint64_t{StreamBytes} * Streams;
  EXPECT_TRUE(waitFor([&] { return host->Snapshot().TX == total && client->Snapshot().TX == total; }, 30s));
  const transport::Stats h = host->Snapshot(), c = client->Snapshot();
  EXPECT_EQ(h.RX, total);
  EXPECT_EQ(c.RX, total);
  EXPECT_EQ(h.Active, Streams);
  EXPECT_EQ(c.Active, Streams);
  // Credit: at no time more than one data frame per stream and direction.
  std::map<std::pair<int, std::uint32_t>, int> inFlight;
  for (const Sent& s : link->sent()) {
    auto& n = inFlight[{static_cast<int>(s.type == Data ? s.from : other(s.from)), s.id}];
    if (s.type == Data) {
      EXPECT_EQ(++n, 1) << "stream " << s.id;
    } else if (s.type == Drain) {
      --n;
    }
  }
}

// Streams whose tester or vehicle goes away while both directions are busy:
// each ends once, reported by the side that lost its connection, and both
// managers come back empty.
TEST_F(StreamStressTest, StreamsEndingMidTransferEndCleanlyAtBothEnds) {
  std::vector<Stream> streams;
  for (int i = 0; i < Streams; ++i) {
    streams.push_back(open(i, std::numeric_limits<std::size_t>::max()));
    ASSERT_TRUE(streams.back().car);
  }
  ASSERT_TRUE(waitFor(
      [&] {
        for (auto& s : streams) {
          if (s.up->received < 1'000'000 || s.down->received < 1'000'000) return false;
        }
        return true;
      },
      60s));
  // Streams 0 and 1 lose the tester, 2 and 3 the vehicle; 0 and 2 by an
  // orderly close, 1 and 3 by a reset.
  for (int i = 0; i < Streams; ++i) {
    Stream& s = streams[i];
    auto sock = i < 2 ? s.tester : s.car;
    auto strand = i < 2 ? s.testerStrand : s.carStrand;
    asio::post(strand, [sock, reset = i % 2 == 1] {
      if (reset) {
        endWithReset(*sock);
      } else {
        endWithEof(*sock);
      }
    });
  }
  ASSERT_TRUE(waitFor([&] { return !host->Busy() && !client->Busy() && accepted == Streams; }, 30s))
      << "HOST busy " << host->Busy() << ", CLIENT busy " << client->Busy();
  for (int i = 0; i < Streams; ++i) {
    const std::uint32_t id = static_cast<std::uint32_t>(i + 1);
    const Side ending = i < 2 ? Side::Host : Side::Client;
    std::vector<std::string> reasons;
    for (const Sent& m : link->sentBy(ending, transport::control::CloseStream)) {
      if (m.id == id) reasons.push_back(m.reason);
    }
    // A reset may surface on a write first, after which the read sees only the end.
    const auto resetReason =
        ::testing::AnyOf(std::string(transport::reason::TCPError), std::string(transport::reason::Eof));
    if (i % 2) {
      EXPECT_THAT(reasons, ::testing::ElementsAre(resetReason)) << "stream " << id;
    } else {
      EXPECT_THAT(reasons, ::testing::ElementsAre(std::string(transport::reason::Eof))) << "stream " << id;
    }
    for (const Sent& m : link->sentBy(other(ending), transport::control::CloseStream)) {
      EXPECT_NE(m.id, id) << "both sides reported stream " << id;
    }
    EXPECT_FALSE(streams[i].up->mismatch);
    EXPECT_FALSE(streams[i].down->mismatch);
  }
}

// OPEN_STREAMs reach the relay in the order of their numbers while accepts
// keep arriving on an io_context run by two threads: one sender task at a time
// writes them, also when a message is queued just as the last sender finds the
// queue empty. Four testers (one per slot) connect again as soon as their
// stream ends; each send takes a short random time and fails, so that the
// stream ends and its slot is free at once.
TEST(StreamOrder, OpenStreamsReachTheRelayInNumberOrderFromTwoThreads) {
  constexpr int Testers = static_cast<int>(transport::MaxStreams);
  constexpr int AcceptsPerTester = 400;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  const asio::any_io_executor ex = io.get_executor();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  std::mutex mu;
  std::vector<std::uint32_t> seen;  // OPEN_STREAM numbers in the order they were written
  std::atomic<int> writing{0}, overlaps{0};
  auto sendControl = [&](const transport::Control& c) -> asio::awaitable<core::Status> {
    if (c.Type != transport::control::OpenStream) co_return core::Status();
    if (writing.fetch_add(1) != 0) ++overlaps;
    {
      std::lock_guard lock(mu);
      seen.push_back(c.StreamID);
    }
    thread_local std::mt19937 gen(std::random_device{}());
    asio::steady_timer pause(co_await asio::this_coro::executor,
                             std::chrono::microseconds(std::uniform_int_distribution<int>(0, 50)(gen)));
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    --writing;
    co_return core::Error("relay write failed");
  };
  auto noBinary = [](std::vector<std::uint8_t>) -> asio::awaitable<core::Status> { co_return core::Status(); };
  auto root = core::Scope::root(ex);
  auto host = transport::Manager::Create(root->child(), transport::Role::Host, sendControl, noBinary, nullptr);
  auto finish = [&](asio::awaitable<void> op) { core::spawn(ex, std::move(op), asio::use_future).get(); };
  finish(host->SetVehicle(testVehicle()));

  auto tester = [](std::shared_ptr<transport::Manager> m, std::shared_ptr<core::Scope> ctx,
                   int accepts) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < accepts; ++i) {
      auto [near, far] = loopbackPair(executor);
      co_await m->Accept(ctx, std::move(far));
    }
  };
  std::vector<std::future<void>> testers;
  for (int i = 0; i < Testers; ++i) {
    testers.push_back(core::spawn(ex, tester(host, root, AcceptsPerTester), asio::use_future));
  }
  for (auto& t : testers) {
    ASSERT_EQ(t.wait_for(60s), std::future_status::ready);
    t.get();
  }

  finish(host->Close());
  root->cancel();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();

  EXPECT_EQ(overlaps, 0) << "two OPEN_STREAM writes at once";
  ASSERT_GE(seen.size(), static_cast<std::size_t>(AcceptsPerTester));
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_LT(seen[i - 1], seen[i]) << "OPEN_STREAM " << seen[i] << " written after " << seen[i - 1];
  }
}

}  // namespace
