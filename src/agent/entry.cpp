// Process entry of the network agent: reads the options, builds the session
// agent and the bridge controller around it, writes the first STATE event and
// then serves the control channel (one JSON command per line on stdin, one
// JSON event per line on stdout) until stdin ends.
#include "agent/entry.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "agent/options.h"
#include "bridgecontrol/controller.h"
#include "core/json.h"
#include "core/scope.h"
#include "session/agent.h"
#include "session/command.h"
#include "session/state.h"
#include "telemetry/profiles.h"

namespace {

constexpr std::size_t MaxLineBytes = 8192;  // a command line together with its line end
constexpr std::string_view InvalidCommandText = "Invalid command";

// Writes all of `data` to `fd`; false on any failure.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void printError(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)writeAll(STDERR_FILENO, line);
}

// Standard output: STATE and RESULT events, one line each, never interleaved.
// A failed encoding or write ends the process at once with status 1.
class EventWriter {
 public:
  void state(const session::State& s) {
    std::string line = session::EncodeStateEvent(s);
    if (line.empty()) std::_Exit(1);
    std::lock_guard lock(mu_);
    emit(std::move(line));
  }

  void result(std::string_view id, std::string_view error) {
    std::lock_guard lock(mu_);
    core::json::Writer w(128);
    w.beginObject();
    w.key("error");
    w.string(error);
    w.key("id");
    w.string(id);
    w.key("type");
    w.string("RESULT");
    w.endObject();
    if (w.failed()) std::_Exit(1);
    emit(std::move(w.text()));
  }

 private:
  void emit(std::string line) {
    line += '\n';
    if (!writeAll(STDOUT_FILENO, line)) std::_Exit(1);
  }

  std::mutex mu_;
};

// The io_context that runs the agent's tasks, on a thread of its own; the
// command loop stays on the main thread.
class Runtime {
 public:
  Runtime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Reads command lines from stdin and hands each to `handle`, one at a time.
// Returns when input ends, cannot be read, or a line is longer than the limit.
template <class Handle>
void serveLines(Handle&& handle) {
  std::string pending;
  std::vector<char> chunk(16384);
  bool eof = false;
  while (!eof) {
    ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
    } else {
      pending.append(chunk.data(), static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl - start + 1 > MaxLineBytes) return;  // too long: ends input
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      handle(line);
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > MaxLineBytes) return;  // cannot fit even as the last line
    if (eof && !pending.empty()) {
      std::string_view line(pending);
      if (line.back() == '\r') line.remove_suffix(1);
      handle(line);
    }
  }
}

}  // namespace

namespace agent {

int RunAgent(int argc, char** argv, const EntryConfig& config) {
  // A closed stdout must surface as a failed write (exit status 1), not a signal.
  std::signal(SIGPIPE, SIG_IGN);

  Options options;
  switch (ParseOptions(argc, argv, options, config.program, config.extraOptions)) {
    case ParseOutcome::Run: break;
    case ParseOutcome::Help: return 0;
    case ParseOutcome::Bad: return 2;
  }
  if (options.bridgeHelper) {
    printError("Bridge Helper requires Windows and HOST role");
    return 1;
  }

  EventWriter writer;
  Runtime runtime;

  std::atomic<bridgecontrol::Controller*> controller{nullptr};
  auto agentOrError = session::Agent::New(
      options.role, options.relay, options.allowLocalHTTP,
      [&](const session::State& s) {
        if (auto* c = controller.load(std::memory_order_acquire)) {
          c->LocalState(s);
        } else {
          writer.state(s);
        }
      },
      runtime.executor());
  if (!agentOrError) {
    printError("Invalid agent configuration: " + agentOrError.error().message());
    return 1;
  }
  session::Agent& agent = **agentOrError;
  agent.SetBridgeFactory(config.bridgeFactory ? config.bridgeFactory() : zgw::Factory(zgw::Start));
  if (auto st = agent.ConfigureRelays(options.relayCatalog, options.allowLocalHTTP); !st) {
    printError("Invalid relay catalog: " + st.error().message());
    return 1;
  }
  // The embedded telemetry profiles are decoded once, here; a file that does
  // not decode is a broken build and stops the agent before any command.
  if (auto st = telemetry::LoadProfiles(); !st) {
    printError(st.error().message());
    return 1;
  }
  if (auto st = agent.ConfigureTelemetry(options.allowExperimentalTelemetry); !st) {
    printError(st.error().message());
    return 1;
  }

  auto root = core::Scope::root(runtime.executor());
  bridgecontrol::Controller ctrl(options.bridgeHelper, agent,
                                 [&](const session::State& s) { writer.state(s); });
  controller.store(&ctrl, std::memory_order_release);

  writer.state(agent.Snapshot());

  try {
    // On leaving the command loop, whatever the reason, the session is shut
    // down first and the root scope ends after it.
    core::ScopeExit shutdown([&] {
      ctrl.Shutdown();
      root->cancel();
    });
    serveLines([&](std::string_view line) {
      auto [cmd, decoded] = session::DecodeCommand(line);
      if (!decoded) {
        writer.result(cmd.ID, InvalidCommandText);
        return;
      }
      core::Status st = ctrl.Execute(root, cmd);
      writer.result(cmd.ID, st.message());
    });
  } catch (const std::exception& e) {
    // Nothing is meant to throw here; if something does, the session has
    // been shut down on the way out and the process says why it stops.
    printError(std::string("Internal error: ") + e.what());
    return 1;
  }
  return 0;
}

}  // namespace agent
