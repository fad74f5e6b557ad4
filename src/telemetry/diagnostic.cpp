// The diagnostic channel (see diagnostic.h): framing, the exchange of one
// request, and the channel's life from the hook and deadline to Close.
#include "telemetry/diagnostic.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "enet/bind.h"
#include "enet/doip.h"
#include "enet/local.h"
#include "enet/vehicle_transport.h"
#include "telemetry/types.h"

namespace telemetry {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Completions return the error code as a value instead of throwing, so each coroutine here can
// turn it into a Status or Result.
constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

std::uint8_t high(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t low(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
// Big-endian: 0x12, 0x34 gives 0x1234. Two bytes are read unchecked, so callers test the payload
// size first.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// `echo` is no longer than `sent` and equal to its beginning.
bool isPrefix(std::span<const std::uint8_t> echo, std::span<const std::uint8_t> sent) {
  // The size test has to come first, because std::equal with a single end iterator would run past
  // a shorter `sent`. An empty echo passes, so an acknowledgement that repeats nothing is
  // accepted.
  return echo.size() <= sent.size() && std::equal(echo.begin(), echo.end(), sent.begin());
}

}  // namespace

Diagnostic::Diagnostic(std::shared_ptr<core::Scope> ctx, tcp::socket conn, std::uint8_t version,
                       const EcuProfile& profile)
    : conn_(std::make_shared<Connection>(std::move(conn))),
      p_(profile),
      version_(version),
      doip_(profile.Protocol == enet::ProtocolDoIP),
      life_(ctx->childWithDeadline(DiagnosticLifetime)) {
  // The caller's end closes the connection at once, from whichever thread ends
  // it; the close itself runs on the connection's executor, like every other
  // use of the socket.
  stop_ = core::HookGuard(ctx, [conn = conn_] {
    // The posted handler holds its own reference to the connection, since it may run after the
    // Diagnostic has been destroyed. Raising `stopped` after the close is what releases a Close()
    // waiting for this hook.
    asio::post(conn->socket.get_executor(), [conn] {
      boost::system::error_code ignored;
      conn->socket.close(ignored);
      conn->stopped.tryRaise();
    });
  });
  // The end of the channel's life (its deadline, or the caller's end) stops
  // whatever read or write is pending. One hook for the channel's life costs
  // far less than racing every operation against the scope; an operation
  // started after the end is refused by live() below.
  expire_ = core::HookGuard(life_, [conn = conn_] {
    // Only pending operations are cancelled and the socket stays open, so closing it is still left
    // to Close(), the destructor or the hook above.
    asio::post(conn->socket.get_executor(), [conn] {
      boost::system::error_code ignored;
      conn->socket.cancel(ignored);
    });
  });
}

Diagnostic::~Diagnostic() {
  // A successful reset means the hook can no longer run, so the close falls to the destructor.
  // Otherwise the hook does it through its own reference to the connection; a destructor cannot
  // co_await that.
  if (!once_ && stop_.reset()) {
    boost::system::error_code ignored;
    conn_->socket.close(ignored);
  }
  expire_.reset();
  life_->cancel();
}

asio::awaitable<core::Status> Diagnostic::Close() {
  if (once_) co_return core::Status();
  // Set before the first suspension, so that neither a second call nor the destructor closes again
  // while this one waits.
  once_ = true;
  core::Status kept;
  if (stop_.reset()) {
    boost::system::error_code ec;
    conn_->socket.close(ec);
    // The error is built before life_ is cancelled below; after that, ioError would report the
    // channel's own end instead of the close failure.
    if (ec) kept = ioError("close", ec);
  } else {
    // The hook has run (or is running): it closes the connection; wait for it
    // so that the connection is closed exactly once before Close returns.
    (void)co_await conn_->stopped.wait();
  }
  // The hook is removed before life_ is cancelled, otherwise the cancellation would post a
  // pointless cancel on the closed socket.
  expire_.reset();
  life_->cancel();
  co_return kept;
}

core::Error Diagnostic::ioError(std::string_view what, const boost::system::error_code& ec) const {
  // The scope is asked first because a cancelled operation reports only that it was aborted, which
  // hides whether the deadline or the caller ended it. End of stream belongs to Asio's own
  // category rather than the system's, so it takes the last line, as "read: " and the message.
  if (life_->ended()) return life_->err().error();
  if (ec.category() == boost::system::system_category()) return enet::systemError(what, ec.value());
  return core::Error(std::string(what) + ": " + ec.message());
}

asio::awaitable<core::Status> Diagnostic::write(std::uint16_t type, std::span<const std::uint8_t> payload) {
  // The frame lives in the coroutine's state, which keeps the buffer valid while the write is
  // suspended.
  Bytes frame;
  if (doip_) {
    enet::AppendDoIPFrame(frame, version_, type, payload);
  } else {
    enet::AppendHSFZFrame(frame, type, payload);
  }

  // async_write repeats partial writes until the frame is out or fails.
  if (!live()) co_return life_->err().error();
  auto [ec, n] = co_await asio::async_write(conn_->socket, asio::buffer(frame), tupled);
  if (ec) co_return ioError("write", ec);
  if (n != frame.size()) co_return core::Error("short write");
  co_return core::Status();
}

asio::awaitable<core::Status> Diagnostic::fill(std::size_t n) {
  // `n` must not exceed the size of in_: with the buffer full and have_ still below `n`, the loop
  // would ask for zero bytes and make no progress. read() keeps to this by checking the length
  // before its second call. Bytes left over from an earlier read count, so no socket read may be
  // needed.
  while (have_ < n) {
    if (!live()) co_return life_->err().error();
    // Whatever has arrived, up to the one frame the buffer holds: a frame's
    // header and payload (and often the next frame) come in one read.
    auto [ec, got] = co_await conn_->socket.async_read_some(
        asio::buffer(in_.data() + have_, in_.size() - have_), tupled);
    if (ec) co_return ioError("read", ec);
    have_ += got;
  }
  co_return core::Status();
}

asio::awaitable<core::Result<Diagnostic::Frame>> Diagnostic::read() {
  const std::size_t headerSize = doip_ ? enet::DoIPHeaderSize : enet::HSFZHeaderSize;
  if (auto filled = co_await fill(headerSize); !filled) co_return filled.error();

  Frame frame;
  std::uint32_t length = 0;
  const std::span<const std::uint8_t> header(in_.data(), headerSize);
  if (doip_) {
    enet::DoIPHeader h;
    // The answer must carry the protocol version the channel sends. A rejected header stays in
    // in_, so a later read() meets it again and fails the same way.
    if (enet::DecodeDoIPHeader(header, h) != enet::FrameStatus::Complete || h.Version != version_) {
      co_return ErrInvalidResponse();
    }
    frame.type = h.PayloadType;
    length = h.PayloadLength;
  } else {
    enet::HSFZHeader h;
    (void)enet::DecodeHSFZHeader(header, h);  // complete: the header bytes are there
    frame.type = h.Control;
    length = h.PayloadLength;
  }
  // Checked before the sum and the second fill, because the length comes from the peer and in_ has
  // room for 256 payload bytes at most. A length of 0 is valid and gives an empty payload.
  if (length > MaxDiagnosticPayload) co_return ErrInvalidResponse();
  const std::size_t size = headerSize + length;
  if (auto filled = co_await fill(size); !filled) co_return filled.error();
  // The payload is copied out because moving the remaining bytes to the front overwrites it.
  frame.payload.assign(in_.begin() + static_cast<std::ptrdiff_t>(headerSize),
                       in_.begin() + static_cast<std::ptrdiff_t>(size));
  // Keep what followed the frame for the next read.
  std::copy(in_.begin() + static_cast<std::ptrdiff_t>(size), in_.begin() + static_cast<std::ptrdiff_t>(have_),
            in_.begin());
  // With an 8-byte header, a 5-byte payload and 20 bytes buffered, size is 13; the last 7 bytes
  // have moved to the front and have_ becomes 7.
  have_ -= size;
  co_return frame;
}

asio::awaitable<core::Status> Diagnostic::activateRouting() {
  // Tester address, activation type, then four reserved zero bytes. A tester of 0x0E80 starts the
  // request with 0E 80.
  const std::array<std::uint8_t, 7> request{high(p_.Tester), low(p_.Tester), p_.Activation, 0, 0, 0, 0};
  if (auto sent = co_await write(doip::RoutingActivationRequest, request); !sent) co_return sent.error();
  auto answer = co_await read();
  if (!answer) co_return answer.error();
  const Bytes& p = answer->payload;
  // The answer holds the tester address at 0, the gateway's at 2 and the code at 4, with four
  // optional bytes at the end, hence 9 or 13. The size test comes first so that the later reads
  // stay in bounds. Whatever frame arrives first has to be this answer; nothing is skipped here.
  if (answer->type != doip::RoutingActivationResponse || (p.size() != 9 && p.size() != 13) ||
      be16(p.data()) != p_.Tester || p[4] != doip::RoutingActivated) {
    co_return ErrConnectionRefused();
  }
  co_return core::Status();
}

asio::awaitable<core::Result<Bytes>> Diagnostic::exchange(std::uint16_t ecu, std::span<const std::uint8_t> request) {
  // The diagnostic message: addresses, then the request.
  Bytes message;
  if (doip_) {
    message = {high(p_.Tester), low(p_.Tester), high(ecu), low(ecu)};
  } else {
    message = {low(p_.Tester), low(ecu)};
  }
  // 4 for DoIP and 2 for HSFZ; below, it is also the offset at which a received payload continues
  // after its addresses.
  const std::size_t addresses = message.size();
  message.insert(message.end(), request.begin(), request.end());
  if (auto sent = co_await write(doip_ ? doip::Diagnostic : hsfz::Diagnostic, message); !sent) co_return sent.error();

  const std::uint8_t service = request.front();
  // Alive checks, acknowledgements and pending answers each use up one of the 16 frames, so a
  // gateway that keeps sending them ends in the invalid-response error even before the deadline.
  for (int frames = 0; frames < MaxExchangeFrames; ++frames) {
    auto frame = co_await read();
    if (!frame) co_return frame.error();
    const Bytes& p = frame->payload;
    std::span<const std::uint8_t> response;
    if (doip_) {
      if (frame->type == doip::AliveCheckRequest && p.empty()) {
        const std::array<std::uint8_t, 2> tester{high(p_.Tester), low(p_.Tester)};
        if (auto sent = co_await write(doip::AliveCheckResponse, tester); !sent) co_return sent.error();
        continue;
      }
      // The addresses are swapped in what comes back: the ECU is now the source and the tester the
      // target. The size test guards both be16 calls and the subspans below.
      if (p.size() < addresses || be16(&p[0]) != ecu || be16(&p[2]) != p_.Tester) co_return ErrInvalidResponse();
      if (frame->type == doip::PositiveAck) {
        // After the addresses comes the acknowledge code, 0x00, then an optional echo of the
        // request without addresses. For the request 22 12 34, an echo of 22 12 is accepted and 22
        // 13 is not.
        if (p.size() < addresses + 1 || p[addresses] != 0x00 ||
            !isPrefix(std::span(p).subspan(addresses + 1), request)) {
          co_return ErrInvalidResponse();
        }
        continue;
      }
      if (frame->type == doip::NegativeAck) co_return ErrConnectionRefused();
      if (frame->type != doip::Diagnostic) co_return ErrInvalidResponse();
      response = std::span(p).subspan(addresses);
    } else {
      if (frame->type == hsfz::AliveCheck) {
        const std::array<std::uint8_t, 2> answer{0x00, low(p_.Tester)};
        if (auto sent = co_await write(hsfz::AliveCheckResponse, answer); !sent) co_return sent.error();
        continue;
      }
      if (frame->type == hsfz::Acknowledge) {
        // Unlike DoIP, the HSFZ echo begins with the two address bytes, so it is compared with the
        // whole message.
        if (!isPrefix(p, message)) co_return ErrInvalidResponse();
        continue;
      }
      if (frame->type >= hsfz::FirstGatewayError) co_return ErrConnectionRefused();
      if (frame->type != hsfz::Diagnostic || p.size() < addresses || p[0] != low(ecu) || p[1] != low(p_.Tester)) {
        co_return ErrInvalidResponse();
      }
      response = std::span(p).subspan(addresses);
    }

    if (responseCapture) responseCapture(response);
    // Only a refusal of this very service is handled here: for request 22, the answer 7F 22 78
    // means keep waiting. A refusal naming another service is returned as it is, and readData then
    // rejects it.
    if (response.size() == 3 && response[0] == uds::Negative && response[1] == service) {
      const std::uint8_t code = response[2];
      if (code == uds::ResponsePending) continue;
      // These codes say that the value is not offered, not that the channel is refused, so the raw
      // three bytes go back for the caller to interpret. 7F 22 31 is returned, while 7F 22 11
      // becomes the connection-refused error.
      const bool kept = code == uds::RequestOutOfRange ||
                        (service == uds::ShowCurrentData &&
                         (code == uds::ServiceNotSupported || code == uds::SubFunctionNotSupported));
      if (!kept) co_return ErrConnectionRefused();
    }
    co_return Bytes(response.begin(), response.end());
  }
  co_return ErrInvalidResponse();
}

asio::awaitable<core::Result<Bytes>> Diagnostic::readData(std::uint16_t ecu, std::uint16_t did, int size) {
  // HSFZ sends only the low address byte, so 0x0112 would reach ECU 0x12 instead; such addresses
  // are refused before anything is sent.
  if (ecu == 0 || ecu == p_.Tester || did == 0 || (!doip_ && ecu > 0xFF)) co_return ErrConnectionRefused();
  const std::array<std::uint8_t, 3> request{uds::ReadDataByIdentifier, high(did), low(did)};
  auto response = co_await exchange(ecu, request);
  if (!response) co_return response.error();
  const Bytes& r = *response;
  // exchange lets a refusal of this service through only for RequestOutOfRange, which here means
  // that the ECU does not provide this DID.
  if (r.size() == 3 && r[0] == uds::Negative && r[1] == uds::ReadDataByIdentifier) {
    co_return ErrMeasurementUnavailable();
  }
  const auto maxSize = static_cast<std::size_t>(MaxDIDSize) + 3;
  // A positive answer is 0x62 (0x22 + 0x40), the DID and the data. For DID 0x1234 and size 2 it is
  // 62 12 34 and two bytes, 5 in all. Size 0 accepts 1 to 128 data bytes, so 4 to 131.
  if (r.size() < 4 || r.size() > maxSize || (size != 0 && r.size() != static_cast<std::size_t>(size) + 3) ||
      r[0] != uds::ReadDataByIdentifier + uds::PositiveOffset || be16(&r[1]) != did) {
    co_return ErrInvalidResponse();
  }
  co_return Bytes(r.begin() + 3, r.end());
}

asio::awaitable<core::Result<Bytes>> Diagnostic::ReadDID(std::uint16_t did, int size) {
  // Size 0 has to be stopped here, because readData would take it as any length.
  if (did == 0 || size < 1 || size > MaxDIDSize) co_return ErrInvalidResponse();
  auto result = co_await readData(p_.ECU, did, size);
  co_return result;
}

asio::awaitable<core::Result<Bytes>> Diagnostic::ReadDataByIdentifier(std::uint16_t ecu, std::uint16_t did) {
  auto result = co_await readData(ecu, did, 0);
  co_return result;
}

asio::awaitable<core::Result<std::unique_ptr<Diagnostic>>> newDiagnostic(std::shared_ptr<core::Scope> ctx,
                                                                         tcp::socket&& conn, std::uint8_t version,
                                                                         const EcuProfile& profile) {
  auto channel = std::make_unique<Diagnostic>(ctx, std::move(conn), version, profile);
  if (channel->doip()) {
    // The activation must succeed before the channel is handed out. On failure its error is
    // returned and the result of Close is dropped, so the caller learns the original cause.
    if (auto activated = co_await channel->activateRouting(); !activated) {
      (void)co_await channel->Close();
      co_return activated.error();
    }
  }
  co_return std::move(channel);
}

asio::awaitable<core::Result<std::unique_ptr<Diagnostic>>> openAddressedDiagnostic(std::shared_ptr<core::Scope> ctx,
                                                                                   const enet::Identity& vehicle,
                                                                                   const EcuProfile& profile) {
  const bool hsfz = profile.Protocol == enet::ProtocolHSFZ;
  // HSFZ addresses must fit in one byte, as only the low byte is sent. All of this is checked
  // before dialing, so a bad profile opens no connection.
  if (!enet::ValidIdentity(vehicle) || profile.Protocol != vehicle.Protocol || profile.Tester == 0 ||
      profile.ECU == 0 || profile.Tester == profile.ECU || (hsfz && (profile.Tester > 0xFF || profile.ECU > 0xFF))) {
    co_return ErrConnectionRefused();
  }
  // This limit covers the dial; the channel's own deadline starts later, when newDiagnostic
  // constructs it.
  auto dialer = enet::LocalTCPDialer(DiagnosticLifetime, vehicle);
  if (!dialer) co_return dialer.error();

  std::uint16_t port = enet::HSFZTransport::Diagnostic;
  // Stays 0 for HSFZ, whose frames carry no version; the channel reads it only on its DoIP paths.
  std::uint8_t version = 0;
  if (!hsfz) {
    if (!vehicle.DoIP) co_return ErrConnectionRefused();
    port = enet::DoIPTransport::Diagnostic;
    version = vehicle.DoIP->Version;
  }
  boost::system::error_code ec;
  const auto gateway = asio::ip::make_address_v4(vehicle.GatewayIP, ec);
  if (ec) co_return ErrConnectionRefused();  // ValidIdentity admits only IPv4 gateways

  auto conn = co_await dialer->dial(ctx, gateway, port);
  if (!conn) co_return conn.error();
  // Requests are small and answered one at a time: send them at once.
  conn->set_option(tcp::no_delay(true), ec);
  tcp::socket socket = std::move(conn.value());
  auto result = co_await newDiagnostic(ctx, std::move(socket), version, profile);
  co_return result;
}

}  // namespace telemetry
