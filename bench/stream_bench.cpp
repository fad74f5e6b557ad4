// Diagnostic stream throughput against the frame round trip, in one run.
//
// Two stream managers (HOST and CLIENT) are joined by a relay stand-in: one
// loopback TCP connection that carries each control message (as its JSON
// text) and each binary frame as a length-prefixed message, written in order
// by one writer per side and handed to the other manager's Handle or Binary
// by one reader per side. A loopback listener plays the vehicle, loopback
// clients play the tester. The io_context runs on two threads.
//
//   BM_EchoRoundTrip  one byte from the tester to an echoing vehicle and back:
//                     the round trip of the smallest exchange through the path
//                     (200 per iteration; round_trip_us is the mean of one)
//   BM_OneStream      the tester streams to a vehicle that reads and discards
//   BM_FourStreams    four such streams at once (bytes counted over all four)
//
// With one frame of at most 16,384 bytes in flight per stream and direction, a
// stream cannot beat 16,384 bytes per round trip. The run closes with the
// one-stream throughput as a share of that bound, the four-stream speed-up,
// the CPU time per MB moved and the peak resident memory while four streams
// were busy.
//
// RELAY_DELAY_US (default 0) delays every relay message by that many
// microseconds on a timer, as a stand-in for the relay's network distance.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/channel.h"
#include "core/json.h"
#include "core/scope.h"
#include "transport/manager.h"
#include "transport/wire.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Read once, when the program's globals are initialised. Text that is not a number gives 0 through
// atoll, and the writer sets its timer only for a count above 0, so a negative value also means no
// delay.
const std::chrono::microseconds relayDelay{std::getenv("RELAY_DELAY_US") ? std::atoll(std::getenv("RELAY_DELAY_US"))
                                                                         : 0};

// Port 0 lets the system pick a free port. The blocking connect can finish before accept is called
// because the listening socket queues the connection, so one thread can make both ends. no_delay
// stops the kernel from holding back small writes, which would distort the round trip.
std::pair<tcp::socket, tcp::socket> loopbackPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

// One side of the relay stand-in.
class RelayEnd : public std::enable_shared_from_this<RelayEnd> {
 public:
  // The strand is made from the member sock_, not from the parameter, which has been moved from by
  // then. sock_ must therefore stay declared before strand_.
  explicit RelayEnd(tcp::socket sock) : sock_(std::move(sock)), strand_(asio::make_strand(sock_.get_executor())) {}

  // The object must already be owned by a shared_ptr. manager_ is set before the coroutines are
  // spawned because the reader locks it for each message. Both coroutines hold a shared_ptr to
  // this object and so keep it alive while they run.
  void start(std::weak_ptr<transport::Manager> m) {
    manager_ = std::move(m);
    asio::co_spawn(strand_, writer(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, reader(shared_from_this()), asio::detached);
  }
  void stop() {
    // Posted to the strand because reader and writer use the socket there. Closing the socket ends
    // a pending read or write with an error; closing the bell ends a writer that is waiting for
    // messages.
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->sock_.close(ignored);
      self->bell_.close();
    });
  }

  transport::SendControlFn control() {
    // The control message is encoded before push is called, so the returned awaitable keeps no
    // reference to c. The awaitable itself holds only a plain this, so the function object or
    // another owner must outlive it.
    return [self = shared_from_this()](const transport::Control& c) {
      std::string text = core::json::encode(c).value();
      return self->push(0, std::vector<std::uint8_t>(text.begin(), text.end()));
    };
  }
  transport::SendBinaryFn binary() {
    return [self = shared_from_this()](std::vector<std::uint8_t> f) { return self->push(1, std::move(f)); };
  }

 private:
  // Header byte 0 is the type, 0 for control JSON and 1 for a binary frame. Bytes 1 to 4 are the
  // body length, highest byte first: a body of 300 bytes gives 0, 0, 1, 44.
  struct Message {
    std::uint8_t header[5];
    std::vector<std::uint8_t> body;
    Clock::time_point due;
  };

  asio::awaitable<core::Status> push(std::uint8_t type, std::vector<std::uint8_t> body) {
    Message m;
    m.header[0] = type;
    const auto n = static_cast<std::uint32_t>(body.size());
    m.header[1] = n >> 24;
    m.header[2] = n >> 16;
    m.header[3] = n >> 8;
    m.header[4] = n;
    m.body = std::move(body);
    m.due = Clock::now() + relayDelay;
    {
      std::lock_guard lock(mu_);
      out_.push_back(std::move(m));
    }
    // Raised after the lock is released, so a woken writer does not meet a held mutex. The push
    // then completes at once: success means queued, not written to the socket.
    bell_.tryRaise();
    co_return core::Status();
  }

  static asio::awaitable<void> writer(std::shared_ptr<RelayEnd> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::deque<Message> batch;
    for (;;) {
      {
        std::lock_guard lock(self->mu_);
        // batch is empty here, so the swap takes the whole queue and leaves an empty one, holding
        // the lock only briefly. The queue is looked at again after each wake-up, so one wake-up
        // may cover several pushes and a needless one does no harm.
        batch.swap(self->out_);
      }
      if (batch.empty()) {
        if (!(co_await self->bell_.wait()).ok()) co_return;
        continue;
      }
      if (relayDelay.count() > 0) {
        // The wait is for the newest message, and the whole batch then goes out in one write. With
        // a delay of 100 us, messages queued at 0 and 30 us both leave at 130 us or later.
        timer.expires_at(batch.back().due);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // The buffers only point into batch, so batch must stay unchanged until the write has ended;
      // it is cleared after that.
      std::vector<asio::const_buffer> bufs;
      for (const Message& m : batch) {
        bufs.emplace_back(m.header, sizeof(m.header));
        bufs.emplace_back(asio::buffer(m.body));
      }
      auto [ec, n] = co_await asio::async_write(self->sock_, bufs, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      batch.clear();
    }
  }

  static asio::awaitable<void> reader(std::shared_ptr<RelayEnd> self) {
    // One message with its 5 header bytes must fit in this buffer, because a message is handed on
    // only once it is complete.
    std::vector<std::uint8_t> buf(1 << 20);
    std::size_t have = 0;
    for (;;) {
      auto [ec, n] = co_await self->sock_.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      have += n;
      std::size_t at = 0;
      while (have - at >= 5) {
        const std::uint32_t len = (std::uint32_t{buf[at + 1]} << 24) | (std::uint32_t{buf[at + 2]} << 16) |
                                  (std::uint32_t{buf[at + 3]} << 8) | buf[at + 4];
        // The message is still incomplete, so its bytes wait for the next read. With 12 bytes at
        // hand and a length of 10, 15 are needed; the 12 move to the front and the next read
        // appends to them.
        if (have - at < 5 + len) break;
        auto m = self->manager_.lock();
        if (!m) co_return;
        // A view into buf, valid only until the memmove below or the next read overwrites those
        // bytes.
        std::span<const std::uint8_t> body(buf.data() + at + 5, len);
        core::Status st;
        if (buf[at] == 0) {
          transport::Control c;
          st = core::json::strictJSON(std::string_view(reinterpret_cast<const char*>(body.data()), len), c);
          if (st) st = m->Handle(c);
        } else {
          st = m->Binary(body);
        }
        // A message the manager rejects ends the whole process, so no figures are printed for a
        // run that lost part of its traffic.
        if (!st) {
          std::fprintf(stderr, "relay stand-in: %s\n", st.error().message().c_str());
          std::abort();
        }
        at += 5 + len;
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
  }

  tcp::socket sock_;
  asio::strand<asio::any_io_executor> strand_;
  core::Signal bell_;
  std::mutex mu_;
  std::deque<Message> out_;
  // Weak because the send functions given to the manager own this object; a strong pointer back
  // could keep both alive for good. Once the manager is gone, the reader stops at its next
  // complete message.
  std::weak_ptr<transport::Manager> manager_;
};

// Made-up data, given to both managers alike. The dial function in Path ignores it, so the bench
// does not connect to the address in it.
enet::Identity testVehicle() {
  return enet::Identity{"WBA00000000000001", "00:1A:2B:3C:4D:5E", "169.254.10.20", "en7",
                        "169.254.10.1",      "HSFZ",              std::nullopt,    ""};
}

// The whole path, set up once for the run.
class Path {
 public:
  // The work guard keeps io.run() from returning before there is anything to do. The relay ends
  // come before the managers, which need their send functions, and are started only after the
  // managers exist. Anything pushed earlier simply waits in the queue.
  Path() : work_(asio::make_work_guard(io)), acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
    root_ = core::Scope::root(io.get_executor());
    auto [a, b] = loopbackPair(io);
    hostRelay_ = std::make_shared<RelayEnd>(std::move(a));
    clientRelay_ = std::make_shared<RelayEnd>(std::move(b));
    const std::uint16_t port = acceptor_.local_endpoint().port();
    // Plays the way to the vehicle: whatever identity is passed, it connects to acceptor_, where
    // open() picks up the other end. Only the CLIENT manager gets it; the HOST manager takes its
    // connections through Accept.
    auto dial = [port](std::shared_ptr<core::Scope>,
                       const enet::Identity&) -> asio::awaitable<core::Result<tcp::socket>> {
      tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                           asio::as_tuple(asio::use_awaitable));
      if (ec) co_return core::Error(ec.message());
      co_return std::move(s);
    };
    host = transport::Manager::Create(root_->child(), transport::Role::Host, hostRelay_->control(),
                                      hostRelay_->binary(), nullptr);
    client = transport::Manager::Create(root_->child(), transport::Role::Client, clientRelay_->control(),
                                        clientRelay_->binary(), dial);
    hostRelay_->start(host);
    clientRelay_->start(client);
    finish(host->SetVehicle(testVehicle()));
    finish(client->SetVehicle(testVehicle()));
  }

  // Runs `op` on a strand of the pool and waits for its end on this thread.
  void finish(asio::awaitable<void> op) { asio::co_spawn(asio::make_strand(io), std::move(op), asio::use_future).get(); }

  // The managers are closed first because finish needs the pool threads to run their coroutines.
  // Dropping the work guard would not end run() while operations are pending, so io is stopped as
  // well, and the threads are joined before any member is destroyed.
  ~Path() {
    finish(host->Close());
    finish(client->Close());
    hostRelay_->stop();
    clientRelay_->stop();
    root_->cancel();
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }

  // One stream: {tester, vehicle}, both on their own strand.
  struct Stream {
    // Shared so that a coroutine working on a socket keeps it alive by itself.
    std::shared_ptr<tcp::socket> tester, vehicle;
  };
  // Makes one stream from end to end: the local end goes to the HOST manager, the CLIENT manager
  // dials acceptor_, and the accepted socket is the vehicle. The accept is armed first, and calls
  // must not overlap, or a vehicle could be paired with the wrong tester. It blocks, so it must
  // not run on a pool thread.
  Stream open() {
    auto [tester, local] = loopbackPair(io);
    auto accepted = std::make_shared<std::promise<tcp::socket>>();
    auto fut = accepted->get_future();
    acceptor_.async_accept([accepted](boost::system::error_code, tcp::socket s) {
      accepted->set_value(std::move(s));
    });
    // Captures nothing on purpose. Parameters are moved into the coroutine's frame, while captures
    // would be lost with the lambda when open() returns, and the coroutine may run on after that.
    auto run = [](std::shared_ptr<transport::Manager> m, std::shared_ptr<core::Scope> ctx,
                  tcp::socket s) -> asio::awaitable<void> { co_await m->Accept(ctx, std::move(s)); };
    asio::co_spawn(io, run(host, root_, std::move(local)), asio::detached);
    Stream st{std::make_shared<tcp::socket>(std::move(tester)), std::make_shared<tcp::socket>(fut.get())};
    // Open on the HOST too before any byte goes.
    const auto active = static_cast<std::int64_t>(open_ + 1);
    while (host->Snapshot().Active < active) std::this_thread::yield();
    ++open_;
    return st;
  }
  // Shuts down the tester's side only and waits until the HOST has dropped the stream. With open_
  // at 2, it waits until at most 1 is active, so the next open() starts from a true count.
  void close(Stream& s) {
    boost::system::error_code ignored;
    s.tester->shutdown(tcp::socket::shutdown_both, ignored);
    while (host->Snapshot().Active >= static_cast<std::int64_t>(open_)) std::this_thread::yield();
    --open_;
  }

  // Declared first so that it is destroyed last, after the acceptor and the other members that use
  // it.
  asio::io_context io;
  std::shared_ptr<transport::Manager> host, client;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::shared_ptr<core::Scope> root_;
  std::shared_ptr<RelayEnd> hostRelay_, clientRelay_;
  // Has no lock: open() and close() must be called from one thread.
  std::size_t open_ = 0;
};

// Benchmark functions receive only their State, so they reach the shared path through this
// pointer, which main sets before the run.
Path* path = nullptr;

asio::awaitable<void> echo(std::shared_ptr<tcp::socket> s) {
  char b[256];
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(*s, asio::buffer(b, n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// `count` one-byte exchanges; the time of all of them.
asio::awaitable<Clock::duration> ping(std::shared_ptr<tcp::socket> s, int count) {
  char b = 'x';
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // The next byte leaves only when the last one is back, so one exchange is in flight at a time
    // and the total divided by count is a round trip. An error throws and comes out of runOn's
    // get().
    co_await asio::async_write(*s, asio::buffer(&b, 1), asio::use_awaitable);
    co_await asio::async_read(*s, asio::buffer(&b, 1), asio::use_awaitable);
  }
  co_return Clock::now() - start;
}

// Ends when the local socket has taken the last byte, not when the vehicle has it, so timing must
// rest on swallow. 16 MiB makes 64 writes of 256 KiB.
asio::awaitable<void> pour(std::shared_ptr<tcp::socket> s, std::size_t bytes) {
  std::vector<std::uint8_t> buf(256 * 1024, 0xA5);
  while (bytes > 0) {
    const std::size_t n = std::min(bytes, buf.size());
    co_await asio::async_write(*s, asio::buffer(buf.data(), n), asio::use_awaitable);
    bytes -= n;
  }
}

asio::awaitable<void> swallow(std::shared_ptr<tcp::socket> s, std::size_t bytes) {
  std::vector<std::uint8_t> buf(256 * 1024);
  while (bytes > 0) {
    std::size_t n = co_await s->async_read_some(asio::buffer(buf), asio::use_awaitable);
    // The min keeps the unsigned count from wrapping below zero if a read returns more than was
    // still expected.
    bytes -= std::min(bytes, n);
  }
}

// Blocks the caller until op ends and rethrows its exception. Call it from outside the pool, whose
// threads have to run op.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> op) {
  return asio::co_spawn(io, std::move(op), asio::use_future).get();
}

// User plus system time of the whole process, so it covers both managers, both relay ends, the
// tester and the vehicle.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resident set high-water mark, in KiB; reset() starts a new one.
long peakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The label is 6 characters long; atol skips the blanks after it and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}
long residentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}
// On Linux, writing 5 here sets VmHWM back to the current resident size. A failed write is not
// reported, and the peak then reaches back to earlier work.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

constexpr int EchoesPerIteration = 200;
// Per stream: 16,777,216 bytes, or 1,024 full payloads of 16,384. Four streams move 64 MiB in an
// iteration.
constexpr std::size_t BytesPerIteration = 16 << 20;

void BM_EchoRoundTrip(benchmark::State& state) {
  auto s = path->open();
  asio::co_spawn(s.vehicle->get_executor(), echo(s.vehicle), asio::detached);
  double total = 0;
  for (auto _ : state) {
    const double d = std::chrono::duration<double>(runOn(path->io, ping(s.tester, EchoesPerIteration))).count();
    state.SetIterationTime(d);
    total += d;
  }
  // A total of 0.06 s over 2 iterations is 400 exchanges, so 150 us each.
  state.counters["round_trip_us"] = total * 1e6 / (static_cast<double>(state.iterations()) * EchoesPerIteration);
  path->close(s);
}
BENCHMARK(BM_EchoRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// The streams are opened before the CPU and memory baselines are taken, so setting them up is not
// counted. The counters are read before the streams are closed, which keeps the closing out too.
void moveThrough(benchmark::State& state, int streams) {
  std::vector<Path::Stream> open;
  for (int i = 0; i < streams; ++i) open.push_back(path->open());
  const double cpu0 = cpuSeconds();
  const long rss0 = residentKiB();
  resetPeak();
  for (auto _ : state) {
    std::vector<std::future<void>> done;
    const auto start = Clock::now();
    for (auto& s : open) {
      asio::co_spawn(path->io, pour(s.tester, BytesPerIteration), asio::detached);
      // Only the receiving side gives a future: the clock stops when every vehicle has read its
      // full share, which means the matching pour has sent it all.
      done.push_back(asio::co_spawn(path->io, swallow(s.vehicle, BytesPerIteration), asio::use_future));
    }
    for (auto& f : done) f.get();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  // Ten iterations with four streams are 671,088,640 bytes, or about 671 MB. The cost per MB uses
  // units of 1e6 bytes, as the printed MB/s do.
  const double moved = static_cast<double>(state.iterations()) * streams * BytesPerIteration;
  // This makes the library add the bytes_per_second counter, based on the manual times, which
  // BoundReporter looks up.
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
  state.counters["cpu_ms_per_MB"] = (cpuSeconds() - cpu0) * 1000 / (moved / 1e6);
  state.counters["peak_rss_KiB"] = static_cast<double>(peakKiB());
  state.counters["rss_before_KiB"] = static_cast<double>(rss0);
  for (auto& s : open) path->close(s);
}

void BM_OneStream(benchmark::State& state) { moveThrough(state, 1); }
BENCHMARK(BM_OneStream)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_FourStreams(benchmark::State& state) { moveThrough(state, 4); }
BENCHMARK(BM_FourStreams)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// The console output, then the figures against the frame round trip.
class BoundReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Leaves out failed runs and aggregates such as means, so that only measured values are
      // stored.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.run_name.function_name;
      // Must come before the bytes_per_second check, because the echo benchmark sets no byte count
      // and leaves the loop there.
      if (name == "BM_EchoRoundTrip") rtt_ = r.counters.at("round_trip_us") / 1e6;
      auto bps = r.counters.find("bytes_per_second");
      if (bps == r.counters.end()) continue;
      if (name == "BM_OneStream") one_ = bps->second;
      if (name == "BM_FourStreams") four_ = bps->second;
      cpu_[name] = r.counters.at("cpu_ms_per_MB");
      peak_[name] = r.counters.at("peak_rss_KiB");
      before_[name] = r.counters.at("rss_before_KiB");
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Zero means not measured. If a filter left out one of the three benchmarks, there is nothing
    // to compare, and the divisions below would have no valid divisor.
    if (rtt_ <= 0 || one_ <= 0 || four_ <= 0) return;
    // With a round trip of 200 us, 16,384 bytes give a bound of about 81.9 MB/s. The printed label
    // spells out 16384, so it has to change together with MaxPayload.
    const double bound = transport::MaxPayload / rtt_;
    std::printf("\nrelay delay per message: %lld us\n", static_cast<long long>(relayDelay.count()));
    std::printf("round trip of a one-byte exchange: %.1f us\n", rtt_ * 1e6);
    std::printf("bound, 16384 B per round trip: %.1f MB/s\n", bound / 1e6);
    std::printf("one stream: %.1f MB/s = %.0f%% of the bound (target >= 85%%)\n", one_ / 1e6, 100 * one_ / bound);
    std::printf("four streams: %.1f MB/s = %.2fx one stream (target >= 3x)\n", four_ / 1e6, four_ / one_);
    for (const char* n : {"BM_OneStream", "BM_FourStreams"}) {
      std::printf("%s: CPU %.2f ms per MB moved; resident %.1f MiB before, peak %.1f MiB while busy\n", n,
                  cpu_[n], before_[n] / 1024, peak_[n] / 1024);
    }
  }

 private:
  double rtt_ = 0, one_ = 0, four_ = 0;
  std::map<std::string, double> cpu_, peak_, before_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Built after Initialize, which takes the library's own flags out of argv. It lives until main
  // returns, and path is cleared before that, so the pointer does not outlast it.
  Path p;
  path = &p;
  BoundReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  path = nullptr;
  benchmark::Shutdown();
  return 0;
}
