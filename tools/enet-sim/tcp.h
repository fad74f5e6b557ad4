// The gateway's TCP services: HSFZ diagnostic messages on 6801, DoIP on
// 13400 (routing activation, alive checks, diagnostic messages with
// acknowledgements) and the terminal-15 status request on 6811. Each accepted
// connection is one coroutine on the simulator's io_context; every frame in
// and out, every fault applied and every connection's start and end is an
// event line (events.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "events.h"
#include "gateway.h"
#include "service.h"
#include "vehicle.h"
#include "wire.h"

namespace enetsim {

// What the TCP services share: the log, the car, the connection numbers.
struct TcpContext {
  EventLog& log;
  const Vehicle& vehicle;
  const Gateway& gateway;
  std::int64_t nextConnection = 1;
};

// The protocol names of the TCP event lines.
inline constexpr std::string_view ProtocolHSFZ = "HSFZ";
inline constexpr std::string_view ProtocolDoIP = "DOIP";
inline constexpr std::string_view ProtocolTerminal15 = "KL15";

class Connection;

class TcpService : public Service {
 public:
  TcpService(boost::asio::io_context& io, TcpContext& context, boost::asio::ip::address_v4 bindAddress,
             std::uint16_t port);
  std::optional<std::string> start() override;
  std::uint16_t port() const { return port_; }

 protected:
  // Serves one connection until it ends; sets the connection's end reason.
  virtual boost::asio::awaitable<void> serve(Connection& c) = 0;
  virtual const ConnectionFault& fault() const = 0;

  // The ECU's answers to `request`, each wrapped into a frame by `wrap`
  // (source address, UDS answer), after the alive check when configured.
  boost::asio::awaitable<void> answerFromEcu(Connection& c, const Ecu& ecu, std::uint16_t tester,
                                             std::span<const std::uint8_t> request,
                                             std::function<wire::Bytes(std::uint16_t, const wire::Bytes&)> wrap,
                                             wire::Bytes aliveCheck);
  // Reads one HSFZ frame; nullopt when the connection ended or the frame was
  // refused (too large: 0x0044, then the connection is closed).
  struct Frame {
    std::uint16_t type = 0;
    wire::Bytes payload;
  };
  boost::asio::awaitable<std::optional<Frame>> readHSFZ(Connection& c);

  TcpContext& context_;

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> run(std::shared_ptr<Connection> c);

  boost::asio::ip::address_v4 bindAddress_;
  std::uint16_t port_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

class HSFZDiagnosticService final : public TcpService {
 public:
  using TcpService::TcpService;
  std::string_view name() const override { return ProtocolHSFZ; }

 private:
  boost::asio::awaitable<void> serve(Connection& c) override;
  const ConnectionFault& fault() const override { return context_.gateway.hsfzFault; }
};

class DoIPDiagnosticService final : public TcpService {
 public:
  using TcpService::TcpService;
  std::string_view name() const override { return ProtocolDoIP; }

 private:
  boost::asio::awaitable<void> serve(Connection& c) override;
  const ConnectionFault& fault() const override { return context_.gateway.doipFault; }
};

class Terminal15Service final : public TcpService {
 public:
  using TcpService::TcpService;
  std::string_view name() const override { return ProtocolTerminal15; }

 private:
  boost::asio::awaitable<void> serve(Connection& c) override;
  const ConnectionFault& fault() const override { return context_.gateway.terminal15Fault; }
};

}  // namespace enetsim
