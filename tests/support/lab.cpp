/*
 * Builds an agent and a gateway network namespace through a shell script, and runs threads and
 * programs inside them. A check made once per process decides whether labs can work here, and its
 * reason becomes the lab's error. Names carry the process id, which keeps concurrent test programs
 * apart and lets a later run recognise leftovers. Threads enter a namespace with setns, child
 * programs through "ip netns exec". Setup commands report an empty string for success and a
 * message otherwise.
 */
#include "support/lab.h"
#include "support/dev_relay.h"  // tempPath

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace testsupport {

namespace {

constexpr std::string_view LabPrefix = "nalab";
constexpr auto CommandTimeout = std::chrono::seconds(30);
constexpr auto SimulatorReady = std::chrono::seconds(10);

// Deletes namespaces of labs whose test process is gone ("nalab<pid>-<n>-...").
void removeStaleLabs() {
  std::error_code ec;
  // With `ec`, a missing /run/netns gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(LabPrefix, 0) != 0) continue;
    const auto dash = name.find('-', LabPrefix.size());
    if (dash == std::string::npos) continue;
    // In "nalab123-4-agent" the dash is at index 8, so the three characters from index 5 give
    // "123". Names with anything but digits there are passed over before stol sees them.
    const std::string pidText = name.substr(LabPrefix.size(), dash - LabPrefix.size());
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH proves it
    // gone; another error, such as EPERM, leaves the namespace alone.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    runProgram(ipProgram(), {"netns", "del", name});
  }
}

void enterNamespace(const std::string& ns) {
  const std::string path = "/run/netns/" + ns;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  // Moves only the calling thread, which is why lab work gets a thread of its own and the test
  // thread stays where it was.
  const int rc = ::setns(fd, CLONE_NEWNET);
  // Saved before close(), which may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error("setns " + ns + ": " + std::strerror(err));
}

}  // namespace

const std::string& ipProgram() {
  // Looked up once, in this order; empty when none can be executed.
  static const std::string program = [] {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(p, X_OK) == 0) return std::string(p);
    }
    return std::string();
  }();
  return program;
}

// Returns "" only for exit status 0. Otherwise the text holds the command line, the exit status or
// "timed out", and what the program wrote to stderr.
std::string runProgram(const std::string& program, const std::vector<std::string>& args) {
  ChildSpec spec;
  spec.program = program;
  spec.args = args;
  Child child(std::move(spec));
  // A program that reads its input then sees the end instead of waiting for more.
  child.closeStdin();
  auto status = child.waitExit(CommandTimeout);
  std::string err = child.readStderr(CommandTimeout);
  if (status && status->exitedWith(0)) return "";
  std::string text = program;
  for (const auto& a : args) text += " " + a;
  return text + ": " + (status ? status->describe() : std::string("timed out")) + ": " + err;
}

// The answer is worked out at the first call and kept, so the clean-up and the trial namespace
// happen once per process. No value means that labs can be used.
std::optional<std::string> labUnavailable() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "the network-namespace lab needs root (CI runs the lab tests as root)";
    if (ipProgram().empty()) return "the network-namespace lab needs the ip program (iproute2)";
    removeStaleLabs();
    // Has the form that removeStaleLabs recognises, so a probe left by a killed process is deleted
    // by a later run.
    const std::string probe = std::string(LabPrefix) + std::to_string(::getpid()) + "-probe";
    if (std::string err = runProgram(ipProgram(), {"netns", "add", probe}); !err.empty()) {
      return "network namespaces cannot be created here: " + err;
    }
    runProgram(ipProgram(), {"netns", "del", probe});
    return std::nullopt;
  }();
  return reason;
}

NamespaceThread::NamespaceThread(const std::string& ns, std::function<void()> fn)
    : thread_([ns, fn = std::move(fn)] {
        // An exception leaving a thread function ends the whole program, so a failed entry becomes
        // a test failure.
        try {
          enterNamespace(ns);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "cannot run in the lab: " << e.what();
          return;  // never run outside the lab
        }
        // Outside the try block, so `fn` must not let an exception out.
        fn();
      }) {}

// Blocks until `fn` returns, so an owner whose `fn` loops must make it stop first, as EchoServer
// does by shutting its listener.
NamespaceThread::~NamespaceThread() { join(); }

void NamespaceThread::join() {
  // The check allows an explicit join before the one in the destructor.
  if (thread_.joinable()) thread_.join();
}

Lab::Lab(LabPaths paths, std::vector<LabLink> links) : paths_(std::move(paths)) {
  if (auto reason = labUnavailable()) {
    // name_ is still empty here, so the destructor runs no teardown.
    error_ = *reason;
    return;
  }
  static std::atomic<int> counter{0};
  // The first lab of process 123 is "nalab123-1", with "nalab123-1-agent" and "nalab123-1-gw" as
  // its namespaces.
  name_ = std::string(LabPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  agent_ = name_ + "-agent";
  gateway_ = name_ + "-gw";
  std::vector<std::string> args = {paths_.script, "up", name_};
  for (const LabLink& l : links) {
    auto join = [](const std::vector<std::string>& v) {
      std::string s;
      for (const auto& a : v) s += (s.empty() ? "" : ",") + a;
      return s;
    };
    args.push_back(l.agentInterface + "=" + join(l.agentAddresses) + "@" + l.gatewayInterface + "=" +
                   join(l.gatewayAddresses));
  }
  error_ = runProgram("/bin/bash", args);
  up_ = error_.empty();
}

Lab::~Lab() {
  // Tests the name and not up_, so a lab whose setup failed halfway is taken down too.
  if (name_.empty()) return;
  if (std::string err = runProgram("/bin/bash", {paths_.script, "down", name_}); !err.empty()) {
    ADD_FAILURE() << "lab teardown: " << err;
  }
}

// Waits for `fn` to end, so it may refer to the caller's locals. With the start variants below,
// whatever `fn` refers to must last until the returned thread is joined.
void Lab::inAgent(const std::function<void()>& fn) { NamespaceThread(agent_, fn).join(); }

void Lab::inGateway(const std::function<void()>& fn) { NamespaceThread(gateway_, fn).join(); }

std::unique_ptr<NamespaceThread> Lab::startInAgent(std::function<void()> fn) {
  return std::make_unique<NamespaceThread>(agent_, std::move(fn));
}

std::unique_ptr<NamespaceThread> Lab::startInGateway(std::function<void()> fn) {
  return std::make_unique<NamespaceThread>(gateway_, std::move(fn));
}

std::string Lab::agentIp(const std::vector<std::string>& args) {
  // "-n" makes ip act inside the agent namespace, so callers pass only the rest of the command.
  std::vector<std::string> all = {"-n", agent_};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(ipProgram(), all);
}

std::unique_ptr<Child> Lab::startInAgentNamespace(const std::string& program, const std::vector<std::string>& args) {
  if (!up_) {
    ADD_FAILURE() << "the lab is not up: " << error_;
    return nullptr;
  }
  ChildSpec spec;
  spec.program = ipProgram();
  spec.args = {"netns", "exec", agent_, program};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return std::make_unique<Child>(std::move(spec));
}

std::unique_ptr<Child> Lab::startSimulator(const std::vector<std::string>& args) {
  if (::access(paths_.simulator.c_str(), X_OK) != 0) {
    ADD_FAILURE() << "no simulator at " << paths_.simulator << " (build the enet-sim target)";
    return nullptr;
  }
  ChildSpec spec;
  spec.program = ipProgram();
  spec.args = {"netns", "exec", gateway_, paths_.simulator};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto sim = std::make_unique<Child>(std::move(spec));
  auto ready = sim->waitForEvent(
      [](const boost::json::object& ev) {
        // The type is checked before as_string(), so an event of another shape is passed over
        // instead of throwing.
        auto it = ev.find("event");
        return it != ev.end() && it->value().is_string() && it->value().as_string() == "ready";
      },
      SimulatorReady);
  if (!ready) {
    ADD_FAILURE() << "enet-sim did not get ready: " << sim->stderrSoFar();
    return nullptr;
  }
  return sim;
}

// Writes the text to a file of the running test and returns its path, also when opening failed,
// which is recorded as a test failure. The same name used again in one test overwrites the earlier
// file.
std::string carConfig(const std::string& name, const std::string& json) {
  const std::string path = tempPath(name).string();
  std::FILE* f = std::fopen(path.c_str(), "w");
  EXPECT_NE(f, nullptr) << path;
  if (f) {
    std::fputs(json.c_str(), f);
    std::fclose(f);
  }
  return path;
}

}  // namespace testsupport
