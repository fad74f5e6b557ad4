// Gateway answers of any content, fed to the diagnostic channel through a
// local socket pair: the channel must end every request (the answers end with
// the stream), never take more than 16 frames of at most 256 payload bytes
// each (plus the routing activation's one frame for DoIP), and return only
// values of the shapes its callers rely on.
//
// Input: one choice byte, then the bytes the gateway sends.
//   bits 0-1  protocol: HSFZ, DoIP version 2, DoIP version 3 (3 = HSFZ)
//   bits 2-3  request: ReadDID(0x5815, size), ReadDataByIdentifier(0x12, 0xF190),
//             ReadMode01Pid(PID 0x0C), ReadMode01Pid(PID 0x00)
//   bits 4-7  the ReadDID size (1 to 16)
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/scope.h"
#include "telemetry/diagnostic.h"

namespace {

namespace asio = boost::asio;
using telemetry::Bytes;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::vector<std::uint8_t> answers(data + 1, data + size);
  const int protocol = choice & 0x03;
  const std::uint8_t version = protocol == 1 ? 2 : protocol == 2 ? 3 : 0;
  const int request = (choice >> 2) & 0x03;
  const int didSize = ((choice >> 4) & 0x0F) + 1;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int gateway = fds[1];
  // The whole answer is in the channel's receive buffer before it starts, and
  // the stream ends after it: a channel that wants more sees the end.
  int big = 1 << 20;
  ::setsockopt(gateway, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::size_t sent = 0;
  while (sent < answers.size()) {
    const ssize_t n = ::send(gateway, answers.data() + sent, answers.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(gateway, SHUT_WR);

  telemetry::EcuProfile profile;
  profile.Protocol = version != 0 ? "DOIP" : "HSFZ";
  profile.Tester = version != 0 ? 0x0EF4 : 0xF4;
  profile.ECU = 0x12;

  // A second handle on the channel's end, to see what it left unread.
  const int watch = ::dup(fds[0]);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.assign(asio::ip::tcp::v4(), fds[0]);
  auto root = core::Scope::root(io.get_executor());

  std::size_t largestResponse = 0;
  std::optional<core::Result<Bytes>> result;
  bool opened = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto channel = co_await telemetry::newDiagnostic(root, std::move(socket), version, profile);
        if (!channel) co_return;
        opened = true;
        (*channel)->responseCapture = [&](std::span<const std::uint8_t> r) {
          largestResponse = std::max(largestResponse, r.size());
        };
        const telemetry::DiagnosticTarget dme{0x12, "DME", profile.Protocol, profile.Tester};
        switch (request) {
          case 0:
            result.emplace(co_await (*channel)->ReadDID(0x5815, didSize));
            break;
          case 1:
            result.emplace(co_await (*channel)->ReadDataByIdentifier(0x12, 0xF190));
            break;
          case 2:
            result.emplace(co_await (*channel)->ReadMode01Pid(dme, 0x0C));
            break;
          default:
            result.emplace(co_await (*channel)->ReadMode01Pid(dme, 0x00));
            break;
        }
        (void)co_await (*channel)->Close();
      },
      [](std::exception_ptr e) { check(!e); });
  io.run();  // returns once the request has ended: the stream's end bounds it

  // What the channel took from the stream: at most the activation's frame and
  // 16 frames, each a header and at most 256 payload bytes, and what it read
  // ahead of the last of them (never more than one such frame).
  const std::size_t frames = telemetry::MaxExchangeFrames + (version != 0 ? 1 : 0);
  int unread = 0;
  if (watch >= 0 && ::ioctl(watch, FIONREAD, &unread) == 0) {
    check(sent - static_cast<std::size_t>(unread) <=
          (frames + 1) * (enet::DoIPHeaderSize + telemetry::MaxDiagnosticPayload));
  }
  check(largestResponse <= telemetry::MaxDiagnosticPayload);
  if (opened) check(result.has_value());
  if (result && result->ok()) {
    const Bytes& v = result->value();
    switch (request) {
      case 0:
        check(v.size() == static_cast<std::size_t>(didSize));
        break;
      case 1:
        check(!v.empty() && v.size() <= static_cast<std::size_t>(telemetry::MaxDIDSize));
        break;
      case 2:
        check(v.size() == 2);
        break;
      default:
        check(v.size() == 4);
        break;
    }
  }
  if (watch >= 0) ::close(watch);
  ::close(gateway);
  return 0;
}
