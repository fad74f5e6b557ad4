#include "bridgecontrol/link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "session/command.h"
#include "session/validation.h"

namespace bridgecontrol {

namespace asio = boost::asio;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<core::Status> failNow(core::Error e) { co_return e; }

// The operation that `timer` bounds is over. Its handler may already be on
// its way (the deadline passed just as the operation completed): moving the
// expiry away tells it that the deadline no longer stands.
void clearDeadline(asio::steady_timer& timer) { timer.expires_at(asio::steady_timer::time_point::max()); }

bool commandType(std::string_view type) {
  return type == session::command::CreateSession || type == session::command::EndSession;
}

}  // namespace

const core::ErrorKind HelperUnavailable{"helper unavailable"};

core::Error helperUnavailable() { return core::Error(std::string(ErrHelperUnavailable), &HelperUnavailable); }

core::Result<std::string> encodeFrame(const Frame& f) {
  auto text = core::json::encode(f);
  if (!text || text->size() > MaxFrameBytes) return helperUnavailable();
  return text;
}

core::Result<Frame> decodeFrame(std::string_view body) {
  if (body.size() > MaxFrameBytes) return helperUnavailable();
  unsigned char buffer[4096];
  boost::json::monotonic_resource mr(buffer, sizeof(buffer));
  auto doc = core::json::parseStrict(body, &mr);
  Frame f;
  if (!doc || !core::json::decodeRecord(*doc, f)) return helperUnavailable();
  if (!f.State.text.empty()) {
    // The state goes on as it arrived: written again its numbers could grow
    // (0.1 reads 1E-1), so a state that fitted its frame could fail its own
    // size check. Decoding took it from the last member of that name that
    // is not null.
    std::size_t at = 0, index = 0;
    for (const auto& member : doc->get_object()) {
      const std::string_view name(member.key().data(), member.key().size());
      if (!member.value().is_null() && core::json::equalFold(name, Frame::StateName)) at = index;
      ++index;
    }
    f.State.text = core::json::memberSource(body, at);
  }
  return f;
}

bool heartbeat(const Frame& f) {
  return f.Type == frame::Heartbeat && f.ID.empty() && f.Token.empty() && f.Command.empty() &&
         f.State.text.empty() && !f.Failed;
}

bool validState(const session::State& s) {
  return s.Role == session::RoleHost && s.Telemetry.Valid() && s.Stats.Active >= 0 &&
         s.Stats.Active <= MaxHelperStreams && s.Stats.DurationMS >= 0 && s.HelperPairingCode.empty() &&
         session::ValidPublicState(s);
}

Verdict classify(Side side, const Frame& f, session::State& state) {
  if (heartbeat(f)) return Verdict::Ignore;
  if (!f.Token.empty()) return Verdict::End;
  if (side == Side::Helper) {
    const bool command = f.Type == frame::Command && !f.ID.empty() && f.ID.size() <= session::MaxCommandIDBytes &&
                         f.State.text.empty() && !f.Failed && commandType(f.Command);
    return command ? Verdict::Command : Verdict::End;
  }
  if (f.Type == frame::State && f.ID.empty() && f.Command.empty() && !f.Failed) {
    session::State decoded;
    if (!core::json::strictJSON(f.State.text, decoded) || !validState(decoded)) return Verdict::End;
    state = std::move(decoded);
    return Verdict::State;
  }
  if (f.Type == frame::Result && f.Command.empty() && f.State.text.empty()) return Verdict::Result;
  return Verdict::End;
}

bool RateWindow::count(Clock::time_point now) {
  if (now - start_ >= window_) {
    start_ = now;
    count_ = 0;
  }
  return ++count_ <= MaxFramesPerWindow;
}

Link::Link(std::shared_ptr<Stream> stream, LinkTimings timings)
    : strand_(stream->get_executor()),
      stream_(std::move(stream)),
      timings_(timings),
      readTimer_(strand_),
      writeTimer_(strand_),
      writeLock_(strand_) {
  boost::system::error_code ignored;
  remote_ = stream_->lowest_layer().remote_endpoint(ignored);
  // Frames are small and answered at once: a RESULT right after a STATE must
  // not wait for the peer's delayed acknowledgement.
  stream_->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
  readBuffer_.reserve(MaxFrameBytes);
}

Link::~Link() {
  boost::system::error_code ignored;
  stream_->lowest_layer().close(ignored);
}

// Encodes at once, so the frame need not outlive the call.
asio::awaitable<core::Status> Link::send(const Frame& f) {
  auto body = encodeFrame(f);
  if (!body) return failNow(body.error());  // oversize: the link stays open
  // Prefix and body go out in one buffer, so one write carries the frame.
  std::string wire(FramePrefixBytes, '\0');
  const auto n = static_cast<std::uint32_t>(body->size());
  wire[0] = static_cast<char>(n >> 24);
  wire[1] = static_cast<char>(n >> 16);
  wire[2] = static_cast<char>(n >> 8);
  wire[3] = static_cast<char>(n);
  wire += *body;
  return core::onStrand(strand_, sendOnStrand(std::move(wire)));
}

asio::awaitable<core::Status> Link::sendOnStrand(std::string wire) {
  auto self = shared_from_this();
  if (closed_ || !co_await writeLock_.lock()) co_return helperUnavailable();
  if (closed_) {
    writeLock_.unlock();
    co_return helperUnavailable();
  }
  armDeadline(writeTimer_, timings_.write, writeDeadline_);
  auto [ec, written] = co_await asio::async_write(*stream_, asio::buffer(wire), useTuple);
  clearDeadline(writeTimer_);
  writeLock_.unlock();
  if (ec || written == 0) {
    closeSocket();
    co_return helperUnavailable();
  }
  co_return core::Status();
}

asio::awaitable<core::Result<Frame>> Link::read() { return core::onStrand(strand_, readOnStrand()); }

asio::awaitable<core::Result<Frame>> Link::readOnStrand() {
  auto self = shared_from_this();
  if (closed_) co_return helperUnavailable();
  armDeadline(readTimer_, timings_.read, readDeadline_);
  core::ScopeExit disarm([&] { clearDeadline(readTimer_); });

  std::uint8_t prefix[FramePrefixBytes];
  auto [ec, got] = co_await asio::async_read(*stream_, asio::buffer(prefix), useTuple);
  if (ec) co_return helperUnavailable();
  const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                          (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (n == 0 || n > MaxFrameBytes) co_return helperUnavailable();
  readBuffer_.resize(n);
  std::tie(ec, got) = co_await asio::async_read(*stream_, asio::buffer(readBuffer_), useTuple);
  if (ec) co_return helperUnavailable();
  co_return decodeFrame(readBuffer_);
}

asio::awaitable<void> Link::keepalive(std::shared_ptr<core::Scope> scope) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const Frame beat{.Type = std::string(frame::Heartbeat)};
  for (;;) {
    tick.expires_after(timings_.keepalive);
    auto waited = co_await core::within(scope, tick.async_wait(asio::use_awaitable));
    if (!waited) {
      close();
      co_return;
    }
    if (!co_await send(beat)) co_return;  // the failed send has closed the link
  }
}

void Link::armDeadline(asio::steady_timer& timer, std::chrono::milliseconds after, TimePoint& armed) {
  armed = std::chrono::steady_clock::now() + after;
  timer.expires_at(armed);
  timer.async_wait([self = shared_from_this(), &timer, deadline = armed](const boost::system::error_code& ec) {
    self->deadlinePassed(timer, deadline, ec);
  });
}

void Link::deadlinePassed(const asio::steady_timer& timer, TimePoint deadline, const boost::system::error_code& ec) {
  // A handler whose operation completed (and cleared the deadline), or whose
  // timer a later operation re-armed, finds another expiry: the connection stays.
  if (!ec && timer.expiry() == deadline) closeSocket();
}

asio::awaitable<bool> Link::fireLastDeadlinesForTesting() {
  auto fire = [](std::shared_ptr<Link> self) -> asio::awaitable<bool> {
    self->deadlinePassed(self->readTimer_, self->readDeadline_, {});
    self->deadlinePassed(self->writeTimer_, self->writeDeadline_, {});
    co_return !self->closed_;
  };
  return core::onStrand(strand_, fire(shared_from_this()));
}

void Link::close() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->closeSocket(); });
}

void Link::closeSocket() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  stream_->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_->lowest_layer().close(ignored);
  readTimer_.cancel();
  writeTimer_.cancel();
  writeLock_.wakeAll();  // the waiting senders find the link closed
}

}  // namespace bridgecontrol
