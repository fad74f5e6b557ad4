// Binary frames and stream control messages of any content, fed to Decode and
// to a CLIENT stream manager whose streams reach a vehicle through local
// socket pairs. Decode must agree with the frame rules; the manager must not
// crash, must keep at most 4 streams, and must never send a frame for a stream
// that is not open nor a second data frame before the drain of the first.
//
// Input: a sequence of operations, each an operation byte and its arguments:
//   0 frame bytes  (2-byte length, then that many bytes) to Binary
//   1 control      (type, stream number, key choice, reason) to Handle
//   2 built frame  (kind, stream number, payload length) to Binary
//   3 the vehicle writes (connection, byte count)
//   4 the vehicle closes (connection, reset or not)
//   5 the io_context runs what is ready
//   6 SetVehicle   (same, another, none)
//   7 the link fails its sends from now on, or works again
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/scope.h"
#include "transport/manager.h"
#include "transport/wire.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::span<const std::uint8_t> take(std::size_t k) {
    k = std::min(k, n);
    std::span<const std::uint8_t> out(p, k);
    p += k;
    n -= k;
    return out;
  }
};

enet::Identity vehicle(char last) {
  return enet::Identity{std::string("WBA0000000000000") + last, "", "169.254.10.20", "en7", "169.254.10.1",
                        "HSFZ", std::nullopt, ""};
}

// What the manager sent, checked as it goes.
struct Peer {
  std::set<std::uint32_t> open;      // STREAM_OPENED sent, no CLOSE_STREAM or STREAM_FAILED yet
  std::set<std::uint32_t> awaiting;  // a data frame sent, its drain not yet accepted
  bool failing = false;
  std::vector<int> vehicles;  // our ends of the dialled connections
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Decode on its own: what it accepts follows the frame rules.
  if (auto f = transport::Decode(std::span(data, size)); f) {
    check(size >= transport::FrameHeaderSize && size - transport::FrameHeaderSize <= transport::MaxPayload);
    check(data[0] == transport::FrameVersion && f->StreamID != 0);
    check(f->Payload.size() == size - transport::FrameHeaderSize);
    check((f->Kind == transport::FrameKind::Data) == !f->Payload.empty());
  }

  asio::io_context io;
  auto root = core::Scope::root(io.get_executor());
  auto peer = std::make_shared<Peer>();

  auto sendControl = [peer](const transport::Control& c) -> asio::awaitable<core::Status> {
    check(c.StreamID != 0);
    if (c.Type == transport::control::StreamOpened) {
      peer->open.insert(c.StreamID);
    } else {
      check(c.Type == transport::control::StreamFailed || c.Type == transport::control::CloseStream);
      check(transport::ValidCloseReason(c.Reason));
      peer->open.erase(c.StreamID);
    }
    if (peer->failing) co_return core::Error("link down");
    co_return core::Status();
  };
  auto sendBinary = [peer](std::vector<std::uint8_t> frame) -> asio::awaitable<core::Status> {
    auto f = transport::Decode(frame);
    check(f.ok());
    check(peer->open.count(f->StreamID) == 1);
    if (f->Kind == transport::FrameKind::Data) check(peer->awaiting.insert(f->StreamID).second);
    if (peer->failing) co_return core::Error("link down");
    co_return core::Status();
  };
  auto dial = [peer](std::shared_ptr<core::Scope>,
                     const enet::Identity&) -> asio::awaitable<core::Result<tcp::socket>> {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      co_return core::Error("socketpair failed");
    }
    peer->vehicles.push_back(fds[1]);
    tcp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    s.assign(tcp::v4(), fds[0], ec);
    if (ec) {
      ::close(fds[0]);
      co_return core::Error(ec.message());
    }
    co_return std::move(s);
  };

  auto m = transport::Manager::Create(root->child(), transport::Role::Client, sendControl, sendBinary, dial);
  // SetVehicle and Close end once their streams are gone: run them to their end.
  auto finish = [&io](asio::awaitable<void> op) {
    auto finished = std::make_shared<bool>(false);
    asio::co_spawn(io, std::move(op), [finished](std::exception_ptr) { *finished = true; });
    for (int i = 0; i < 1000 && !*finished; ++i) {
      io.restart();
      io.poll();
    }
    check(*finished);
  };
  finish(m->SetVehicle(vehicle('1')));
  const std::string keys[] = {transport::VehicleKey(vehicle('1')), transport::VehicleKey(vehicle('2')), ""};
  const std::string types[] = {"OPEN_STREAM", "STREAM_OPENED", "STREAM_FAILED", "CLOSE_STREAM", "PING", ""};
  const std::string reasons[] = {"EOF",        "TCP_ERROR", "OPEN_FAILED", "TIMEOUT", "VEHICLE_CHANGED",
                                 "LINK_LOST", "CAPACITY",  "PROTOCOL_ERROR", "",     "eof"};

  // poll() stops the io_context when it runs out of work; later polls need a restart.
  auto poll = [&io] {
    io.restart();
    io.poll();
  };
  auto binary = [&](std::span<const std::uint8_t> frame) {
    auto f = transport::Decode(frame);
    core::Status st = m->Binary(frame);
    if (f && st && f->Kind == transport::FrameKind::Drain) peer->awaiting.erase(f->StreamID);
  };

  Input in{data, size};
  while (!in.empty()) {
    switch (in.byte() % 8) {
      case 0: {
        const std::size_t len = (std::size_t{in.byte()} << 8) | in.byte();
        binary(in.take(len));
        break;
      }
      case 1: {
        const std::uint8_t t = in.byte(), id = in.byte(), k = in.byte(), r = in.byte();
        (void)m->Handle(transport::Control{types[t % 6], id % 10u, keys[k % 3], reasons[r % 10]});
        break;
      }
      case 2: {
        const std::uint8_t kind = in.byte(), id = in.byte();
        const std::size_t len = ((std::size_t{in.byte()} << 8) | in.byte()) % (transport::MaxPayload + 2);
        std::vector<std::uint8_t> frame(transport::FrameHeaderSize + len, 0x5A);
        transport::PutFrameHeader(frame, static_cast<transport::FrameKind>(kind % 4), id % 10u,
                                  static_cast<std::uint32_t>(len));
        binary(frame);
        break;
      }
      case 3: {
        const std::uint8_t which = in.byte(), count = in.byte();
        if (peer->vehicles.empty()) break;
        std::array<std::uint8_t, 256> bytes{};
        (void)::send(peer->vehicles[which % peer->vehicles.size()], bytes.data(), count + 1u, MSG_NOSIGNAL);
        break;
      }
      case 4: {
        const std::uint8_t which = in.byte(), how = in.byte();
        if (peer->vehicles.empty()) break;
        const int fd = peer->vehicles[which % peer->vehicles.size()];
        ::shutdown(fd, how % 2 ? SHUT_RDWR : SHUT_WR);
        break;
      }
      case 5:
        poll();
        break;
      case 6: {
        const std::uint8_t v = in.byte() % 3;
        finish(m->SetVehicle(v == 2 ? std::nullopt : std::optional<enet::Identity>(vehicle(v == 0 ? '1' : '2'))));
        break;
      }
      case 7:
        peer->failing = !peer->failing;
        break;
    }
    check(m->Snapshot().Active <= static_cast<std::int64_t>(transport::MaxStreams));
  }

  poll();
  finish(m->Close());
  check(!m->Busy());
  for (int fd : peer->vehicles) ::close(fd);
  root->cancel();
  poll();
  return 0;
}
