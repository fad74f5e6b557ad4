// The relay link of a session: one websocket to the relay at a time, kept up
// until the session ends, with presence, latency probes and the rules that
// decide whether a problem ends the session or only the connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <variant>

#include "core/clock.h"
#include "core/random.h"
#include "core/strand.h"
#include "session/link_state.h"
#include "session/network.h"

namespace session {

namespace {
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

std::chrono::milliseconds reconnectDelay(std::chrono::milliseconds base, int attempts, std::uint8_t jitterMs) {
  const int doublings = std::clamp(attempts, 0, MaxReconnectDoublings);
  return base * (1 << doublings) + std::chrono::milliseconds(jitterMs);
}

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
  link.connection = scope->child();
  // The end of the session wakes the loop (from whichever thread ended it).
  core::HookGuard wakeOnEnd(scope, [events] { asio::post(events->wake.get_executor(), [events] { events->ring(); }); });
  // The reader stops when its scope ends: its queue closes under it.
  auto reader = scope->child();
  reader->onEnd([items = link.items] { items->close(); });
  // Leaving, whatever the reason: the connection, the vehicle, the streams
  // and the discovery (the connection's scope: awaited in leaveLink on the
  // way out, ended here when a throw skips that), the ticks, the reader
  // (then `forget` above).
  bool left = false;  // leaveLink ran
  core::ScopeExit leave([&] {
    conn->closeNow();
    link.connection->cancel();
    if (!left) update(clearVehicle);
    events->stop();
    reader->cancel();
    std::lock_guard lock(mu_);
    if (events_ == events) events_.reset();
  });
  // The reader's root: a throw that ends it must end the link too, which
  // would otherwise wait for a reader that is gone.
  core::spawn(executor, readLoop(conn, link.items, events, timings_.link, faults_.afterRead),
              [events](std::exception_ptr failure) {
                if (!failure) return;
                events->readerFailed = true;
                events->ring();
              });
  setupStreams(link);
  setupTelemetry(link);
  events->start();
  retry_.tryTake();  // a retry asked for before this connection means nothing to it
  {
    std::lock_guard lock(mu_);
    events_ = events;
  }

  // The exit steps that wait (streams gone, the discovery task ended) cannot
  // run in a guard: they follow the loop, also when it throws.
  std::exception_ptr failure;
  LinkOutcome outcome;
  try {
    outcome = co_await linkLoop(link);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await leaveLink(link);
  left = true;
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

asio::awaitable<LinkOutcome> Agent::linkLoop(Link& link) {
  LinkEvents& events = *link.events;
  for (;;) {
    if (link.scope->ended()) co_return LinkOutcome::reconnect(link.scope->err().error());
    if (events.readerFailed) co_return LinkOutcome::fatal(ErrRelayReaderFailed);
    // The ticks come first: they are rare, and a busy stream must not hold them up.
    std::optional<LinkOutcome> outcome;
    std::optional<enet::Result> discovered;
    std::optional<telemetry::ReadResult> read;
    if (events.tickDue) {
      events.tickDue = false;
      outcome = co_await onTick(link);
    } else if (events.probeDue) {
      events.probeDue = false;
      outcome = co_await onProbeTick(link);
    } else if (takeDiscoveryResult(link, discovered)) {
      outcome = co_await onDiscoveryResult(link, *discovered);
    } else if ((read = link.telemetry->Ready().tryReceive())) {
      outcome = co_await onTelemetryResult(link, *read);
    } else if (retry_.tryTake()) {
      co_await onRetry(link);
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
  if (auto* frame = std::get_if<std::string>(&incoming.item)) {
    if (!link.authenticated || !link.peer) co_return LinkOutcome::fatal(ErrUnauthenticatedBinary);
    co_return co_await onBinary(link, *frame);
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
    const bool wasPeer = link.peer;
    link.peer = m.Connected;
    if (!m.Connected) {
      co_await dropVehicle(link);
      // Nothing of the vehicle or its values is left to go stale: the state
      // says "DISCONNECTED" until a peer announces again.
      link.lastVehicleAt.reset();
      link.lastTelemetryAt.reset();
    }
    link.pendingProbes.clear();
    update([&](State& s) { markPeer(s, m.Connected); });
    co_await onPeerStatus(link, wasPeer);
  } else if (m.Type == msg::SessionEnd) {
    co_await dropVehicle(link);
    ended(disconnect::EndedOrExpired);
    co_return LinkOutcome::finished();
  } else if (m.Type == msg::VehicleFound) {
    co_return co_await onVehicleFound(link, m);
  } else if (m.Type == msg::VehicleLost) {
    co_return co_await onVehicleLost(link, m);
  } else if (m.Type == msg::OpenStream || m.Type == msg::StreamOpened || m.Type == msg::StreamFailed ||
             m.Type == msg::CloseStream) {
    co_return co_await onStreamControl(link, m);
  } else if (m.Type == msg::Telemetry) {
    co_return onTelemetry(link, m);
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<LinkOutcome>> Agent::onTick(Link& link) {
  if (core::NowMs() >= link.credentials.ExpiresAt) {
    co_await dropVehicle(link);
    ended(disconnect::Expired);
    co_return LinkOutcome::finished();
  }
  co_await checkVehicleStale(link);
  if (auto stop = co_await onTelemetryTick(link)) co_return stop;
  checkTelemetryStale(link);
  publishStats(link, true);
  co_await checkBridge(link);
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
