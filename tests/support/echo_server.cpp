/*
 * Echoes TCP bytes from inside a lab namespace and offers blocking socket helpers for the client
 * end. The acceptor thread creates the listening socket itself, since a socket belongs to the
 * namespace of the thread that makes it. The constructor waits until that thread is listening or
 * has failed, so the error text is settled when it returns. Each connection then gets an echo
 * thread of its own, which the destructor wakes and joins.
 */
#include "support/echo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

namespace testsupport {

namespace {

// Turns off Nagle's algorithm, so a small message leaves at once instead of waiting for an earlier
// one to be acknowledged.
void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// `address` must be dotted IPv4 text; inet_pton resolves no host names.
sockaddr_in endpoint(const std::string& address, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  return at;
}

// Runs until the peer ends its side or an error occurs. The final shutdown lets the peer read an
// end of stream after its last echoed byte. The descriptor stays open here, as the destructor
// closes it.
void echo(int fd) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (!sendAll(fd, buf.data(), static_cast<std::size_t>(r))) return;
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

EchoServer::EchoServer(Lab& lab, Side side, const std::string& address, std::uint16_t port) {
  std::mutex mu;
  std::condition_variable cv;
  bool bound = false;
  auto serve = [this, &mu, &cv, &bound, address, port] {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in at = endpoint(address, port);
    const bool ok =
        ::bind(listen_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && ::listen(listen_, 16) == 0;
    {
      std::lock_guard lock(mu);
      // Set on failure too, or the constructor would wait forever; the error text is stored under
      // the same lock.
      bound = true;
      if (!ok) error_ = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    }
    cv.notify_all();
    if (!ok) return;
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An aborted connection concerns one client, so accepting goes on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      noDelay(fd);
      std::lock_guard lock(connMu_);
      conns_.push_back(fd);
      echoers_.emplace_back([fd] { echo(fd); });
    }
  };
  acceptor_ = side == Agent ? lab.startInAgent(serve) : lab.startInGateway(serve);
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return bound; });
}

// The order matters. Shutting the listener makes accept4 fail, and the reset joins the acceptor,
// so no connection can be added afterwards. Shutting each connection wakes its blocked recv.
// Descriptors are closed only after the joins, so no echo thread can touch a number that has been
// reused.
EchoServer::~EchoServer() {
  ::shutdown(listen_, SHUT_RDWR);
  acceptor_.reset();
  std::lock_guard lock(connMu_);
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : echoers_) t.join();
  for (int fd : conns_) ::close(fd);
  if (listen_ >= 0) ::close(listen_);
}

int connectTcp(const std::string& address, std::uint16_t port, int timeoutSeconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect, because on Linux the send time-out bounds the connect as well. Zero
  // seconds would mean no limit.
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const sockaddr_in to = endpoint(address, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    // close() may change errno, which the caller reads to learn why the connect failed.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  noDelay(fd);
  return fd;
}

bool sendAll(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // test program.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Collects partial reads: 10 bytes arriving as 4 and 6 take two rounds. On false, part of the
// buffer may already be filled.
bool readExactly(int fd, void* into, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(into);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace testsupport
