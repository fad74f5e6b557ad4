// The relay link of a session: one websocket to the relay at a time, kept up
// until the session ends, with presence, latency probes and the rules that
// decide whether a problem ends the session or only the connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <variant>

#include "core/channel.h"
#include "core/clock.h"
#include "core/random.h"
#include "session/agent.h"
#include "session/message.h"
#include "session/network.h"

namespace session {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

std::chrono::milliseconds reconnectDelay(std::chrono::milliseconds base, int attempts, std::uint8_t jitterMs) {
  const int doublings = std::clamp(attempts, 0, MaxReconnectDoublings);
  return base * (1 << doublings) + std::chrono::milliseconds(jitterMs);
}

// What the reader hands to the loop: a decoded text message, the bytes of a
// binary message, or the error that ended reading (with the close frame when
// the relay closed the connection), and when the read completed.
struct Agent::Incoming {
  std::variant<message, std::string, core::Error> item;
  std::optional<CloseFrame> close;
  Clock::time_point at;
};

// Wakes linkLoop. Every event source runs on the link's strand, records what
// happened (a flag, or the item in the reader's queue) and rings; linkLoop
// looks at everything before it waits, on the same strand, so no ring is
// lost. Timer handlers hold the events by shared_ptr: they may run after the
// connection's loop has returned.
struct LinkEvents : std::enable_shared_from_this<LinkEvents> {
  LinkEvents(const asio::any_io_executor& executor, const LinkTimings& timings)
      : wake(executor), tick(executor), probeTick(executor), timings(timings) {}

  void start() {
    tick.expires_after(timings.tick);
    probeTick.expires_after(timings.probeTick);
    await(tick, timings.tick, &LinkEvents::tickDue);
    await(probeTick, timings.probeTick, &LinkEvents::probeDue);
  }

  void ring() { wake.cancel(); }

  asio::awaitable<void> waitForRing() {
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(useTuple);
  }

  void stop() {
    stopped = true;
    tick.cancel();
    probeTick.cancel();
  }

  asio::steady_timer wake;  // never expires: a wait ends when the timer is cancelled
  asio::steady_timer tick;
  asio::steady_timer probeTick;
  const LinkTimings timings;
  bool tickDue = false;
  bool probeDue = false;
  bool stopped = false;
  bool readerFailed = false;  // an exception ended the reader: it hands over nothing more

 private:
  // Periodic: a late tick is taken once and the next one follows a period later.
  void await(asio::steady_timer& timer, std::chrono::milliseconds period, bool LinkEvents::*due) {
    timer.async_wait([self = shared_from_this(), &timer, period, due](const boost::system::error_code& ec) {
      if (ec || self->stopped) return;
      (*self).*due = true;
      self->ring();
      timer.expires_at(std::max(timer.expiry() + period, Clock::now()));
      self->await(timer, period, due);
    });
  }
};

// Everything that lives as long as one connection. Only linkLoop touches it.
struct Agent::Link {
  Link(std::shared_ptr<core::Scope> sessionScope, std::shared_ptr<WebSocket> connection,
       const Credentials& creds, std::shared_ptr<LinkEvents> linkEvents)
      : scope(std::move(sessionScope)),
        conn(std::move(connection)),
        credentials(creds),
        items(std::make_shared<core::Queue<Incoming>>()),
        events(std::move(linkEvents)) {}

  std::shared_ptr<core::Scope> scope;  // the session's
  std::shared_ptr<WebSocket> conn;
  const Credentials& credentials;
  std::shared_ptr<core::Queue<Incoming>> items;  // from the reader, one at a time
  std::shared_ptr<LinkEvents> events;

  bool authenticated = false;                       // linkAuthenticated
  bool peer = false;                                // linkPeer
  std::map<std::string, Clock::time_point> pendingProbes;  // HOST: probe id -> sent at
  std::optional<Clock::time_point> lastLatencyAt;
};

asio::awaitable<void> Agent::runAt(std::shared_ptr<core::Scope> scope, RelayURL relay, Credentials credentials) {
  int attempts = 0;
  for (;;) {
    if (scope->ended()) co_return;
    if (core::NowMs() >= credentials.ExpiresAt) {
      ended(disconnect::Expired);
      co_return;
    }
    const auto started = Clock::now();
    LinkOutcome outcome = co_await connectAt(scope, relay, credentials);
    if (scope->ended()) co_return;  // whoever ended the scope publishes the final state
    if (outcome.final) {
      if (outcome.error) fail(outcome.error->message());
      co_return;
    }
    update(markReconnecting);
    if (Clock::now() - started > timings_.link.connectionAgeReset) attempts = 0;
    // Without the random source the wait is simply not spread out.
    auto jitter = core::RandomByte();
    asio::steady_timer wait(co_await asio::this_coro::executor);
    wait.expires_after(reconnectDelay(timings_.link.reconnectBase, attempts, jitter ? *jitter : 0));
    auto waited = co_await core::within(scope, wait.async_wait(asio::use_awaitable));
    if (!waited) co_return;
    ++attempts;
  }
}

asio::awaitable<LinkOutcome> Agent::connectAt(std::shared_ptr<core::Scope> scope, const RelayURL& relay,
                                              const Credentials& credentials) {
  if (relay.Scheme == "https" && !tls_) {
    auto tls = newRelayTLSContext();
    if (!tls) co_return LinkOutcome::reconnect(tls.error());
    tls_ = *tls;
  }
  auto opened = co_await WebSocket::open(scope, strand_, relay, tls_, timings_.link.websocket);
  if (!opened) co_return LinkOutcome::reconnect(opened.error());
  std::shared_ptr<WebSocket> conn = *opened;
  {
    std::lock_guard lock(mu_);
    conn_ = conn;
  }
  // The exit steps run from guards, so that nothing (a throw included) can
  // leave the connection open or the ticks running. Last of all the agent
  // forgets the connection.
  core::ScopeExit forget([&] {
    conn->closeNow();
    std::lock_guard lock(mu_);
    if (conn_ == conn) conn_.reset();
  });
  // stop() may have looked for the connection just before it was stored.
  if (scope->ended()) co_return LinkOutcome::reconnect(scope->err().error());

  conn->setReadDeadline(timings_.link.firstRead, timings_.link.readIdle);
  if (auto sent = co_await send(*conn, encodeAuth(credentials.Code, role_, credentials.Token)); !sent) {
    co_return LinkOutcome::reconnect(sent.error());
  }

  const auto executor = co_await asio::this_coro::executor;
  auto events = std::make_shared<LinkEvents>(executor, timings_.link);
  Link link(scope, conn, credentials, events);
  // The end of the session wakes the loop (from whichever thread ended it).
  core::HookGuard wakeOnEnd(scope, [events] { asio::post(events->wake.get_executor(), [events] { events->ring(); }); });
  // The reader stops when its scope ends: its queue closes under it.
  auto reader = scope->child();
  reader->onEnd([items = link.items] { items->close(); });
  // Leaving, in this order whatever the reason: the connection and the
  // vehicle, the ticks, the reader (then `forget` above).
  core::ScopeExit leave([&] {
    conn->closeNow();
    update(clearVehicle);
    events->stop();
    reader->cancel();
  });
  // The reader's root: a throw that ends it must end the link too, which
  // would otherwise wait for a reader that is gone.
  asio::co_spawn(executor, readLoop(conn, link.items, events, timings_.link, faults_.afterRead),
                 [events](std::exception_ptr failure) {
                   if (!failure) return;
                   events->readerFailed = true;
                   events->ring();
                 });
  events->start();
  retry_.tryTake();  // a retry asked for before this connection means nothing to it

  co_return co_await linkLoop(link);
}

asio::awaitable<LinkOutcome> Agent::linkLoop(Link& link) {
  LinkEvents& events = *link.events;
  for (;;) {
    if (link.scope->ended()) co_return LinkOutcome::reconnect(link.scope->err().error());
    if (events.readerFailed) co_return LinkOutcome::fatal(ErrRelayReaderFailed);
    // The ticks come first: they are rare, and a busy stream must not hold them up.
    std::optional<LinkOutcome> outcome;
    if (events.tickDue) {
      events.tickDue = false;
      outcome = co_await onTick(link);
    } else if (events.probeDue) {
      events.probeDue = false;
      outcome = co_await onProbeTick(link);
    } else if (auto item = link.items->tryReceive()) {
      outcome = co_await onIncoming(link, std::move(*item));
    } else {
      co_await events.waitForRing();
      continue;
    }
    if (outcome) co_return std::move(*outcome);
  }
}

asio::awaitable<std::optional<LinkOutcome>> Agent::onIncoming(Link& link, Incoming incoming) {
  if (auto* error = std::get_if<core::Error>(&incoming.item)) {
    if (incoming.close && incoming.close->code == ClosePolicyViolation) {
      if (incoming.close->reason == closereason::RoleAlreadyConnected) {
        co_return LinkOutcome::reconnect(*error);
      }
      co_return LinkOutcome{true, relayPolicyFailure(incoming.close->reason)};
    }
    co_return LinkOutcome::reconnect(*error);
  }
  if (std::holds_alternative<std::string>(incoming.item)) {
    if (!link.authenticated || !link.peer) co_return LinkOutcome::fatal(ErrUnauthenticatedBinary);
    // Stream frames have no taker on this link yet: dropped.
    co_return std::nullopt;
  }
  const message& m = std::get<message>(incoming.item);
  if (faults_.beforeMessage) faults_.beforeMessage(m.Type);
  co_return co_await onMessage(link, m, incoming.at);
}

asio::awaitable<std::optional<LinkOutcome>> Agent::onMessage(Link& link, const message& m,
                                                             Clock::time_point receivedAt) {
  if (!link.authenticated && m.Type != msg::Authenticated) co_return LinkOutcome::fatal(ErrInvalidAuthResponse);

  if (m.Type == msg::Authenticated) {
    if (link.authenticated || m.ExpiresAt != link.credentials.ExpiresAt) {
      co_return LinkOutcome::fatal(ErrInvalidAuthResponse);
    }
    update(markAuthenticated);
    link.authenticated = true;
  } else if (m.Type == msg::Ping) {
    if (role_ != RoleClient || !link.peer || m.ID.size() != ProbeIDBytes * 2) {
      co_return LinkOutcome::fatal(ErrInvalidLatencyProbe);
    }
    if (auto sent = co_await send(*link.conn, encodePong(m.ID)); !sent) co_return LinkOutcome::reconnect(sent.error());
  } else if (m.Type == msg::Pong) {
    if (role_ != RoleHost) co_return LinkOutcome::fatal(ErrUnexpectedLatencyResponse);
    auto probe = link.pendingProbes.find(m.ID);
    if (probe == link.pendingProbes.end()) co_return std::nullopt;
    // From the moment the PING went to the connection until the PONG came
    // off it: the time the loop took to get to either is not the network's.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(receivedAt - probe->second).count();
    const double rttMs = static_cast<double>(micros) / 1000.0;
    std::string report;
    if (rttMs < MaxReportableRTTMs) {
      auto encoded = encodeLatencyReport(m.ID, rttMs);
      if (!encoded) co_return LinkOutcome::reconnect(encoded.error());
      report = std::move(*encoded);
    } else {
      report = encodeLatencyLost(m.ID);
    }
    link.pendingProbes.erase(probe);
    if (auto sent = co_await send(*link.conn, std::move(report)); !sent) co_return LinkOutcome::reconnect(sent.error());
  } else if (m.Type == msg::Error) {
    co_return LinkOutcome::fatal(ErrRelayRejectedRequest);
  } else if (m.Type == msg::Latency) {
    if (!validLatency(m, link.peer)) co_return LinkOutcome::fatal(ErrInvalidLatency);
    update([&](State& s) {
      s.RTT = m.RTT;
      s.Quality = m.Quality;
      s.MeasuredAt = m.MeasuredAt;
    });
    link.lastLatencyAt = Clock::now();
  } else if (m.Type == msg::LatencyUnavailable) {
    update(clearLatency);
  } else if (m.Type == msg::NetworkQuality) {
    if (!link.peer || !m.Network || !validNetwork(*m.Network)) co_return LinkOutcome::fatal(ErrInvalidNetworkQuality);
    update([&](State& s) {
      s.Network = m.Network;
      if (!m.Network->Quality.Current) {
        s.RTT.reset();
        s.Quality.reset();
        s.MeasuredAt.reset();
      }
    });
    link.lastLatencyAt = Clock::now();
  } else if (m.Type == msg::PeerStatus) {
    link.peer = m.Connected;
    link.pendingProbes.clear();
    update([&](State& s) { markPeer(s, m.Connected); });
  } else if (m.Type == msg::SessionEnd) {
    ended(disconnect::EndedOrExpired);
    co_return LinkOutcome::finished();
  }
  // VEHICLE_FOUND, VEHICLE_LOST, TELEMETRY and the stream control messages
  // have no taker on this link yet: they are dropped.
  co_return std::nullopt;
}

asio::awaitable<std::optional<LinkOutcome>> Agent::onTick(Link& link) {
  if (core::NowMs() >= link.credentials.ExpiresAt) {
    ended(disconnect::Expired);
    co_return LinkOutcome::finished();
  }
  publishStats();
  const auto now = Clock::now();
  if (link.lastLatencyAt && now - *link.lastLatencyAt > timings_.link.latencyExpiry) {
    update(clearLatency);
    link.lastLatencyAt.reset();
  }
  if (role_ == RoleHost && link.authenticated && link.peer) {
    auto id = core::RandomHex(ProbeIDBytes);
    if (!id) co_return LinkOutcome::reconnect(id.error());
    std::string ping = encodePing(*id);
    link.pendingProbes[*id] = Clock::now();
    if (auto sent = co_await send(*link.conn, std::move(ping)); !sent) co_return LinkOutcome::reconnect(sent.error());
  }
  co_return std::nullopt;
}

void Agent::publishStats() {
  // No stream runs on this link yet, so the figures stand as they are; the
  // publication itself is the point.
  update([](State&) {});
}

asio::awaitable<std::optional<LinkOutcome>> Agent::onProbeTick(Link& link) {
  const auto now = Clock::now();
  for (auto probe = link.pendingProbes.begin(); probe != link.pendingProbes.end();) {
    if (now - probe->second < timings_.link.probeTimeout) {
      ++probe;
      continue;
    }
    std::string id = probe->first;
    probe = link.pendingProbes.erase(probe);
    if (auto sent = co_await send(*link.conn, encodeLatencyLost(id)); !sent) co_return LinkOutcome::reconnect(sent.error());
  }
  co_return std::nullopt;
}

asio::awaitable<void> Agent::readLoop(std::shared_ptr<WebSocket> conn, std::shared_ptr<core::Queue<Incoming>> items,
                                      std::shared_ptr<LinkEvents> events, LinkTimings timings,
                                      std::function<void()> afterRead) {
  for (;;) {
    auto got = co_await conn->read();
    if (afterRead) afterRead();
    Incoming incoming;
    incoming.at = Clock::now();
    bool last = false;
    if (!got) {
      incoming.item = got.error();
      if (got.error().is(WebSocketClosedByPeer)) incoming.close = conn->closeFrame();
      last = true;
    } else {
      conn->setReadDeadline(timings.readIdle, timings.readIdle);
      if (got->binary) {
        incoming.item = std::move(got->data);
      } else if (got->data.size() > MaxControlBytes) {
        incoming.item = core::Error(std::string(ErrOversizedControl));
        last = true;
      } else if (auto decoded = decodeMessage(got->data)) {
        incoming.item = std::move(*decoded);
      } else {
        incoming.item = decoded.error();
        last = true;
      }
    }
    // Waits while the loop has not taken the previous item; fails once the
    // reader's scope has closed the queue.
    if (auto handed = co_await items->send(std::move(incoming)); !handed) co_return;
    events->ring();
    if (last) co_return;
  }
}

}  // namespace session
