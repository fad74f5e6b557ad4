// The link emulator (tools/linkemu) on a lab link: linkemu runs in the agent
// namespace on en7 and holds the leaving direction at the far end, gw7, as
// `lab.sh emulate` runs it; a TCP echo server and UDP receivers sit in the
// gateway namespace behind it. Every bound on a time comes from the profile's own
// figures (read from linkemu's answers) and from bare figures measured in the
// same run under `lan`, where packets take the same path through linkemu
// without being held.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/lab.h"
#include "support/linkemu.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using testsupport::Child;
using testsupport::Lab;
using testsupport::LabLink;
using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

const LabLink Link{"en7", {"10.77.0.1/24"}, "gw7", {"10.77.0.2/24"}};
constexpr const char* AgentAddress = "10.77.0.1";
constexpr const char* GatewayAddress = "10.77.0.2";
constexpr std::uint16_t EchoPort = 7000;
constexpr std::uint16_t UdpPort = 7001;
constexpr const char* Table = "linkemu0";  // linkemu's table for its default queue 0
constexpr auto Patience = 10s;             // for answers that come at once when all is well

const std::string& nftProgram() {
  static const std::string program = [] {
    for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
      if (::access(p, X_OK) == 0) return std::string(p);
    }
    return std::string();
  }();
  return program;
}

sockaddr_in address(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

void setReceiveTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::int64_t number(const bj::object& o, const char* name) {
  const bj::value* v = o.if_contains(name);
  return v && v->is_int64() ? v->as_int64() : v && v->is_uint64() ? static_cast<std::int64_t>(v->as_uint64()) : -1;
}

bool isEvent(const bj::object& ev, std::string_view name) {
  const bj::value* v = ev.if_contains("event");
  return v && v->is_string() && v->as_string() == name;
}

// Exactly n bytes, or fewer at the time-out or the end.
std::size_t readFully(int fd, char* into, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, into + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

bool writeFully(int fd, const char* from, std::size_t n) {
  std::size_t sent = 0;
  while (sent < n) {
    const ssize_t r = ::send(fd, from + sent, n - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<std::size_t>(r);
  }
  return true;
}

// A datagram of the one-way probes: its sequence number and when it was sent
// (the lab's namespaces share the monotonic clock).
struct Probe {
  std::uint32_t sequence;
  std::int64_t sentNs;
};

struct Arrival {
  std::uint32_t sequence;
  Nanos oneWay;
};

class LinkEmu : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testsupport::labUnavailable()) GTEST_SKIP() << *reason;
    lab_ = std::make_unique<Lab>(testsupport::LabPaths{NA_SOURCE_DIR "/tools/lab/lab.sh", NA_BINARY_DIR "/enet-sim"},
                                 std::vector<LabLink>{Link});
    ASSERT_TRUE(lab_->up()) << lab_->error();
    lab_->inGateway([&] {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      const sockaddr_in at = address(GatewayAddress, EchoPort);
      if (::bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 4) != 0) {
        ADD_FAILURE() << "echo listener: " << std::strerror(errno);
      }
    });
    echo_ = std::thread([this] { serveEcho(); });
  }

  void TearDown() override {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(echoMu_);
      stopping_ = true;
      if (serving_ >= 0) ::shutdown(serving_, SHUT_RDWR);
    }
    if (echo_.joinable()) echo_.join();
    if (listener_ >= 0) ::close(listener_);
    for (int fd : sockets_) ::close(fd);
  }

  // Echoes each connection in turn until the listener is shut down.
  void serveEcho() {
    for (;;) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        std::lock_guard lock(echoMu_);
        if (stopping_) {
          ::close(c);
          return;
        }
        serving_ = c;
      }
      int on = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0 || !writeFully(c, buffer, static_cast<std::size_t>(n))) break;
      }
      std::lock_guard lock(echoMu_);
      serving_ = -1;
      ::close(c);
    }
  }

  // linkemu on en7 with `args`, once its rule is in place.
  std::unique_ptr<Child> startEmulator(const std::vector<std::string>& args = {}) {
    std::string error;
    auto emu = testsupport::startLinkEmu(*lab_, Link, args, error);
    if (!emu) ADD_FAILURE() << error;
    return emu;
  }

  // Sends a command and returns the settings linkemu applied.
  bj::object command(Child& emu, const std::string& line) {
    std::string error;
    auto settings = testsupport::linkEmuCommand(emu, line, error, Patience);
    if (!settings) ADD_FAILURE() << error;
    return settings ? *settings : bj::object{};
  }

  bj::object stats(Child& emu) {
    EXPECT_TRUE(emu.writeLine("stats"));
    auto answer = emu.waitForEvent([](const bj::object& ev) { return isEvent(ev, "stats"); }, Patience);
    EXPECT_TRUE(answer) << "no stats";
    return answer ? *answer : bj::object{};
  }

  int socketIn(bool agentSide, int type) {
    int fd = -1;
    auto make = [&] { fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0); };
    agentSide ? lab_->inAgent(make) : lab_->inGateway(make);
    if (fd >= 0) sockets_.push_back(fd);
    return fd;
  }

  // A TCP connection from the agent namespace to the echo server.
  int connectEcho() {
    const int fd = socketIn(true, SOCK_STREAM);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setReceiveTimeout(fd, 10s);
    const sockaddr_in to = address(GatewayAddress, EchoPort);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    return fd;
  }

  // One small message to the echo server and back, `count` times.
  std::vector<Nanos> roundTrips(int fd, int count) {
    std::vector<Nanos> out;
    char message[16] = "round trip";
    char back[16];
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      if (!writeFully(fd, message, sizeof message) || readFully(fd, back, sizeof back) != sizeof back) {
        ADD_FAILURE() << "echo failed";
        break;
      }
      out.push_back(Clock::now() - start);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A UDP receiver on `port` in the namespace of `agentSide`.
  int udpReceiver(bool agentSide, std::uint16_t port) {
    const int fd = socketIn(agentSide, SOCK_DGRAM);
    const sockaddr_in at = address(agentSide ? AgentAddress : GatewayAddress, port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    return fd;
  }

  int udpSender(bool agentSide, std::uint16_t port) {
    const int fd = socketIn(agentSide, SOCK_DGRAM);
    const sockaddr_in to = address(agentSide ? GatewayAddress : AgentAddress, port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    return fd;
  }

  // `count` probes `gap` apart in each direction at once; what each side received, in order.
  std::pair<std::vector<Arrival>, std::vector<Arrival>> probeBothWays(int count, Nanos gap, std::uint16_t port) {
    const int toGateway = udpSender(true, port), atGateway = udpReceiver(false, port);
    const int toAgent = udpSender(false, port), atAgent = udpReceiver(true, port);
    auto send = [count, gap](int fd) {
      auto next = Clock::now();
      for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(next);  // pacing the probes, not waiting for anything
        Probe p{static_cast<std::uint32_t>(i), Clock::now().time_since_epoch().count()};
        ::send(fd, &p, sizeof p, 0);
        next += gap;
      }
    };
    auto receive = [count](int fd) {
      setReceiveTimeout(fd, 2s);
      std::vector<Arrival> got;
      Probe p{};
      while (static_cast<int>(got.size()) < count && ::recv(fd, &p, sizeof p, 0) == sizeof p) {
        got.push_back({p.sequence, Nanos(Clock::now().time_since_epoch().count() - p.sentNs)});
      }
      return got;
    };
    std::vector<Arrival> gotAtGateway, gotAtAgent;
    std::thread r1([&] { gotAtGateway = receive(atGateway); });
    std::thread r2([&] { gotAtAgent = receive(atAgent); });
    std::thread s1([&] { send(toGateway); });
    send(toAgent);
    s1.join();
    r1.join();
    r2.join();
    return {gotAtGateway, gotAtAgent};
  }

  std::string nftListTable(const std::string& ns) {
    return testsupport::runProgram(testsupport::ipProgram(),
                                   {"netns", "exec", ns, nftProgram(), "list", "table", "inet", Table});
  }

  std::string autocorking() {
    std::string value;
    lab_->inAgent([&] { std::getline(std::ifstream("/proc/sys/net/ipv4/tcp_autocorking"), value); });
    return value;
  }

  std::unique_ptr<Lab> lab_;
  int listener_ = -1;
  std::thread echo_;
  std::mutex echoMu_;
  int serving_ = -1;  // the connection being echoed
  bool stopping_ = false;
  std::vector<int> sockets_;
};

Nanos microseconds(const bj::object& settings, const char* name) {
  return std::chrono::microseconds(number(settings, name));
}

Nanos median(const std::vector<Nanos>& sorted) { return sorted[sorted.size() / 2]; }

double ms(Nanos d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Under `far` a round trip is twice its one-way delay on top of the bare round
// trip: never less, and not more than the bare path's worst case twice over
// plus 1% of the delay for the timers that release the two held packets.
//
// And a bulk transfer is paced by TCP's window and that round trip, as on a
// real link: a packet waiting in the emulator must not count against its
// sender, whose small-queue limit would then let only a few packets be on
// their way at once. The bound is what slow start needs, twice over, once the
// connection's round-trip estimate (which the small-queue limit follows) has
// settled on the link, as the round trips before it let it.
TEST_F(LinkEmu, FarAddsTwiceItsDelayAndBulkIsPacedByTheRoundTrip) {
  auto emu = startEmulator();
  ASSERT_TRUE(emu);
  const int fd = connectEcho();
  std::string sent(1 << 20, 'x'), back(sent.size(), '\0');
  auto echo = [&] {
    const auto start = Clock::now();
    std::size_t got = 0;
    std::thread reader([&] { got = readFully(fd, back.data(), back.size()); });
    EXPECT_TRUE(writeFully(fd, sent.data(), sent.size()));
    reader.join();
    EXPECT_EQ(got, sent.size());
    return Clock::now() - start;
  };
  const auto bare = roundTrips(fd, 30);
  ASSERT_EQ(bare.size(), 30u);
  const Nanos bareBulk = echo();

  const bj::object far = command(*emu, "profile far");
  const Nanos profileRoundTrip = 2 * microseconds(far, "delay_us");
  ASSERT_GT(profileRoundTrip, bare.back()) << "far must stand out from the bare path";
  const auto emulated = roundTrips(fd, 20);
  ASSERT_EQ(emulated.size(), 20u);
  EXPECT_GE(emulated.front(), profileRoundTrip) << "fastest " << ms(emulated.front()) << " ms";
  EXPECT_LE(median(emulated), profileRoundTrip + profileRoundTrip / 100 + 2 * bare.back())
      << "median " << ms(median(emulated)) << " ms; bare median " << ms(median(bare)) << " ms, worst "
      << ms(bare.back()) << " ms";

  // From an initial window of 10 segments growing by half each round trip
  // (an ACK for every other segment), k round trips carry 20 (1.5^k - 1) segments.
  const Nanos emulatedBulk = echo();
  const double segments = static_cast<double>(sent.size()) / 1448;
  const int rounds = static_cast<int>(std::ceil(std::log(segments / 20 + 1) / std::log(1.5)));
  EXPECT_LE(emulatedBulk, 2 * (rounds + 1) * profileRoundTrip + bareBulk)
      << ms(emulatedBulk) << " ms for " << sent.size() << " bytes; " << rounds << " rounds of slow start";
}

// Each direction carries the one-way delay and its jitter, and the jitter
// never lets a packet overtake an earlier one of its flow. The probes go
// closer together than the jitter's spread, so without that rule they would
// arrive out of order.
TEST_F(LinkEmu, JitterDelaysEachDirectionAndNeverReordersAFlow) {
  auto emu = startEmulator({"-seed", "7"});
  ASSERT_TRUE(emu);
  constexpr int Count = 60;
  const auto [bareOut, bareIn] = probeBothWays(Count, 1ms, UdpPort);
  ASSERT_EQ(bareOut.size(), static_cast<std::size_t>(Count));
  ASSERT_EQ(bareIn.size(), static_cast<std::size_t>(Count));
  Nanos bareWorst{0};
  for (const auto* side : {&bareOut, &bareIn}) {
    for (const Arrival& a : *side) bareWorst = std::max(bareWorst, a.oneWay);
  }

  command(*emu, "profile mobile");
  const bj::object settings = command(*emu, "loss 0");  // every probe must arrive
  const Nanos delay = microseconds(settings, "delay_us"), jitter = microseconds(settings, "jitter_us");
  ASSERT_GT(jitter, Nanos{0});
  const Nanos gap = jitter / 4;
  const auto [out, in] = probeBothWays(Count, gap, UdpPort + 1);

  for (const auto& [name, arrivals] : {std::pair{"leaving", &out}, std::pair{"arriving", &in}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(arrivals->size(), static_cast<std::size_t>(Count));
    std::vector<Nanos> delays;
    for (std::size_t i = 0; i < arrivals->size(); ++i) {
      const Arrival& a = (*arrivals)[i];
      EXPECT_EQ(a.sequence, i) << "probe " << a.sequence << " arrived in place " << i;
      delays.push_back(a.oneWay);
    }
    std::sort(delays.begin(), delays.end());
    const Nanos least = delays.front(), most = delays.back();
    EXPECT_GE(least, delay - jitter) << ms(least) << " ms";
    // A busy machine may wake the emulator late for a packet or two (a sanitizer
    // build in CI once did, by 2.4 ms), so the bound holds for 19 in 20 of them;
    // none may come a whole jitter late.
    const Nanos nineteenIn20 = delays[delays.size() * 19 / 20 - 1];
    EXPECT_LE(nineteenIn20, delay + jitter + 2 * bareWorst) << ms(nineteenIn20) << " ms";
    EXPECT_LE(most, delay + 2 * jitter) << ms(most) << " ms";
    // Uniform over twice the jitter, 60 delays all within one jitter of each other are not chance.
    EXPECT_GE(most - least, jitter) << "delays from " << ms(least) << " to " << ms(most) << " ms";
  }
}

// TCP retransmits what the lossy profiles lose; the byte stream arrives whole
// and in order both ways. The seed is fixed, so the same packets are lost in every run.
class LossyProfile : public LinkEmu, public ::testing::WithParamInterface<const char*> {};

TEST_P(LossyProfile, KeepsTheTcpStreamExact) {
  auto emu = startEmulator({"-seed", "1"});
  ASSERT_TRUE(emu);
  const int fd = connectEcho();
  command(*emu, std::string("profile ") + GetParam());

  std::string sent(192 * 1024, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  std::string back(sent.size(), '\0');
  std::size_t got = 0;
  std::thread reader([&] { got = readFully(fd, back.data(), back.size()); });
  EXPECT_TRUE(writeFully(fd, sent.data(), sent.size()));
  reader.join();
  ASSERT_EQ(got, sent.size());
  EXPECT_TRUE(back == sent) << "the echoed bytes differ from those sent";
  EXPECT_GT(number(stats(*emu), "lost"), 0) << "the profile lost nothing: the test proves nothing";
}

INSTANTIATE_TEST_SUITE_P(Profiles, LossyProfile, ::testing::Values("mobile", "hotel"),
                         [](const auto& info) { return std::string(info.param); });

// During an outage nothing crosses; a TCP connection made before it carries
// on after it, and a datagram sent during it is gone for good.
TEST_F(LinkEmu, OutageLosesEverythingUntilItEnds) {
  auto emu = startEmulator();
  ASSERT_TRUE(emu);
  const int fd = connectEcho();
  ASSERT_EQ(roundTrips(fd, 1).size(), 1u);
  const int udpOut = udpSender(true, UdpPort), udpIn = udpReceiver(false, UdpPort);
  setReceiveTimeout(udpIn, 5s);

  const auto before = Clock::now();
  constexpr auto Length = 600ms;
  command(*emu, "outage 600ms");
  ASSERT_EQ(::send(udpOut, "lost", 4, 0), 4);
  const auto during = roundTrips(fd, 1);  // the message is retransmitted until the outage ends
  ASSERT_EQ(during.size(), 1u);
  EXPECT_GE(Clock::now() - before, Length);
  ASSERT_EQ(::send(udpOut, "kept", 4, 0), 4);
  char datagram[8] = {};
  ASSERT_EQ(::recv(udpIn, datagram, sizeof datagram, 0), 4);
  EXPECT_EQ(std::string(datagram, 4), "kept");

  // The same with an outage that lasts until it is called off.
  command(*emu, "outage on");
  ASSERT_EQ(::send(udpOut, "lost", 4, 0), 4);
  const bj::object lost = stats(*emu);
  EXPECT_GE(number(lost, "lost_in_outage"), 3) << bj::serialize(lost);
  command(*emu, "outage off");
  ASSERT_EQ(::send(udpOut, "back", 4, 0), 4);
  ASSERT_EQ(::recv(udpIn, datagram, sizeof datagram, 0), 4);
  EXPECT_EQ(std::string(datagram, 4), "back");
}

// However linkemu ends, the packet it holds is delivered at once (not after
// its delay, and not dropped), its table is gone and autocorking is back.
// A datagram, not a TCP segment: a lost one would not be sent again.
struct Ending {
  const char* name;
  int signal;  // 0: end of input
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class LinkEmuExit : public LinkEmu, public ::testing::WithParamInterface<Ending> {};

TEST_P(LinkEmuExit, ReleasesHeldPacketsAndUndoesItsChanges) {
  if (nftProgram().empty()) GTEST_SKIP() << "the nft program (nftables) is needed to look at the tables";
  const std::string before = autocorking();
  ASSERT_FALSE(before.empty());
  auto emu = startEmulator();
  ASSERT_TRUE(emu);
  EXPECT_EQ(autocorking(), "0");
  for (const std::string& ns : {lab_->agentNamespace(), lab_->gatewayNamespace()}) EXPECT_EQ(nftListTable(ns), "");

  const bj::object settings = command(*emu, "delay 60s");
  const int udpOut = udpSender(true, UdpPort), udpIn = udpReceiver(false, UdpPort);
  ASSERT_EQ(::send(udpOut, "held", 4, 0), 4);
  const auto deadline = Clock::now() + Patience;
  while (number(stats(*emu), "held") < 1 && Clock::now() < deadline) {
  }
  ASSERT_LT(Clock::now(), deadline) << "the datagram never reached linkemu";

  const auto ending = Clock::now();
  if (GetParam().signal != 0) {
    emu->signal(GetParam().signal);
  } else {
    emu->closeStdin();
  }
  const auto exit = emu->waitExit(Patience);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exitedWith(0)) << exit->describe() << ": " << emu->stderrSoFar();
  setReceiveTimeout(udpIn, std::chrono::duration_cast<std::chrono::milliseconds>(Patience));
  char datagram[8] = {};
  ASSERT_EQ(::recv(udpIn, datagram, sizeof datagram, 0), 4) << "the held datagram was not delivered";
  EXPECT_LT(Clock::now() - ending, microseconds(settings, "delay_us"));
  for (const std::string& ns : {lab_->agentNamespace(), lab_->gatewayNamespace()}) {
    EXPECT_NE(nftListTable(ns), "") << "the table is still there in " << ns;
  }
  EXPECT_EQ(autocorking(), before);
}

INSTANTIATE_TEST_SUITE_P(Endings, LinkEmuExit,
                         ::testing::Values(Ending{"SIGTERM", SIGTERM}, Ending{"SIGINT", SIGINT},
                                           Ending{"EndOfInput", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
