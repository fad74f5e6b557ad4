// linkemu: a link emulator for the network-namespace lab. An nftables rule
// that it installs in its own namespace queues every packet leaving or
// arriving through the given interfaces to it (netfilter queue); it hands each
// back after the profile's delay and jitter, or drops it for loss or an
// outage. A packet never leaves before an earlier one of its flow. Commands on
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
#include <map>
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
        model_(*FindProfile(options_.profile), options_.seed ? *options_.seed : std::random_device{}()),
        table_(std::string(TablePrefix) + std::to_string(options_.queue)) {}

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
    if (auto err = queue_.open(options_.queue, options_.queueLength); !err.empty()) return err;
    if (auto err = autocorking_.apply(); !err.empty()) return err;
    if (auto err = table_.install(options_.interfaces, options_.queue); !err.empty()) return err;
    bj::object ready;
    ready["event"] = "ready";
    ready["table"] = "inet " + table_.name();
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
      pollfd fds[3] = {{signals_, POLLIN, 0}, {queue_.fd(), POLLIN, 0}, {stdinOpen_ ? 0 : -1, POLLIN, 0}};
      timespec wait{};
      timespec* timeout = nullptr;
      if (!held_.empty()) {
        const auto left = std::max(held_.begin()->first - Clock::now(), Clock::duration{0});
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait.tv_sec = static_cast<time_t>(ns / 1000000000);
        wait.tv_nsec = static_cast<long>(ns % 1000000000);
        timeout = &wait;
      }
      if (ppoll(fds, 3, timeout, nullptr) < 0 && errno != EINTR) {
        failure = "poll failed";
        return "";
      }
      if (fds[0].revents) {
        signalfd_siginfo info{};
        if (read(signals_, &info, sizeof info) == sizeof info) return strsignal(static_cast<int>(info.ssi_signo));
      }
      if (fds[1].revents) {
        failure = queue_.receive([this](const QueuedPacket& p) { admit(p); });
        if (!failure.empty()) return "";
        if (!failure_.empty()) {
          failure = failure_;
          return "";
        }
      }
      if (fds[2].revents) {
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

  void admit(const QueuedPacket& packet) {
    lastId_ = packet.id;
    seenAny_ = true;
    const auto now = Clock::now();
    const Decision d = model_.decide(FlowOf(packet.data, packet.length), packet.direction, now);
    if (d.fate == Fate::Release) {
      // Equal times keep their arrival order: a multimap inserts after its equals.
      held_.emplace(d.releaseAt, packet.id);
      return;
    }
    ++(d.fate == Fate::LostInOutage ? counters_.lostInOutage : counters_.lost);
    if (auto err = queue_.drop(packet.id); !err.empty() && failure_.empty()) failure_ = err;
  }

  std::string releaseDue() {
    const auto now = Clock::now();
    while (!held_.empty() && held_.begin()->first <= now) {
      if (auto err = queue_.accept(held_.begin()->second); !err.empty()) return err;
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
    keep(table_.stopQueueing());
    std::uint64_t released = held_.size();
    if (queue_.fd() >= 0) {
      keep(queue_.receive([&](const QueuedPacket& p) {
        lastId_ = p.id;
        seenAny_ = true;
        ++released;
      }));
      if (seenAny_) keep(queue_.acceptUpTo(lastId_));
    }
    held_.clear();
    keep(table_.remove());
    keep(autocorking_.restore());
    return released;
  }

  Options options_;
  LinkModel model_;
  PacketQueue queue_;
  AutocorkingOff autocorking_;
  RuleTable table_;
  int signals_ = -1;
  bool stdinOpen_ = true;
  std::string pending_;
  std::multimap<Clock::time_point, std::uint32_t> held_;
  std::uint32_t lastId_ = 0;
  bool seenAny_ = false;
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
