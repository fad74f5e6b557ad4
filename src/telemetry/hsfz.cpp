/*
 * Asks an HSFZ gateway for its ignition state over a short-lived TCP connection. Read checks the
 * protocol and address, dials, and hands the socket to readTerminal15, which sends the request and
 * passes the fixed-size answer to ParseTerminal15. Errors travel back as results and end up in the
 * reading's Err, beside a sample that stays unknown. The connect and the exchange have separate
 * time limits, so one read can take longer than Terminal15Timeout.
 */
#include "telemetry/hsfz.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "enet/local.h"
#include "enet/vehicle_transport.h"

namespace telemetry {

namespace asio = boost::asio;
using asio::ip::tcp;

core::Result<std::string_view> ParseTerminal15(std::span<const std::uint8_t> answer) {
  enet::HSFZHeader header;
  // The size is checked first, which is what makes reading byte 6 below valid.
  if (answer.size() != Terminal15AnswerSize || enet::DecodeHSFZHeader(answer, header) != enet::FrameStatus::Complete ||
      header.PayloadLength != 1 || header.Control != Terminal15Control) {
    return core::Error(std::string(ErrInvalidTerminal15));
  }
  // Other bits of the status byte are ignored: 0x05 masks to 0x04 and gives ON. 0x08 and 0x0C
  // match neither state and are reported as an error.
  switch (answer[6] & 0x0C) {
    case 0x00:
      return IgnitionOff;
    case 0x04:
      return IgnitionOn;
    default:
      return core::Error(std::string(ErrUnknownTerminal15));
  }
}

asio::awaitable<core::Result<std::string_view>> readTerminal15(std::shared_ptr<core::Scope> ctx, tcp::socket& socket) {
  // One deadline for the whole exchange: a second, or the caller's when earlier.
  auto limit = ctx->childWithDeadline(Terminal15Timeout);
  // Cancels the child scope on every way out, early error returns included.
  core::ScopeExit release([&] { limit->cancel(); });
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return core::Error("set no-delay: " + ec.message());

  std::span<const std::uint8_t> rest(Terminal15Request);
  // async_write_some may take only part of the request; after 4 of 6 bytes, `rest` holds the last
  // 2 and the loop goes round again.
  while (!rest.empty()) {
    if (ctx->ended()) co_return ctx->err().error();
    auto written = co_await core::within(limit, socket.async_write_some(asio::buffer(rest.data(), rest.size()),
                                                                        asio::use_awaitable));
    if (!written) co_return written.error().wrap("write terminal-15 request");
    if (*written == 0) co_return core::Error("write terminal-15 request: short write");
    rest = rest.subspan(*written);
  }

  std::array<std::uint8_t, Terminal15AnswerSize> answer{};
  // async_read completes only when the buffer is full or on an error, so an answer split over
  // several segments is still read whole.
  auto read = co_await core::within(limit, asio::async_read(socket, asio::buffer(answer), asio::use_awaitable));
  if (!read) co_return read.error().wrap("read terminal-15 response");
  // An ended caller scope takes precedence over an answer that arrived anyway.
  if (ctx->ended()) co_return ctx->err().error();
  co_return ParseTerminal15(answer);
}

asio::awaitable<Reading> HSFZProvider::Read(std::shared_ptr<core::Scope> ctx, const enet::Identity& vehicle) {
  Reading out{Unknown(), {}};
  if (vehicle.Protocol != enet::ProtocolHSFZ) {
    out.Err = core::Error(std::string(ErrNoQualifiedProvider));
    co_return out;
  }
  auto dialer = enet::LocalTCPDialer(Terminal15Timeout, vehicle);
  if (!dialer) {
    out.Err = dialer.error();
    co_return out;
  }
  boost::system::error_code ec;
  const auto gateway = asio::ip::make_address_v4(vehicle.GatewayIP, ec);
  if (ec) {
    out.Err = core::Error("dial tcp4 " + vehicle.GatewayIP + ":" + std::to_string(Terminal15Port) +
                          ": invalid address");
    co_return out;
  }
  auto socket = co_await dialer->dial(ctx, gateway, Terminal15Port);
  if (!socket) {
    out.Err = socket.error();
    co_return out;
  }
  // Set up only once the dial has succeeded; from here each return closes the socket, and a close
  // error does not change the reading.
  core::ScopeExit close([&] {
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  auto ignition = co_await readTerminal15(ctx, *socket);
  if (!ignition) {
    out.Err = ignition.error();
    co_return out;
  }
  out.Sample.Ignition = *ignition;
  co_return out;
}

}  // namespace telemetry
