// Fixtures for stream manager tests on one io_context run by the test thread:
// socket helpers that collect and send bytes, and the vehicle identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <random>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "enet/identity.h"
#include "support/io.h"
#include "transport/manager.h"

#include "link.h"

namespace transporttest {

inline enet::Identity testVehicle() {
  return enet::Identity{"WBA00000000000001", "00:1A:2B:3C:4D:5E", "169.254.10.20", "en7",
                        "169.254.10.1",      "HSFZ",              std::nullopt,    ""};
}

inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

inline void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// Everything a socket receives until it ends.
struct Sink {
  std::string bytes;
  bool ended = false;
  boost::system::error_code ec;  // eof for an orderly end
};

inline asio::awaitable<void> collectInto(std::shared_ptr<tcp::socket> s, std::shared_ptr<Sink> sink) {
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    sink->bytes.append(buf, n);
    if (ec) {
      sink->ec = ec;
      sink->ended = true;
      co_return;
    }
  }
}

inline std::shared_ptr<Sink> collect(std::shared_ptr<tcp::socket> s) {
  auto sink = std::make_shared<Sink>();
  asio::co_spawn(s->get_executor(), collectInto(s, sink), rethrow);
  return sink;
}

inline asio::awaitable<void> writeBytes(std::shared_ptr<tcp::socket> s, std::string bytes) {
  (void)co_await asio::async_write(*s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

inline void send(std::shared_ptr<tcp::socket> s, std::string bytes) {
  asio::co_spawn(s->get_executor(), writeBytes(s, std::move(bytes)), rethrow);
}

// Ends a connection with an orderly close of the sending side, or with a reset.
inline void endWithEof(tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}
inline void endWithReset(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

// One io_context, a scope for each manager, the link and the vehicle.
class Rig {
 public:
  Rig() : root(core::Scope::root(io.get_executor())) {
    link = std::make_shared<Link>(io.get_executor());
    vehicle = std::make_shared<Vehicle>(io.get_executor());
    vehicle->start();
  }
  ~Rig() {
    for (auto* m : {&host, &client}) {
      if (*m) (void)await((*m)->Close());
    }
    vehicle->stop();
    root->cancel();
    io.poll();
  }

  std::shared_ptr<transport::Manager> makeHost(transport::ManagerTimings t = {}) {
    hostCtx = root->child();
    host = transport::Manager::Create(hostCtx, transport::Role::Host, link->control(Side::Host),
                                      link->binary(Side::Host), nullptr, t);
    link->attach(Side::Host, host);
    (void)await(host->SetVehicle(testVehicle()));
    return host;
  }
  std::shared_ptr<transport::Manager> makeClient(transport::ManagerTimings t = {},
                                                 transport::DialFn dial = nullptr) {
    clientCtx = root->child();
    client = transport::Manager::Create(clientCtx, transport::Role::Client, link->control(Side::Client),
                                        link->binary(Side::Client), dial ? dial : vehicle->dialer(), t);
    link->attach(Side::Client, client);
    (void)await(client->SetVehicle(testVehicle()));
    return client;
  }

  // A local connection handed to the HOST's Accept; `returned` is set when Accept returns.
  struct Local {
    std::shared_ptr<tcp::socket> tester;
    std::shared_ptr<core::Scope> acceptCtx;
    std::shared_ptr<bool> returned;
  };
  Local accept() {
    auto [tester, local] = loopbackPair(io.get_executor());
    Local l{std::make_shared<tcp::socket>(std::move(tester)), core::Scope::root(io.get_executor()),
            std::make_shared<bool>(false)};
    auto run = [](std::shared_ptr<transport::Manager> m, std::shared_ptr<core::Scope> ctx, tcp::socket s,
                  std::shared_ptr<bool> returned) -> asio::awaitable<void> {
      co_await m->Accept(ctx, std::move(s));
      *returned = true;
    };
    asio::co_spawn(io, run(host, l.acceptCtx, std::move(local), l.returned), rethrow);
    return l;
  }

  // A stream opened end to end: the tester's connection, the vehicle's, its number.
  struct Open : Local {
    std::shared_ptr<tcp::socket> vehicle;
    std::uint32_t id = 0;
  };
  // Needs both managers; returns with id 0 when the stream did not open.
  Open open() {
    const auto active = host->Snapshot().Active;
    const std::size_t before = vehicle->accepted();
    Open o;
    static_cast<Local&>(o) = accept();
    if (!until([&] { return vehicle->accepted() > before && host->Snapshot().Active > active; })) return o;
    o.vehicle = vehicle->take();
    o.id = host->High();
    return o;
  }

  // Runs `op` (SetVehicle, Reset, Close) on the io_context to its end; false
  // when it did not end within `limit`.
  bool await(asio::awaitable<void> op, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto finished = std::make_shared<bool>(false);
    asio::co_spawn(io, std::move(op), [finished](std::exception_ptr e) {
      rethrow(e);
      *finished = true;
    });
    return until([&] { return *finished; }, limit);
  }

  bool until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return testsupport::runUntil(io, cond, limit);
  }

  // Lets `d` pass on the io_context (for durations that are measured, not waited for).
  void pass(std::chrono::milliseconds d) {
    asio::steady_timer t(io, d);
    bool fired = false;
    t.async_wait([&](boost::system::error_code) { fired = true; });
    until([&] { return fired; }, d + std::chrono::seconds(10));
  }

  asio::io_context io;
  std::shared_ptr<core::Scope> root;
  std::shared_ptr<core::Scope> hostCtx, clientCtx;
  std::shared_ptr<Link> link;
  std::shared_ptr<Vehicle> vehicle;
  std::shared_ptr<transport::Manager> host, client;
};

}  // namespace transporttest
