/*
 * Plays a scripted peer on a loopback socket, so a test can talk to it from its own thread while a
 * background thread checks and answers. The constructor binds, learns its port and starts the
 * thread; run() then takes one connection, goes through the steps and waits for the far end to
 * close. Results cross between the threads through two atomics and a mutex-guarded list of
 * problems. Read that list after join(), since more may be added until then.
 */
#include "fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace telemetrytest {

namespace {

constexpr int StepTimeoutMs = 5000;  // far beyond the channel's own one-second life

bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int r;
  // A signal may interrupt poll; the wait then restarts with the full timeout. Hang-up and socket
  // errors also count as readable, which lets the following recv report them.
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

}  // namespace

Bytes hx(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  // An odd digit count fails the test but does not stop it; the loop below then leaves out the
  // lone last digit.
  EXPECT_EQ(digits.size() % 2, 0u) << text;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

telemetry::EcuProfile profileFor(std::string protocol, std::uint16_t batteryDID, int batterySize) {
  telemetry::EcuProfile p;
  p.ID = "BMW_CHANNEL_TEST";
  p.Protocol = std::move(protocol);
  p.Evidence = "channel test";
  p.Qualified = true;
  p.Tester = p.Protocol == "DOIP" ? 0x0EF4 : 0xF4;
  p.ECU = 0x12;
  p.Identity = {telemetry::Identification{0xF190, Bytes(17, 'A'), 0}};
  telemetry::Measurement battery;
  battery.DID = batteryDID;
  battery.Size = batterySize;
  battery.Scale = 0.1;
  p.Battery = battery;
  telemetry::Measurement ignition;  // another ECU's DID
  ignition.ECU = 0x40;
  ignition.DID = 0x1234;
  ignition.Size = 1;
  ignition.States = {{0, "OFF"}, {1, "ON"}};
  p.Ignition = ignition;
  return p;
}

std::string hexText(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
    out += buf;
  }
  return out;
}

FakeGateway::FakeGateway(std::vector<Step> script) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listen_, 4) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    ADD_FAILURE() << "fake gateway: " << std::strerror(errno);
    return;
  }
  // With port 0 in the bind, the system picks a free port, and getsockname has written it into
  // `at`. It is stored before the thread starts, so port() needs no lock.
  port_ = ntohs(at.sin_port);
  thread_ = std::thread([this, script = std::move(script)]() mutable { run(std::move(script)); });
}

FakeGateway::~FakeGateway() {
  join();
  if (listen_ >= 0) ::close(listen_);
}

void FakeGateway::join() {
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FakeGateway::problems() {
  std::lock_guard lock(mu_);
  return problems_;
}

void FakeGateway::problem(std::string text) {
  std::lock_guard lock(mu_);
  problems_.push_back(std::move(text));
}

void FakeGateway::run(std::vector<Step> script) {
  if (!readable(listen_, StepTimeoutMs)) {
    problem("no connection");
    return;
  }
  const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    problem(std::string("accept: ") + std::strerror(errno));
    return;
  }
  // Reads up to `n` bytes, waiting for each; stops early at the end of the stream.
  auto readUpTo = [&](std::size_t n, Bytes& got) {
    std::uint8_t buf[512];
    while (got.size() < n) {
      if (!readable(fd, StepTimeoutMs)) return false;
      // Capped at what the step still lacks, so bytes meant for the next step stay in the socket.
      const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) {
        closed_ = true;
        return false;
      }
      got.insert(got.end(), buf, buf + r);
    }
    return true;
  };

  bool open = true;
  for (std::size_t i = 0; i < script.size() && open; ++i) {
    const Step& step = script[i];
    switch (step.kind) {
      case Step::Kind::Expect: {
        Bytes got;
        // The result is ignored because a short read, from a timeout or a close, leaves `got`
        // different from the step's bytes anyway.
        readUpTo(step.bytes.size(), got);
        if (got != step.bytes) {
          problem("step " + std::to_string(i) + ": expected " + hexText(step.bytes) + ", got " + hexText(got));
          open = false;
        }
        break;
      }
      case Step::Kind::Send:
        if (::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(step.bytes.size())) {
          problem("step " + std::to_string(i) + ": send failed");
          open = false;
        }
        break;
      case Step::Kind::Reset: {
        // A linger time of zero makes close drop the connection with an RST. The descriptor is
        // gone afterwards, so this step returns without the tail check.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
        ++steps_;
        return;
      }
      case Step::Kind::Stall:
        break;  // the tail below waits for the channel to close
    }
    ++steps_;
  }
  if (open) {
    // Nothing more may arrive before the channel closes its end.
    Bytes rest;
    // No size limit: reading ends at the close, which sets closed_, or after five seconds of
    // silence, which leaves it false.
    readUpTo(SIZE_MAX, rest);
    if (!rest.empty()) problem("unexpected bytes after the script: " + hexText(rest));
    if (!closed_) problem("the channel never closed the connection");
  }
  ::close(fd);
}

}  // namespace telemetrytest
