/*
 * Runs a simulator on a background io_context thread while the test thread talks to it over a
 * blocking loopback socket. Log lines go through the callback given in Sim's constructor into
 * Events, where a mutex guards them and a condition variable wakes waitFor. Client bounds its
 * reads with poll, so a missing answer ends in a short result and not a hang. A test starts a Sim,
 * takes the bound ports from it, connects a Client and then checks bytes and events.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace enetsimtest {

Bytes hx(std::string_view t) {
  auto b = enetsim::wire::parseHex(t);
  EXPECT_TRUE(b.has_value()) << "bad hex literal " << t;
  return b.value_or(Bytes{});
}

void Events::add(std::string_view line) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(line.data(), line.size()), ec);
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  // A line that is not a JSON object is stored as an empty object, so both vectors stay the same
  // length and matchers see an event without members.
  events_.push_back(!ec && v.is_object() ? v.as_object() : boost::json::object{});
  cv_.notify_all();
}

std::optional<boost::json::object> Events::waitFor(const std::function<bool(const boost::json::object&)>& match,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Events already rejected are not tested again after a wake-up. The matcher runs with mu_
    // held, so it must not call back into this Events.
    for (; seen < events_.size(); ++seen) {
      if (match(events_[seen])) return events_[seen];
    }
    // An event added just as the time runs out makes the sizes differ, so the loop looks at it
    // before giving up.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == events_.size()) return std::nullopt;
  }
}

std::vector<boost::json::object> Events::all() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> Events::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string text(const boost::json::object& ev, std::string_view key) {
  auto it = ev.find(key);
  return it != ev.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

std::int64_t number(const boost::json::object& ev, std::string_view key) {
  auto it = ev.find(key);
  return it != ev.end() && it->value().is_int64() ? it->value().as_int64() : -1;
}

enetsim::Options loopbackOptions() {
  enetsim::Options o;
  o.bind = boost::asio::ip::make_address_v4("127.0.0.1");
  o.hsfzPort = o.doipPort = o.hsfzDiagPort = o.doipDiagPort = o.terminal15Port = 0;
  return o;
}

Sim::Sim(enetsim::Options options) : log_([this](std::string_view line) { events_.add(line); }) {
  simulator_ = std::make_unique<enetsim::Simulator>(io_, log_, std::move(options));
  failure_ = simulator_->start();
  if (!failure_) thread_ = std::thread([this] { io_.run(); });
}

Sim::~Sim() {
  // The order matters: once the loop is stopped and its thread joined, no handler can run while
  // the simulator is destroyed, and io_ and log_ still exist for its destructor.
  io_.stop();
  if (thread_.joinable()) thread_.join();
  simulator_.reset();
}

Client::Client(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "connect to 127.0.0.1:" << port << ": " << std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(const Bytes& bytes) {
  ASSERT_TRUE(connected());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here; otherwise SIGPIPE
    // would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<std::size_t>(n);
  }
}

int Client::readSome(std::uint8_t* out, std::size_t n, std::chrono::milliseconds timeout, std::size_t& got) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return -1;
  const ssize_t r = ::recv(fd_, out, n, 0);
  if (r <= 0) return 0;  // end of stream or reset
  got = static_cast<std::size_t>(r);
  return 1;
}

Bytes Client::read(std::size_t n, std::chrono::milliseconds timeout) {
  Bytes out(n);
  std::size_t have = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (connected() && have < n) {
    // The remaining time is worked out again for each piece, so the time-out bounds the whole read
    // however the bytes are split.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::size_t got = 0;
    if (readSome(out.data() + have, n - have, left, got) != 1) break;
    have += got;
  }
  out.resize(have);
  return out;
}

bool Client::endsWithin(std::chrono::milliseconds timeout) {
  std::uint8_t b;
  std::size_t got = 0;
  return connected() && readSome(&b, 1, timeout, got) == 0;
}

bool Client::quietFor(std::chrono::milliseconds timeout) {
  std::uint8_t b;
  std::size_t got = 0;
  return connected() && readSome(&b, 1, timeout, got) == -1;
}

std::uint16_t Client::localPort() const {
  sockaddr_in at{};
  socklen_t len = sizeof at;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
  return ntohs(at.sin_port);
}

}  // namespace enetsimtest
