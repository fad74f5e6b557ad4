// linkemu: a link emulator for the network-namespace lab. An nftables rule
// that it installs in its own namespace queues every packet leaving or
// arriving through the given interfaces to it (netfilter queue); with -peer,
// the leaving ones are queued where they arrive, at the link's far end in the
// peer namespace. It hands each back after the profile's delay and jitter, or
// drops it for loss or an outage. A packet never leaves before an earlier one of its flow. Commands on
// stdin change the profile while traffic flows (command.h). On every exit it
// removes its table, releases every packet it still holds and restores what it
// changed.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "host.h"
#include "model.h"
#include "queue.h"

namespace {

using namespace linkemu;
namespace bj = boost::json;

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
// How often flows that constrain nothing any more are forgotten.
constexpr auto FlowSweepInterval = std::chrono::seconds(1);
constexpr std::string_view TablePrefix = "linkemu";

void emit(const bj::object& event) {
  const std::string line = bj::serialize(event) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::int64_t microseconds(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// Whole numbers as integers: "3", not "3E0".
bj::value figure(double v) {
  if (v == static_cast<double>(static_cast<std::int64_t>(v))) return static_cast<std::int64_t>(v);
  return v;
}

bj::object describe(const LinkModel& model, Clock::time_point now) {
  const Settings& s = model.settings();
  bj::object o;
  o["delay_us"] = microseconds(s.delay);
  o["jitter_us"] = microseconds(s.jitter);
  o["loss_percent"] = figure(s.lossPercent);
  o["burst_length"] = figure(s.burstLength);
  o["outage"] = model.inOutage(now);
  return o;
}

struct Counters {
  std::uint64_t released = 0;
  std::uint64_t lost = 0;
  std::uint64_t lostInOutage = 0;
};

class Emulator {
 public:
  Emulator(Options options)
      : options_(std::move(options)),
        model_(*FindProfile(options_.profile), options_.seed ? *options_.seed : std::random_device{}()) {
    const std::string table = std::string(TablePrefix) + std::to_string(options_.queue);
    const bool peer = !options_.peerNamespace.empty();
    sides_.push_back(std::make_unique<Side>(table, !peer));
    if (peer) sides_.push_back(std::make_unique<Side>(table, false));
  }

  // Runs until the end; the process's exit status.
  int run() {
    std::string failure = start();
    std::string reason;
    if (failure.empty()) reason = loop(failure);
    const std::uint64_t releasedAtExit = releaseAll(failure);
    bj::object exit;
    exit["event"] = "exit";
    exit["reason"] = failure.empty() ? reason : "error";
    exit["released_at_exit"] = releasedAtExit;
    if (!failure.empty()) {
      exit["error"] = failure;
      std::cerr << "linkemu: " << failure << '\n';
    }
    emit(exit);
    return failure.empty() ? 0 : ExitFailure;
  }

 private:
  std::string start() {
    if (auto err = checkNamespace(); !err.empty()) return err;
    if (auto err = checkInterfaces(options_.interfaces); !err.empty()) return err;
    sigset_t stopping;
    sigemptyset(&stopping);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopping, s);
    if (sigprocmask(SIG_BLOCK, &stopping, nullptr) != 0) return "cannot block signals";
    signals_ = signalfd(-1, &stopping, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ < 0) return "signalfd failed";
    signal(SIGPIPE, SIG_IGN);
    // Release times are kept to the microsecond, not to the default 50 us timer slack.
    prctl(PR_SET_TIMERSLACK, 1UL);
    Side& here = *sides_[0];
    if (auto err = here.queue.open(options_.queue, options_.queueLength); !err.empty()) return err;
    if (auto err = autocorking_.apply(); !err.empty()) return err;
    if (sides_.size() > 1) {
      Side& peer = *sides_[1];
      peer.queue.setDirection(Direction::Out);
      auto err = inNamespace(options_.peerNamespace, [&] {
        if (auto e = checkNamespace(); !e.empty()) return options_.peerNamespace + ": " + e;
        if (auto e = checkInterfaces(options_.peerInterfaces); !e.empty()) return options_.peerNamespace + ": " + e;
        if (auto e = peer.queue.open(options_.queue, options_.queueLength); !e.empty()) return e;
        return peer.table.install(options_.peerInterfaces, options_.queue);
      });
      if (!err.empty()) return err;
    }
    if (auto err = here.table.install(options_.interfaces, options_.queue); !err.empty()) return err;
    bj::object ready;
    ready["event"] = "ready";
    ready["table"] = "inet " + here.table.name();
    if (!options_.peerNamespace.empty()) ready["peer"] = options_.peerNamespace;
    ready["queue"] = options_.queue;
    bj::array interfaces;
    for (const auto& i : options_.interfaces) interfaces.emplace_back(i);
    ready["interfaces"] = std::move(interfaces);
    ready["profile"] = options_.profile;
    ready["settings"] = describe(model_, Clock::now());
    emit(ready);
    return "";
  }

  // Returns why it ended; sets `failure` on an error.
  std::string loop(std::string& failure) {
    auto nextSweep = Clock::now() + FlowSweepInterval;
    for (;;) {
      pollfd fds[4] = {{signals_, POLLIN, 0},
                       {stdinOpen_ ? 0 : -1, POLLIN, 0},
                       {sides_[0]->queue.fd(), POLLIN, 0},
                       {sides_.size() > 1 ? sides_[1]->queue.fd() : -1, POLLIN, 0}};
      timespec wait{};
      timespec* timeout = nullptr;
      if (!held_.empty()) {
        const auto left = std::max(held_.begin()->first - Clock::now(), Clock::duration{0});
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait.tv_sec = static_cast<time_t>(ns / 1000000000);
        wait.tv_nsec = static_cast<long>(ns % 1000000000);
        timeout = &wait;
      }
      if (ppoll(fds, 4, timeout, nullptr) < 0 && errno != EINTR) {
        failure = "poll failed";
        return "";
      }
      if (fds[0].revents) {
        signalfd_siginfo info{};
        if (read(signals_, &info, sizeof info) == sizeof info) return strsignal(static_cast<int>(info.ssi_signo));
      }
      for (std::size_t i = 0; i < sides_.size(); ++i) {
        if (!fds[2 + i].revents) continue;
        failure = sides_[i]->queue.receive([this, i](const QueuedPacket& p) { admit(i, p); });
        if (failure.empty()) failure = failure_;
        if (!failure.empty()) return "";
      }
      if (fds[1].revents) {
        if (!readCommands()) return "end of input";
      }
      if (failure = releaseDue(); !failure.empty()) return "";
      const auto now = Clock::now();
      if (now >= nextSweep) {
        model_.forgetIdleFlows(now);
        nextSweep = now + FlowSweepInterval;
      }
    }
  }

  void admit(std::size_t side, const QueuedPacket& packet) {
    Side& s = *sides_[side];
    s.lastId = packet.id;
    s.seenAny = true;
    const auto now = Clock::now();
    const Decision d = model_.decide(FlowOf(packet.data, packet.length), packet.direction, now);
    if (d.fate == Fate::Release) {
      // Equal times keep their arrival order: a multimap inserts after its equals.
      held_.emplace(d.releaseAt, Held{side, packet.id});
      return;
    }
    ++(d.fate == Fate::LostInOutage ? counters_.lostInOutage : counters_.lost);
    if (auto err = s.queue.drop(packet.id); !err.empty() && failure_.empty()) failure_ = err;
  }

  std::string releaseDue() {
    const auto now = Clock::now();
    while (!held_.empty() && held_.begin()->first <= now) {
      const Held& h = held_.begin()->second;
      if (auto err = sides_[h.side]->queue.accept(h.id); !err.empty()) return err;
      held_.erase(held_.begin());
      ++counters_.released;
    }
    return "";
  }

  // False at end of input.
  bool readCommands() {
    char buffer[4096];
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) {
      stdinOpen_ = false;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = pending_.find('\n')) != std::string::npos) {
      const std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      if (line.find_first_not_of(" \t\r") != std::string::npos) command(line);
    }
    return true;
  }

  void command(const std::string& line) {
    const auto now = Clock::now();
    auto parsed = ParseCommand(line, model_.settings());
    bj::object answer;
    answer["command"] = line;
    if (auto* why = std::get_if<std::string>(&parsed)) {
      answer["event"] = "error";
      answer["message"] = *why;
      emit(answer);
      return;
    }
    const Command& c = std::get<Command>(parsed);
    if (auto* s = std::get_if<SetSettings>(&c)) {
      model_.set(s->settings);
    } else if (auto* o = std::get_if<Outage>(&c)) {
      model_.startOutage(o->length ? now + *o->length : Clock::time_point::max());
    } else if (std::holds_alternative<EndOutage>(c)) {
      model_.endOutage();
    } else {
      answer["event"] = "stats";
      answer["held"] = held_.size();
      answer["released"] = counters_.released;
      answer["lost"] = counters_.lost;
      answer["lost_in_outage"] = counters_.lostInOutage;
      answer["flows"] = model_.flowCount();
      emit(answer);
      return;
    }
    answer["event"] = "applied";
    answer["settings"] = describe(model_, now);
    emit(answer);
  }

  // The exit steps, whatever ended the loop: no packet is queued once the
  // rules are gone; then every packet still waiting in the kernel, held here
  // or not yet read, is accepted in the order it was queued; then the table
  // goes. The kernel drops what still waits when the table's hooks go or the
  // queue's socket closes.
  std::uint64_t releaseAll(std::string& failure) {
    auto keep = [&failure](std::string err) {
      if (!err.empty() && failure.empty()) failure = std::move(err);
    };
    // The peer's table is reached from its namespace; the queues' sockets stay where they were made.
    auto atSide = [this](std::size_t i, const std::function<std::string()>& fn) {
      return i == 0 ? fn() : inNamespace(options_.peerNamespace, fn);
    };
    for (std::size_t i = 0; i < sides_.size(); ++i) keep(atSide(i, [&] { return sides_[i]->table.stopQueueing(); }));
    std::uint64_t released = held_.size();
    for (auto& side : sides_) {
      if (side->queue.fd() < 0) continue;
      keep(side->queue.receive([&](const QueuedPacket& p) {
        side->lastId = p.id;
        side->seenAny = true;
        ++released;
      }));
      if (side->seenAny) keep(side->queue.acceptUpTo(side->lastId));
    }
    held_.clear();
    for (std::size_t i = 0; i < sides_.size(); ++i) keep(atSide(i, [&] { return sides_[i]->table.remove(); }));
    keep(autocorking_.restore());
    return released;
  }

  // One queue and table here; with a peer, one more there for the leaving direction.
  struct Side {
    Side(const std::string& table, bool leaving) : table(table, leaving) {}
    PacketQueue queue;
    RuleTable table;
    std::uint32_t lastId = 0;
    bool seenAny = false;
  };
  struct Held {
    std::size_t side;
    std::uint32_t id;
  };

  Options options_;
  LinkModel model_;
  std::vector<std::unique_ptr<Side>> sides_;
  AutocorkingOff autocorking_;
  int signals_ = -1;
  bool stdinOpen_ = true;
  std::string pending_;
  std::multimap<Clock::time_point, Held> held_;
  Counters counters_;
  std::string failure_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  CommandLine line = ParseCommandLine(args);
  if (line.help) {
    std::cout << Usage;
    return 0;
  }
  if (!line.options) {
    std::cerr << "linkemu: " << line.error << '\n' << Usage;
    return ExitUsage;
  }
  Emulator emulator(std::move(*line.options));
  return emulator.run();
}
