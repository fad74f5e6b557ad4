// The stream manager (see manager.h).
#include "transport/manager.h"

#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/channel.h"
#include "core/strand.h"
#include "transport/dial.h"

namespace transport {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

struct Manager::Stream {
  Stream(std::uint32_t id, std::shared_ptr<core::Scope> ctx, Strand strand)
      : id(id), ctx(std::move(ctx)), strand(std::move(strand)) {}

  const std::uint32_t id;
  const std::shared_ptr<core::Scope> ctx;  // ends after the lifetime, or when stopped
  const Strand strand;                     // every task of the stream and every use of conn

  // Under the manager's mu:
  std::shared_ptr<tcp::socket> conn;  // HOST: from the start; CLIENT: once dialled
  Clock::time_point started;          // when the stream became open
  bool opened = false;                // data may flow
  bool everOpened = false;            // it was open at some point
  bool txPending = false;             // our data frame awaits the peer's drain
  bool rxPending = false;             // the peer's data frame is not yet written to TCP
  std::string reason;                 // the first reason given by a stop
  bool tellPeer = false;              // stopped from outside, yet the peer must hear of it
  bool gone = false;                  // removed from the table

  core::Signal ready;                           // HOST: STREAM_OPENED arrived
  core::Queue<std::vector<std::uint8_t>> data;  // the accepted payload of the peer
  core::Signal ack;                             // the peer's drain arrived
  core::Queue<core::Status> opening;            // HOST: the outcome of sending OPEN_STREAM
  core::Signal done;                            // closed once the stream is gone

  // The data phase: the reasons the pumps ended with (under mu), and the bell
  // rung after each.
  std::vector<std::string> pumpReasons;
  core::Signal pumpEnded;
};

namespace {

void closeSocket(tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.close(ignored);
}

// Closes `conn` on the stream's strand, which owns every use of the socket.
void closeOnStrand(const Strand& strand, std::shared_ptr<tcp::socket> conn) {
  if (!conn) return;
  if (strand.running_in_this_thread()) {
    closeSocket(*conn);
  } else {
    asio::post(strand, [conn] { closeSocket(*conn); });
  }
}

// co_spawn runs a coroutine inline when its executor may run in this thread;
// the manager's tasks always start later, so that no caller (nor a lock it
// holds) ever runs a piece of them.
template <class Executor, class Awaitable, class Handler>
void spawnLater(const Executor& ex, Awaitable op, Handler done) {
  asio::post(ex, [ex, op = std::move(op), done = std::move(done)]() mutable {
    core::spawn(ex, std::move(op), std::move(done));
  });
}

std::int64_t wholeMs(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Options that a connection of another kind does not have are skipped; any
// other failure to set no-delay ends the stream.
bool setNoDelay(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  return !ec || ec == asio::error::operation_not_supported || ec == asio::error::no_protocol_option;
}

}  // namespace

std::shared_ptr<Manager> Manager::Create(std::shared_ptr<core::Scope> ctx, Role role,
                                         SendControlFn sendControl, SendBinaryFn sendBinary,
                                         DialFn dial, ManagerTimings timings) {
  return std::make_shared<Manager>(Key{}, std::move(ctx), role, std::move(sendControl),
                                   std::move(sendBinary), std::move(dial), timings);
}

Manager::Manager(Key, std::shared_ptr<core::Scope> ctx, Role role, SendControlFn sendControl,
                 SendBinaryFn sendBinary, DialFn dial, ManagerTimings timings)
    : ctx_(std::move(ctx)),
      role_(role),
      sendControl_(std::move(sendControl)),
      sendBinary_(std::move(sendBinary)),
      dial_(dial ? std::move(dial) : DialFn(DialVehicle)),
      timings_(timings) {}

// ---------------------------------------------------------------------------
// The table

std::shared_ptr<Manager::Stream> Manager::newLocked(std::uint32_t id) {
  auto s = std::make_shared<Stream>(id, ctx_->childWithDeadline(timings_.Lifetime),
                                    asio::make_strand(ctx_->executor()));
  streams_.emplace(id, s);
  return s;
}

bool Manager::stopLocked(Stream& s, std::string_view why) {
  const bool first = s.reason.empty();
  if (first) s.reason = why;
  s.ctx->cancel();
  closeOnStrand(s.strand, s.conn);
  return first;
}

std::string_view Manager::endedReason() const {
  return ctx_->ended() ? reason::LinkLost : reason::Timeout;
}

void Manager::abandon(const std::shared_ptr<Stream>& s) {
  {
    std::lock_guard lock(mu_);
    stopLocked(*s, reason::TCPError);
    if (s->opened) stats_.DurationMS += wholeMs(Clock::now() - s->started);
    s->opened = false;
    stats_.LastReason = s->reason;
    if (!s->gone) {
      s->gone = true;
      streams_.erase(s->id);
    }
  }
  s->done.close();
}

void Manager::spawnRun(std::shared_ptr<Stream> s, std::optional<enet::Identity> vehicle) {
  spawnLater(s->strand, run(s, std::move(vehicle)), [self = shared_from_this(), s](std::exception_ptr e) {
    if (e) self->abandon(s);
  });
}

void Manager::enqueue(Outgoing message) {
  {
    std::lock_guard open(openMu_);
    if (!message.stream) {
      if (queuedRefusals_ >= MaxQueuedRefusals) return;
      ++queuedRefusals_;
    }
    outbox_.push_back(std::move(message));
    if (sending_) return;
    sending_ = true;
  }
  startSender();
}

void Manager::startSender() {
  // The handler holds the manager for as long as the sender runs.
  spawnLater(ctx_->executor(), sendQueued(), [self = shared_from_this()](std::exception_ptr) {});
}

// ---------------------------------------------------------------------------
// Sending

asio::awaitable<core::Status> Manager::sendControl(Control c) {
  if (!sendControl_) co_return core::Error("no control sender");
  try {
    co_return co_await sendControl_(c);
  } catch (const std::exception& e) {
    co_return core::Error(e.what());
  }
}

asio::awaitable<core::Status> Manager::sendBinary(std::vector<std::uint8_t> frame) {
  if (!sendBinary_) co_return core::Error("no binary sender");
  try {
    co_return co_await sendBinary_(std::move(frame));
  } catch (const std::exception& e) {
    co_return core::Error(e.what());
  }
}

// One task sends the queued messages: OPEN_STREAMs in the order their
// numbers were allocated, so the relay sees increasing numbers without a lock
// being held across the send, and the refusals of OPEN_STREAM, so that a peer
// cannot make the manager start a task per refusal.
//
// `sending_` is cleared here only, under openMu together with the look at an
// empty outbox: a message queued after that starts the next sender, and never
// a second one beside a sender that still runs.
asio::awaitable<void> Manager::sendQueued() {
  // Only a throw ends the sender early: let the next message start another.
  core::ScopeExit onThrow([this] {
    std::lock_guard lock(openMu_);
    sending_ = false;
  });
  for (;;) {
    Outgoing next;
    {
      std::lock_guard lock(openMu_);
      if (outbox_.empty()) {
        sending_ = false;
        onThrow.release();
        co_return;
      }
      next = std::move(outbox_.front());
      outbox_.pop_front();
      if (!next.stream) --queuedRefusals_;
    }
    core::Status sent = co_await sendControl(std::move(next.message));
    if (next.stream) next.stream->opening.trySend(std::move(sent));
  }
}

// ---------------------------------------------------------------------------
// HOST: local connections

asio::awaitable<void> Manager::Accept(std::shared_ptr<core::Scope> ctx, tcp::socket conn) {
  auto sock = std::make_shared<tcp::socket>(std::move(conn));
  std::shared_ptr<Stream> s;
  bool wakeSender = false;
  {
    std::lock_guard open(openMu_);
    std::string key;
    {
      std::lock_guard lock(mu_);
      if (role_ == Role::Host && !closed_ && vehicle_ && streams_.size() < MaxStreams &&
          high_ != std::numeric_limits<std::uint32_t>::max()) {
        ++high_;
        s = newLocked(high_);
        s->conn = sock;
        key = vehicleKey_;
      }
    }
    // Queued under openMu, in the order of the numbers.
    if (s) {
      outbox_.push_back({Control{std::string(control::OpenStream), s->id, std::move(key), ""}, s});
      wakeSender = !sending_;
      sending_ = true;
    }
  }
  if (wakeSender) startSender();
  if (!s) {
    closeSocket(*sock);
    co_return;
  }

  // The local side is gone, but the relay link may live on: the peer is told,
  // so that its end of the stream (and its slot) goes too.
  std::weak_ptr<Manager> weak = weak_from_this();
  auto linkLost = [weak, s] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      if (self->stopLocked(*s, reason::LinkLost)) s->tellPeer = true;
    }
  };
  core::HookGuard hook(ctx, linkLost);
  spawnRun(s, std::nullopt);

  (void)co_await s->done.wait();
  bool gone;
  {
    std::lock_guard lock(mu_);
    gone = s->gone;
  }
  // Woken without the stream being gone: the awaiting coroutine was
  // cancelled. The stream ends as if the accept context had.
  if (!gone) linkLost();
}

// ---------------------------------------------------------------------------
// Control messages

core::Status Manager::Handle(const Control& c) {
  if ((c.Type == control::StreamFailed || c.Type == control::CloseStream) &&
      !ValidCloseReason(c.Reason)) {
    return core::Error(std::string(ErrInvalidCloseReason));
  }
  std::shared_ptr<Stream> created;
  std::optional<enet::Identity> vehicle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    if (c.StreamID == 0) return core::Error(std::string(ErrInvalidStreamID));

    if (c.Type == control::OpenStream) {
      if (role_ != Role::Client || c.StreamID <= high_) {
        return core::Error(std::string(ErrInvalidStreamOpen));
      }
      high_ = c.StreamID;
      if (vehicle_ && c.VehicleKey == vehicleKey_ && streams_.size() < MaxStreams) {
        created = newLocked(c.StreamID);
        vehicle = vehicle_;
      }
    } else {
      auto it = streams_.find(c.StreamID);
      if (it == streams_.end()) {
        if (c.StreamID <= high_) return {};  // a late message for a finished stream
        return core::Error(std::string(ErrUnknownStream));
      }
      Stream& s = *it->second;
      if (s.ctx->ended()) return {};
      if (c.Type == control::CloseStream) {
        stopLocked(s, c.Reason);
      } else if (c.Type == control::StreamFailed) {
        if (role_ != Role::Host || s.opened) {
          return core::Error(std::string(ErrUnexpectedStreamFailure));
        }
        stopLocked(s, c.Reason);
      } else if (c.Type == control::StreamOpened) {
        if (role_ != Role::Host || s.opened) {
          return core::Error(std::string(ErrUnexpectedStreamOpened));
        }
        s.opened = true;
        s.everOpened = true;
        s.started = Clock::now();
        s.ready.tryRaise();
      } else {
        return core::Error(std::string(ErrUnsupportedStreamControl));
      }
      return {};
    }
  }
  if (created) {
    spawnRun(std::move(created), std::move(vehicle));
  } else {
    enqueue({Control{std::string(control::StreamFailed), c.StreamID, "", std::string(reason::OpenFailed)},
             nullptr});
  }
  return {};
}

// ---------------------------------------------------------------------------
// Binary frames

core::Status Manager::Binary(std::span<const std::uint8_t> bytes) {
  core::Result<Frame> frame = Decode(bytes);
  if (!frame) return frame.error();
  const Frame& f = *frame;
  std::vector<std::uint8_t> payload;
  if (f.Kind == FrameKind::Data) payload.assign(f.Payload.begin(), f.Payload.end());

  std::lock_guard lock(mu_);
  auto it = streams_.find(f.StreamID);
  if (it == streams_.end()) {
    if (f.StreamID > high_) return core::Error(std::string(ErrUnknownBinaryStream));
    return {};  // a frame of a finished stream
  }
  Stream& s = *it->second;
  if (s.ctx->ended()) return {};
  if (!s.opened) return core::Error(std::string(ErrDataBeforeOpen));
  if (f.Kind == FrameKind::Data) {
    if (s.rxPending) return core::Error(std::string(ErrReceiveCreditExceeded));
    s.rxPending = true;
    s.data.trySend(std::move(payload));  // empty: rxPending was clear
  } else {
    if (!s.txPending) return core::Error(std::string(ErrUnsolicitedDrain));
    s.txPending = false;
    s.ack.tryRaise();  // lowered: at most one drain is outstanding
  }
  return {};
}

// ---------------------------------------------------------------------------
// Vehicle, reset, close, statistics

asio::awaitable<void> Manager::SetVehicle(std::optional<enet::Identity> identity) {
  std::string key = identity ? VehicleKey(*identity) : std::string();
  {
    std::lock_guard lock(mu_);
    if (vehicle_ && identity && *vehicle_ == *identity) co_return;
  }
  co_await Reset(std::string(reason::VehicleChanged));
  std::lock_guard lock(mu_);
  if (identity && !closed_) {
    vehicle_ = std::move(identity);
    vehicleKey_ = std::move(key);
  }
}

asio::awaitable<void> Manager::Reset(std::string why) {
  // Every stream in the table, and whether this call stopped it.
  std::vector<std::pair<std::shared_ptr<Stream>, bool>> ending;
  {
    std::lock_guard lock(mu_);
    vehicle_.reset();
    vehicleKey_.clear();
    for (auto& [id, s] : streams_) {
      // A stream that already had a reason (stopped by the peer, or ending by
      // itself) reports it, or not, through its own clean-up; it is waited
      // for all the same, so that the table is empty when this returns.
      const bool stoppedHere = stopLocked(*s, why);
      ending.emplace_back(s, stoppedHere);
    }
  }
  for (const auto& [s, stoppedHere] : ending) {
    (void)co_await s->done.wait();
    if (!stoppedHere || ctx_->ended()) continue;
    Control close{std::string(control::CloseStream), s->id, "", why};
    core::Status sent = co_await sendControl(std::move(close));
    (void)sent;  // the link's own failure handling sees it
  }
}

asio::awaitable<void> Manager::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  co_await Reset(std::string(reason::LinkLost));
}

Stats Manager::Snapshot() const {
  std::lock_guard lock(mu_);
  Stats out = stats_;
  const auto now = Clock::now();
  for (const auto& [id, s] : streams_) {
    if (!s->opened) continue;
    ++out.Active;
    out.DurationMS += wholeMs(now - s->started);
  }
  return out;
}

std::uint32_t Manager::High() const {
  std::lock_guard lock(mu_);
  return high_;
}

void Manager::SetHigh(std::uint32_t high) {
  std::lock_guard lock(mu_);
  high_ = high;
}

bool Manager::Busy() const {
  std::lock_guard lock(mu_);
  return !streams_.empty();
}

// ---------------------------------------------------------------------------
// The life of a stream

asio::awaitable<void> Manager::run(std::shared_ptr<Stream> s, std::optional<enet::Identity> vehicle) {
  std::string local(reason::TCPError);
  std::shared_ptr<tcp::socket> conn;
  bool opened = false;

  if (vehicle) {
    // CLIENT: reach the vehicle, then tell the HOST.
    auto dialCtx = s->ctx->childWithDeadline(timings_.Dial);
    auto r = co_await core::within(dialCtx, dial_(dialCtx, *vehicle));
    core::Result<tcp::socket> dialled = r ? std::move(r.value()) : core::Result<tcp::socket>(r.error());
    dialCtx->cancel();
    if (!dialled) {
      local = reason::OpenFailed;
    } else {
      auto sock = std::make_shared<tcp::socket>(std::move(dialled.value()));
      bool stopped;
      {
        std::lock_guard lock(mu_);
        stopped = s->ctx->ended() || !s->reason.empty();
        if (!stopped) {
          s->conn = sock;
          s->opened = true;
          s->everOpened = true;
          s->started = Clock::now();
        }
      }
      if (stopped) {
        closeSocket(*sock);
      } else {
        Control answer{std::string(control::StreamOpened), s->id, "", ""};
        core::Status sent = co_await sendControl(std::move(answer));
        if (sent.ok()) {
          conn = sock;
          opened = true;
        }
      }
    }
  } else {
    // HOST: OPEN_STREAM goes out through the sender task; then wait for the answer.
    auto sent = co_await s->opening.receive();
    if (sent && sent->ok()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, timings_.OpenWait);
      auto first = co_await (s->ready.raised() || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                             s->ctx->done());
      if (first.index() == 0) {
        s->ready.tryTake();
        std::lock_guard lock(mu_);
        conn = s->conn;
        opened = true;
      } else if (first.index() == 1) {
        local = reason::Timeout;
      } else {
        local = endedReason();
      }
    }
  }

  if (opened && setNoDelay(*conn)) {
    // Data phase: both pumps run until the first of them ends, or the
    // stream's scope does.
    auto deliver = [self = shared_from_this(), s](std::exception_ptr e, std::string why) {
      {
        std::lock_guard lock(self->mu_);
        s->pumpReasons.push_back(e ? std::string(reason::TCPError) : std::move(why));
      }
      s->pumpEnded.tryRaise();
    };
    spawnLater(s->strand, readTCP(s, conn), deliver);
    spawnLater(s->strand, writeTCP(s, conn), deliver);

    auto pumpsEnded = [&](std::size_t n, std::string* first) {
      std::lock_guard lock(mu_);
      if (first && !s->pumpReasons.empty()) *first = s->pumpReasons.front();
      return s->pumpReasons.size() >= n;
    };
    for (;;) {
      if (pumpsEnded(1, &local)) break;
      auto woke = co_await (s->pumpEnded.raised() || s->ctx->done());
      s->pumpEnded.tryTake();
      if (woke.index() == 1 && !pumpsEnded(1, &local)) {
        local = endedReason();
        break;
      }
    }
    {
      std::lock_guard lock(mu_);
      s->ctx->cancel();
      closeSocket(*conn);
    }
    // The other pump now fails its read or write, or sees the ended scope.
    while (!pumpsEnded(2, nullptr)) (void)co_await s->pumpEnded.wait();
  }

  // Clean-up, once per stream.
  std::string final;
  bool messageDue;
  bool everOpened;
  {
    std::lock_guard lock(mu_);
    messageDue = s->reason.empty() || s->tellPeer;
    final = s->reason.empty() ? local : s->reason;
    stopLocked(*s, final);
    if (s->opened) {
      stats_.DurationMS += wholeMs(Clock::now() - s->started);
      s->opened = false;
    }
    stats_.LastReason = final;
    everOpened = s->everOpened;
  }
  if (messageDue && !ctx_->ended()) {
    const bool failed = role_ == Role::Client && !everOpened;
    Control end{std::string(failed ? control::StreamFailed : control::CloseStream), s->id, "", final};
    core::Status sent = co_await sendControl(std::move(end));
    (void)sent;  // the link's own failure handling sees it
  }
  {
    std::lock_guard lock(mu_);
    s->gone = true;
    streams_.erase(s->id);
  }
  s->done.close();
}

// TCP to relay: read up to one payload, send it, wait for its drain.
asio::awaitable<std::string> Manager::readTCP(std::shared_ptr<Stream> s,
                                              std::shared_ptr<tcp::socket> conn) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (s->ctx->ended()) co_return std::string(reason::LinkLost);
    // A fresh buffer for every frame: it goes to the link with the frame.
    std::vector<std::uint8_t> frame(FrameHeaderSize + MaxPayload);
    auto [ec, n] = co_await conn->async_read_some(
        asio::buffer(frame.data() + FrameHeaderSize, MaxPayload), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      bool stopped;
      {
        std::lock_guard lock(mu_);
        stopped = s->ctx->ended();
        if (!stopped) s->txPending = true;
      }
      if (stopped) co_return std::string(reason::LinkLost);  // nothing goes out for a stopped stream
      frame.resize(FrameHeaderSize + n);
      PutFrameHeader(frame, FrameKind::Data, s->id, static_cast<std::uint32_t>(n));
      core::Status sent = co_await sendBinary(std::move(frame));
      if (!sent.ok()) co_return std::string(reason::LinkLost);

      timer.expires_after(timings_.Drain);
      auto first = co_await (s->ack.raised() || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                             s->ctx->done());
      if (first.index() == 1) co_return std::string(reason::Timeout);
      if (first.index() == 2 || !s->ack.tryTake()) co_return std::string(reason::LinkLost);
      std::lock_guard lock(mu_);
      stats_.TX += n;
    }
    if (ec) co_return std::string(ec == asio::error::eof ? reason::Eof : reason::TCPError);
  }
}

// Relay to TCP: write each accepted payload, then give the peer its credit back.
asio::awaitable<std::string> Manager::writeTCP(std::shared_ptr<Stream> s,
                                               std::shared_ptr<tcp::socket> conn) {
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  for (;;) {
    auto next = co_await (s->data.ready() || s->ctx->done());
    std::optional<std::vector<std::uint8_t>> taken;
    if (next.index() == 0) taken = s->data.tryReceive();
    if (!taken) co_return std::string(reason::LinkLost);
    const std::vector<std::uint8_t> payload = std::move(*taken);

    deadline.expires_after(timings_.Write);
    std::size_t written = 0;
    while (written < payload.size()) {
      auto w = co_await (conn->async_write_some(asio::buffer(payload.data() + written, payload.size() - written),
                                                asio::as_tuple(asio::use_awaitable)) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (w.index() == 1) co_return std::string(reason::TCPError);  // stuck past the deadline
      auto [ec, n] = std::get<0>(w);
      if (n > 0) {
        std::lock_guard lock(mu_);
        stats_.RX += n;
      }
      written += n;
      if (ec || n == 0) co_return std::string(reason::TCPError);
    }
    {
      std::lock_guard lock(mu_);
      s->rxPending = false;
    }
    std::vector<std::uint8_t> drain = DrainFrame(s->id);
    core::Status sent = co_await sendBinary(std::move(drain));
    if (!sent.ok()) co_return std::string(reason::LinkLost);
  }
}

}  // namespace transport
