/*
 * Serves the TCP side of the gateway with one coroutine per connection. acceptLoop() wraps each
 * accepted socket in a Connection and spawns run(), which calls the protocol's serve() and
 * afterwards closes the socket. A serve() loop reads a frame, logs it with received(), asks
 * admit() whether the connection fault lets it through, and answers with send() or, for a
 * diagnostic request, answerFromEcu(). Connection::reason is the shared signal: once it is set the
 * loop ends, and run() reports it in the "disconnected" event.
 */
#include "tcp.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace enetsim {

namespace asio = boost::asio;
using asio::ip::tcp;
using wire::Bytes;
using Members = std::vector<EventLog::Member>;

namespace {

// Makes each awaited operation return its error code as a value instead of throwing, so every
// co_await below must look at ec itself.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
// How long a closing connection waits for the peer's end after its own.
constexpr std::chrono::seconds CloseGrace{2};
// The activation types the DoIP service accepts; any other is refused as unsupported.
constexpr std::uint8_t ActivationDefault = 0x00, ActivationWWHOBD = 0x01, ActivationCentralSecurity = 0xE0;

// The end reasons of "disconnected" events.
constexpr std::string_view ReasonPeerClosed = "peer closed";
// Set by reset(), so it marks a connection that the simulator itself cut off.
constexpr std::string_view ReasonFault = "fault";
constexpr std::string_view ReasonTooLarge = "message too large";
constexpr std::string_view ReasonBadHeader = "incorrect pattern";
constexpr std::string_view ReasonBadLength = "invalid payload length";
constexpr std::string_view ReasonRefused = "routing activation refused";
constexpr std::string_view ReasonNotActivated = "source address not activated";

// The "kind" (and fault) words of the event lines.
namespace kind {
constexpr std::string_view ack = "ack";
constexpr std::string_view activation_refused = "activation-refused";
constexpr std::string_view aliveCheck = "aliveCheck";
constexpr std::string_view aliveCheckResponse = "aliveCheckResponse";
constexpr std::string_view badHeader = "badHeader";
constexpr std::string_view diagnostic = "diagnostic";
constexpr std::string_view gatewayError = "gatewayError";
constexpr std::string_view genericNack = "genericNack";
constexpr std::string_view malformed = "malformed";
constexpr std::string_view nack = "nack";
constexpr std::string_view routingActivation = "routingActivation";
constexpr std::string_view routingActivationResponse = "routingActivationResponse";
constexpr std::string_view terminal15 = "terminal15";
constexpr std::string_view tooLarge = "tooLarge";
constexpr std::string_view unknown = "unknown";
}  // namespace kind

std::int64_t integer(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Event members built outside the coroutines: GCC 12 cannot keep a string
// literal's array in a coroutine frame ("array used as initializer").
Members member(std::string_view name, std::int64_t value) { return {{std::string(name), value}}; }
Members addresses(std::uint16_t source, std::uint16_t target) {
  return {{"source", integer(source)}, {"target", integer(target)}};
}
Members activationMembers(std::uint16_t source, std::uint8_t type) {
  Members m = member("activationType", integer(type));
  m.emplace_back("source", integer(source));
  return m;
}
Members addresses(std::uint16_t source, std::uint16_t target, std::uint8_t code) {
  Members m = addresses(source, target);
  m.emplace_back("code", integer(code));
  return m;
}

// The members that describe one UDS message: its addresses, service id, the
// DID or PID it names, and its bytes.
Members udsMembers(std::uint16_t source, std::uint16_t target, std::span<const std::uint8_t> uds) {
  // The addresses and bytes are given even for an empty message; the further members appear only
  // when the message is long enough to hold them.
  Members m = {{"source", integer(source)}, {"target", integer(target)}, {"uds", wire::hex(uds)}};
  if (uds.empty()) return m;
  m.emplace_back("sid", integer(uds[0]));
  // Clearing the offset bit maps a positive response to its request's service, so 0x62 and 0x22
  // both count as a read by identifier and get a "did". The negative response is tested first,
  // because its first byte is no service id.
  const std::uint8_t service = uds[0] & static_cast<std::uint8_t>(~wire::UDSPositiveOffset);
  if (uds[0] == wire::UDSNegative) {
    if (uds.size() >= 3) m.emplace_back("nrc", integer(uds[2]));
  } else if (service == wire::UDSReadDataByIdentifier && uds.size() >= 3) {
    m.emplace_back("did", integer(wire::get16(uds, 1)));
  } else if (service == wire::OBDCurrentData && uds.size() >= 2) {
    m.emplace_back("pid", integer(uds[1]));
  }
  return m;
}

// A "response pending" is a negative response by its bytes, but it announces a later answer, so it
// is told apart first. Only the exact three-byte form counts.
std::string_view answerKind(const Bytes& uds) {
  if (uds.size() == 3 && uds[0] == wire::UDSNegative && uds[2] == wire::NRCResponsePending) return "pending";
  if (!uds.empty() && uds[0] == wire::UDSNegative) return "negative";
  return "positive";
}

}  // namespace

// One accepted connection: its socket, number and fault state, and the
// event lines about it.
class Connection {
 public:
  Connection(tcp::socket s, std::int64_t id, std::string_view protocol, EventLog& log, ConnectionFault fault)
      : socket(std::move(s)), id_(id), protocol_(protocol), log_(log), fault_(fault) {}

  tcp::socket socket;
  // The serve() loops go on for as long as this is empty, so whatever ends a connection must set
  // it.
  std::string reason;  // why the connection ended; empty while it lasts

  std::int64_t id() const { return id_; }
  std::string_view protocol() const { return protocol_; }

  // Adds the members common to all lines of a connection after the caller's own. The time is taken
  // here, when the line is written.
  void event(std::string_view name, Members members) {
    members.emplace_back("connection", id_);
    members.emplace_back("protocol", std::string(protocol_));
    members.emplace_back("ms", monotonicMs());
    log_.write(name, std::move(members));
  }

  // Called before admit(), so a frame is logged as received even when a fault then swallows it.
  void received(std::string_view kind, std::uint16_t type, Members members = {}) {
    members.emplace_back("kind", std::string(kind));
    members.emplace_back("type", integer(type));
    event("received", std::move(members));
  }

  void faultApplied(std::string_view fault, Members members = {}) {
    members.emplace_back("fault", std::string(fault));
    event("fault", std::move(members));
  }

  // Reads exactly `out.size()` bytes; false (with the reason set) when the
  // connection ended first.
  asio::awaitable<bool> read(std::span<std::uint8_t> out) {
    // The span must stay valid until the read completes; callers pass buffers that live in their
    // own suspended coroutine. An empty span succeeds without waiting, which covers frames with no
    // payload.
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(out.data(), out.size()), use);
    if (!ec) co_return true;
    // A reason that is already there is kept, so the first cause is the one reported.
    if (reason.empty()) reason = ec == asio::error::eof ? std::string(ReasonPeerClosed) : ec.message();
    co_return false;
  }

  // Writes one frame (or what a stall fault leaves of it) and logs it as a
  // "sent" event of `kind`; false when the connection broke.
  asio::awaitable<bool> send(std::string_view kind, std::uint16_t type, Bytes frame, Members members = {}) {
    // After a stall the peer must see nothing more, yet true is returned so that serve() carries
    // on reading and the connection stays open. Nothing is logged, since nothing was sent.
    if (stalled_) co_return true;
    if (stallNext_) {
      // Sends the first half only, and at least one byte: a 9-byte frame leaves 4 bytes on the
      // wire, and the peer waits for the rest.
      frame.resize(std::max<std::size_t>(1, frame.size() / 2));
      stalled_ = true;
      members.emplace_back("fault", std::string(connectionFaultName(ConnectionFaultKind::Stall)));
    }
    // frame was taken by value, so its bytes live in this coroutine until the write is finished.
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), use);
    if (ec) {
      if (reason.empty()) reason = ec.message();
      co_return false;
    }
    // Counts what was written, so a stalled frame shows its shortened size.
    members.emplace_back("bytes", integer(frame.size()));
    members.emplace_back("kind", std::string(kind));
    members.emplace_back("type", integer(type));
    event("sent", std::move(members));
    co_return true;
  }

  // Counts a received frame and applies the connection fault to it: true when
  // the frame is to be served, false when the fault took it (the reason is
  // set when the connection ended).
  asio::awaitable<bool> admit() {
    // With after at 2, frames 1 and 2 are served and the fault strikes from the third on. Frames
    // refused for their header or size never get here and are not counted.
    ++frames_;
    if (fault_.kind == ConnectionFaultKind::None || fault_.kind == ConnectionFaultKind::Hangup ||
        frames_ <= fault_.after) {
      co_return true;
    }
    switch (fault_.kind) {
      case ConnectionFaultKind::Close:
        faultApplied(connectionFaultName(fault_.kind));
        // Sets the reason, which makes the serve() loop return after this frame.
        reset();
        co_return false;
      case ConnectionFaultKind::Garbage: {
        faultApplied(connectionFaultName(fault_.kind));
        // The garbage takes the place of the answer. The reason stays empty when the write
        // succeeds, so the connection goes on and each later frame gets garbage again.
        Bytes g = garbageBytes();
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(g), use);
        if (ec) {
          reason = ec.message();
        } else {
          event("sent", {{"bytes", integer(g.size())}, {"kind", std::string("garbage")}});
        }
        co_return false;
      }
      case ConnectionFaultKind::Stall:
        // Only arms the fault: the frame is served as usual and send() cuts the first answer
        // short. The event is written once, though admit() comes by here for each further frame.
        if (!stallNext_) faultApplied(connectionFaultName(fault_.kind));
        stallNext_ = true;
        co_return true;
      case ConnectionFaultKind::Silent:
        // The frame is dropped without an answer while the connection stays open; the event is
        // repeated for every frame dropped.
        faultApplied(connectionFaultName(fault_.kind));
        co_return false;
      default:
        co_return true;
    }
  }

  // Ends the connection with a reset (no FIN): the rude close of a fault.
  void reset() {
    boost::system::error_code ec;
    // Lingering with a timeout of zero makes close() discard unsent data and send a reset. It must
    // be set before the close.
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
    reason = ReasonFault;
  }

  // This fault strikes before any frame is read, so run() asks for it directly and admit() lets it
  // pass.
  bool hangupFault() const { return fault_.kind == ConnectionFaultKind::Hangup; }

 private:
  std::int64_t id_;
  std::string_view protocol_;
  EventLog& log_;
  ConnectionFault fault_;
  int frames_ = 0;
  // Set by admit() when a stall is due; send() then sets stalled_ once it has written the partial
  // frame.
  bool stallNext_ = false;
  bool stalled_ = false;
};

TcpService::TcpService(asio::io_context& io, TcpContext& context, asio::ip::address_v4 bindAddress,
                       std::uint16_t port)
    : context_(context), bindAddress_(bindAddress), port_(port), acceptor_(io) {}

// As with the UDP services, the first failing step leaves ec set and skips the others. The accept
// loop is spawned only after the socket listens.
std::optional<std::string> TcpService::start() {
  boost::system::error_code ec;
  const tcp::endpoint at(bindAddress_, port_);
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  // Replaces a requested port 0 by the real one, for port() and the "connected" events.
  if (!ec) port_ = acceptor_.local_endpoint(ec).port();
  if (ec) {
    return std::string(name()) + " on TCP " + bindAddress_.to_string() + ":" + std::to_string(port_) + ": " +
           ec.message();
  }
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached);
  return std::nullopt;
}

asio::awaitable<void> TcpService::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(use);
    // The acceptor was cancelled or closed, which is the end of the service and not of a single
    // connection.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) continue;  // a connection that failed before it was accepted
    // The number tells connections apart in the event lines, and the connection gets its own copy
    // of the configured fault.
    auto c = std::make_shared<Connection>(std::move(socket), context_.nextConnection++, name(), context_.log,
                                          fault());
    // Runs on its own, so the loop can accept the next connection while this one is served. The
    // pointer is shared because the closing timer in run() also holds the connection.
    asio::co_spawn(acceptor_.get_executor(), run(std::move(c)), asio::detached);
  }
}

asio::awaitable<void> TcpService::run(std::shared_ptr<Connection> c) {
  boost::system::error_code ec;
  // The error is ignored: if the peer has already gone, a default endpoint is logged and the first
  // read reports the failure.
  const tcp::endpoint peer = c->socket.remote_endpoint(ec);
  // Sends small frames at once; otherwise the answer after an acknowledgement could be held back
  // until the peer confirms the first.
  c->socket.set_option(tcp::no_delay(true), ec);
  c->event("connected", {{"peer", peer.address().to_string() + ":" + std::to_string(peer.port())},
                         {"port", integer(port_)}});
  if (c->hangupFault()) {
    // The connection is accepted and logged, then reset before a single byte is read.
    c->faultApplied(connectionFaultName(ConnectionFaultKind::Hangup));
    c->reset();
  } else {
    co_await serve(*c);
  }
  // Closed already if a fault reset it; then there is nothing left to end in good order.
  if (c->socket.is_open()) {
    // An orderly end: FIN after everything sent, then wait (briefly) for the
    // peer's end so that unread input does not turn the close into a reset.
    c->socket.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer grace(c->socket.get_executor(), CloseGrace);
    // The handler holds its own reference to the connection, so it may run after this coroutine
    // has finished. Cancelling makes a pending read below fail, which ends the loop.
    grace.async_wait([c](boost::system::error_code e) {
      if (!e) {
        boost::system::error_code ignored;
        c->socket.cancel(ignored);
      }
    });
    // Input is read only to be thrown away; the loop ends at the peer's end, at an error or when
    // the timer cancels the read.
    std::uint8_t sink[512];
    for (;;) {
      auto [e, n] = co_await c->socket.async_read_some(asio::buffer(sink), use);
      if (e) break;
    }
    // The timer handler then gets an error and leaves the socket alone.
    grace.cancel();
    c->socket.close(ec);
  }
  c->event("disconnected", {{"reason", c->reason.empty() ? std::string("closed") : c->reason}});
}

// Reads the header, with the payload length at offset 0 and the control word at offset 4, and then
// the payload; a length of 5 means five bytes after the header. Gives nullopt when the connection
// is to end, with the reason already set. Both the diagnostic and the terminal-15 service use it.
asio::awaitable<std::optional<TcpService::Frame>> TcpService::readHSFZ(Connection& c) {
  std::array<std::uint8_t, wire::HSFZHeaderBytes> header{};
  if (!co_await c.read(header)) co_return std::nullopt;
  Frame f;
  const std::uint32_t length = wire::get32(header, 0);
  f.type = wire::get16(header, 4);
  // Checked before the payload is allocated, so a huge length costs no memory. The payload is left
  // unread, which means the start of the next frame is lost and the connection has to end.
  if (length > wire::MaxPayloadBytes) {
    c.received(kind::tooLarge, f.type, member("length", integer(length)));
    co_await c.send(kind::gatewayError, wire::HSFZMessageTooLarge, wire::hsfzFrame(wire::HSFZMessageTooLarge, {}));
    c.reason = ReasonTooLarge;
    co_return std::nullopt;
  }
  f.payload.resize(length);
  if (!co_await c.read(f.payload)) co_return std::nullopt;
  co_return f;
}

// Sends all that an ECU has to say to one request; the caller has already acknowledged it. wrap
// puts the caller's framing around each answer, and aliveCheck is a finished frame that goes out
// only if the gateway is configured for it. It returns early when a send fails, and the caller
// sees that by the reason.
asio::awaitable<void> TcpService::answerFromEcu(Connection& c, const Ecu& ecu, std::uint16_t tester,
                                                std::span<const std::uint8_t> request,
                                                std::function<Bytes(std::uint16_t, const Bytes&)> wrap,
                                                Bytes aliveCheck) {
  const EcuReply reply = replyOf(ecu, request);
  // Logged before any answer, so the event lines show the fault ahead of its effect.
  for (const std::string& f : reply.faults) c.faultApplied(f, member("ecu", integer(ecu.address)));
  if (context_.gateway.aliveCheck) {
    const std::uint16_t type = c.protocol() == ProtocolDoIP ? wire::DoIPAliveCheckRequest : wire::HSFZAliveCheck;
    // The peer's response is not awaited here; it arrives as an ordinary frame in the serve() loop
    // after all answers are out.
    if (!co_await c.send(kind::aliveCheck, type, std::move(aliveCheck))) co_return;
  }
  for (std::size_t i = 0; i < reply.answers.size(); ++i) {
    // The pause lies between answers, never before the first: three answers at 100 ms take about
    // 200 ms. No new request on this connection is read meanwhile.
    if (i > 0 && reply.intervalMs > 0) {
      asio::steady_timer t(c.socket.get_executor(), std::chrono::milliseconds(reply.intervalMs));
      co_await t.async_wait(use);
    }
    const Bytes& a = reply.answers[i];
    const std::uint16_t type = c.protocol() == ProtocolDoIP ? wire::DoIPDiagnosticMessage : wire::HSFZDiagnostic;
    // The event names reply.source as the sender, the same address that wrap puts into the frame.
    if (!co_await c.send(answerKind(a), type, wrap(reply.source, a), udsMembers(reply.source, tester, a))) co_return;
  }
}

// ---------------------------------------------------------------------------
// HSFZ on 6801

asio::awaitable<void> HSFZDiagnosticService::serve(Connection& c) {
  const Gateway& g = context_.gateway;
  const std::uint8_t gatewayAddress = context_.vehicle.diagAddress;
  // A break inside the switch only leaves the case; the check of the reason at the bottom decides
  // whether the connection goes on.
  for (;;) {
    auto f = co_await readHSFZ(c);
    if (!f) co_return;
    const Bytes& p = f->payload;
    switch (f->type) {
      case wire::HSFZDiagnostic: {
        // Two address bytes and at least one UDS byte are needed. A shorter message is refused
        // with its payload echoed, and the connection is kept.
        if (p.size() < 3) {
          c.received(kind::malformed, f->type, member("bytes", integer(p.size())));
          if (!co_await c.admit()) break;
          co_await c.send(kind::gatewayError, wire::HSFZIncorrectFormat, wire::hsfzFrame(wire::HSFZIncorrectFormat, p));
          break;
        }
        const std::uint8_t tester = p[0], target = p[1];
        // A view into the payload of f, which stays alive until the next turn of the loop and thus
        // through all the answers.
        const std::span<const std::uint8_t> uds(p.begin() + 2, p.end());
        c.received(kind::diagnostic, f->type, udsMembers(tester, target, uds));
        if (!co_await c.admit()) break;
        const Ecu* ecu = g.find(target);
        if (ecu == nullptr) {
          // An address without an ECU gets an error that repeats both addresses, and no
          // acknowledgement; the tester may go on with another target.
          const Bytes echoed{tester, target};
          co_await c.send(kind::gatewayError, wire::HSFZIncorrectDestination,
                          wire::hsfzFrame(wire::HSFZIncorrectDestination, echoed),
                          addresses(tester, target));
          break;
        }
        // Without a configured limit the whole request is echoed; min() keeps a larger limit from
        // running past it. For 22 F1 90 and a limit of 2, the acknowledgement holds the two
        // addresses and then 22 F1.
        const std::size_t echo = std::min(uds.size(), g.ackEchoBytes.value_or(uds.size()));
        const Bytes ack(p.begin(), p.begin() + 2 + static_cast<std::ptrdiff_t>(echo));
        if (!co_await c.send(kind::ack, wire::HSFZAck, wire::hsfzFrame(wire::HSFZAck, ack),
                             addresses(tester, target))) {
          break;
        }
        co_await answerFromEcu(
            c, *ecu, tester, uds,
            [tester](std::uint16_t source, const Bytes& answer) {
              // Addresses take one byte in HSFZ, so only the low byte of the source is kept. The
              // order is now ECU first, tester second, the reverse of the request.
              Bytes payload{static_cast<std::uint8_t>(source), tester};
              payload.insert(payload.end(), answer.begin(), answer.end());
              return wire::hsfzFrame(wire::HSFZDiagnostic, payload);
            },
            wire::hsfzFrame(wire::HSFZAliveCheck, {}));
        break;
      }
      case wire::HSFZAliveCheck: {
        c.received(kind::aliveCheck, f->type);
        if (!co_await c.admit()) break;
        const Bytes answer{0x00, gatewayAddress};
        co_await c.send(kind::aliveCheckResponse, wire::HSFZAliveCheckResponse,
                        wire::hsfzFrame(wire::HSFZAliveCheckResponse, answer));
        break;
      }
      case wire::HSFZAliveCheckResponse: {
        Members m;
        if (p.size() >= 2) m.emplace_back("source", integer(p[1]));
        c.received(kind::aliveCheckResponse, f->type, std::move(m));
        // No answer is due, so the result does not matter, but the frame must still be counted and
        // may still set off the fault.
        co_await c.admit();
        break;
      }
      default:
        // A real gateway refuses a control word it does not serve here and
        // keeps the connection.
        c.received(kind::unknown, f->type, member("bytes", integer(p.size())));
        if (!co_await c.admit()) break;
        co_await c.send(kind::gatewayError, wire::HSFZIncorrectControlWord,
                        wire::hsfzFrame(wire::HSFZIncorrectControlWord, {}));
        break;
    }
    // Set by a failed send or a fault; an error answer alone leaves it empty, so refused requests
    // do not end an HSFZ connection.
    if (!c.reason.empty()) co_return;
  }
}

// ---------------------------------------------------------------------------
// DoIP on 13400

asio::awaitable<void> DoIPDiagnosticService::serve(Connection& c) {
  const Gateway& g = context_.gateway;
  const std::uint8_t version = context_.vehicle.doipVersion;
  // A configured entity address takes precedence over the logical address that identification
  // announces.
  const std::uint16_t entity = g.entityAddress.value_or(context_.vehicle.logicalAddress);
  std::optional<std::uint16_t> activated;  // the tester address routed on this socket

  const auto frame = [&](std::uint16_t type, const Bytes& payload) { return wire::doipFrame(version, type, payload); };
  // This lambda is a coroutine that reaches its captures through the lambda object, so that object
  // must outlive the await; being a local of serve(), it does.
  const auto genericNack = [&](std::uint8_t code) -> asio::awaitable<bool> {
    Bytes out = frame(wire::DoIPGenericNack, Bytes{code});
    Members m = member("code", integer(code));
    co_return co_await c.send(kind::genericNack, wire::DoIPGenericNack, std::move(out), std::move(m));
  };

  for (;;) {
    std::array<std::uint8_t, wire::DoIPHeaderBytes> header{};
    if (!co_await c.read(header)) co_return;
    const std::uint16_t type = wire::get16(header, 2);
    const std::uint32_t length = wire::get32(header, 4);
    // The second byte must be the inverse of the version: 0x02 goes with 0xFD. The cast is needed
    // because ~ widens the byte to int. After a bad header the length cannot be relied on to find
    // the next frame, so the connection ends.
    if (header[0] != version || header[1] != static_cast<std::uint8_t>(~header[0])) {
      c.received(kind::badHeader, type, member("version", integer(header[0])));
      co_await genericNack(wire::DoIPNackIncorrectPattern);
      c.reason = ReasonBadHeader;
      co_return;
    }
    // Tested before the allocation; the payload stays unread, so this connection ends as well.
    if (length > wire::MaxPayloadBytes) {
      c.received(kind::tooLarge, type, member("length", integer(length)));
      co_await genericNack(wire::DoIPNackMessageTooLarge);
      c.reason = ReasonTooLarge;
      co_return;
    }
    Bytes p(length);
    if (!co_await c.read(p)) co_return;

    switch (type) {
      case wire::DoIPRoutingActivationRequest: {
        // Seven bytes are the source address, the activation type and four reserved bytes; eleven
        // add the optional manufacturer field. Any other size ends the connection.
        if (p.size() != 7 && p.size() != 11) {
          c.received(kind::malformed, type, member("bytes", integer(p.size())));
          co_await genericNack(wire::DoIPNackInvalidPayloadLength);
          c.reason = ReasonBadLength;
          co_return;
        }
        const std::uint16_t tester = wire::get16(p, 0);
        const std::uint8_t activationType = p[2];
        c.received(kind::routingActivation, type,
                   activationMembers(tester, activationType));
        if (!co_await c.admit()) break;
        // The order decides which code wins: a configured refusal comes first and is logged as a
        // fault, then an unsupported type, then a second tester address on a socket that already
        // has one. The same tester may activate again and succeeds.
        std::uint8_t code = g.activationResponse;
        if (code != wire::DoIPActivationSuccess) {
          c.faultApplied(kind::activation_refused, member("code", integer(code)));
        } else if (activationType != ActivationDefault && activationType != ActivationWWHOBD &&
                   activationType != ActivationCentralSecurity) {
          code = wire::DoIPActivationUnsupportedType;
        } else if (activated && *activated != tester) {
          code = wire::DoIPActivationDifferentSource;
        }
        // Nine bytes: tester, entity, code and four reserved zero bytes.
        Bytes answer;
        wire::put16(answer, tester);
        wire::put16(answer, entity);
        answer.push_back(code);
        wire::put32(answer, 0);
        if (!co_await c.send(kind::routingActivationResponse, wire::DoIPRoutingActivationResponse,
                             frame(wire::DoIPRoutingActivationResponse, answer),
                             addresses(entity, tester, code))) {
          break;
        }
        // Only success records the tester. "Confirmation required" keeps the socket open but
        // activates nothing, so on a fresh connection diagnostic messages are still refused.
        if (code == wire::DoIPActivationSuccess) {
          activated = tester;
        } else if (code != wire::DoIPActivationConfirmationRequired) {
          c.reason = ReasonRefused;  // ISO 13400-2: a refusal closes the socket
        }
        break;
      }
      case wire::DoIPAliveCheckRequest: {
        c.received(kind::aliveCheck, type);
        if (!co_await c.admit()) break;
        Bytes answer;
        wire::put16(answer, entity);
        co_await c.send(kind::aliveCheckResponse, wire::DoIPAliveCheckResponse,
                        frame(wire::DoIPAliveCheckResponse, answer));
        break;
      }
      case wire::DoIPAliveCheckResponse: {
        Members m;
        if (p.size() >= 2) m.emplace_back("source", integer(wire::get16(p, 0)));
        c.received(kind::aliveCheckResponse, type, std::move(m));
        // Called for the frame count and the fault only, as nothing is answered.
        co_await c.admit();
        break;
      }
      case wire::DoIPDiagnosticMessage: {
        // Two addresses of two bytes and at least one UDS byte. Unlike the HSFZ service, this one
        // ends the connection when a message is shorter.
        if (p.size() < 5) {
          c.received(kind::malformed, type, member("bytes", integer(p.size())));
          co_await genericNack(wire::DoIPNackInvalidPayloadLength);
          c.reason = ReasonBadLength;
          co_return;
        }
        const std::uint16_t tester = wire::get16(p, 0), target = wire::get16(p, 2);
        const std::span<const std::uint8_t> uds(p.begin() + 4, p.end());
        c.received(kind::diagnostic, type, udsMembers(tester, target, uds));
        if (!co_await c.admit()) break;
        // The addresses are swapped against the request, because the refusal speaks for the
        // target.
        const auto nack = [&](std::uint8_t code) -> asio::awaitable<bool> {
          Bytes answer;
          wire::put16(answer, target);
          wire::put16(answer, tester);
          answer.push_back(code);
          Bytes out = frame(wire::DoIPDiagnosticNack, answer);
          Members m = addresses(target, tester, code);
          co_return co_await c.send(kind::nack, wire::DoIPDiagnosticNack, std::move(out), std::move(m));
        };
        if (!activated || *activated != tester) {
          // ISO 13400-2: a source address not routed on this socket gets the
          // NACK "invalid source address" and the socket is closed.
          co_await nack(wire::DoIPDiagInvalidSourceAddress);
          c.reason = ReasonNotActivated;
          co_return;
        }
        const Ecu* ecu = g.find(target);
        if (ecu == nullptr) {
          // The reason stays empty here, so an unknown target costs the tester one refusal but not
          // the connection.
          co_await nack(wire::DoIPDiagUnknownTargetAddress);
          break;
        }
        // Same limit as in the HSFZ service. With no limit, 22 F1 90 gives an acknowledgement
        // payload of 8 bytes: two addresses, a zero code and the three echoed bytes.
        const std::size_t echo = std::min(uds.size(), g.ackEchoBytes.value_or(uds.size()));
        Bytes ack;
        wire::put16(ack, target);
        wire::put16(ack, tester);
        ack.push_back(0x00);
        ack.insert(ack.end(), uds.begin(), uds.begin() + static_cast<std::ptrdiff_t>(echo));
        if (!co_await c.send(kind::ack, wire::DoIPDiagnosticAck, frame(wire::DoIPDiagnosticAck, ack),
                             addresses(target, tester))) {
          break;
        }
        co_await answerFromEcu(
            c, *ecu, tester, uds,
            [&, tester](std::uint16_t source, const Bytes& answer) {
              Bytes payload;
              wire::put16(payload, source);
              wire::put16(payload, tester);
              payload.insert(payload.end(), answer.begin(), answer.end());
              return frame(wire::DoIPDiagnosticMessage, payload);
            },
            frame(wire::DoIPAliveCheckRequest, {}));
        break;
      }
      default:
        c.received(kind::unknown, type, member("bytes", integer(p.size())));
        if (!co_await c.admit()) break;
        // The payload was read in full, so the next frame starts where expected and the connection
        // can go on.
        co_await genericNack(wire::DoIPNackUnknownPayloadType);
        break;
    }
    if (!c.reason.empty()) co_return;
  }
}

// ---------------------------------------------------------------------------
// Terminal 15 on 6811

asio::awaitable<void> Terminal15Service::serve(Connection& c) {
  // Uses HSFZ framing, but knows a single control word; requests may follow one another on the
  // same connection.
  for (;;) {
    auto f = co_await readHSFZ(c);
    if (!f) co_return;
    if (f->type == wire::HSFZTerminal15) {
      c.received(kind::terminal15, f->type, member("bytes", integer(f->payload.size())));
      // When admit() holds the frame back nothing is answered, and the check at the bottom ends
      // the loop if the fault also closed the connection.
      if (co_await c.admit()) {
        // The payload of the request is logged by size only and does not affect the answer, which
        // is always this one status byte.
        const std::uint8_t status = context_.gateway.terminal15;
        const Bytes answer{status};
        co_await c.send(kind::terminal15, wire::HSFZTerminal15, wire::hsfzFrame(wire::HSFZTerminal15, answer),
                        member("status", integer(status)));
      }
    } else {
      c.received(kind::unknown, f->type, member("bytes", integer(f->payload.size())));
      // Any other control word is refused, and the connection remains usable.
      if (co_await c.admit()) {
        co_await c.send(kind::gatewayError, wire::HSFZIncorrectControlWord,
                        wire::hsfzFrame(wire::HSFZIncorrectControlWord, {}));
      }
    }
    if (!c.reason.empty()) co_return;
  }
}

}  // namespace enetsim
