// Discovery scans in the network-namespace lab, run by bench/discovery_lab.sh
// (the scans broadcast, so this program refuses to run anywhere but inside the
// lab's agent namespace):
//   ScanFound:  a gateway that answers at once; the scan still listens for its
//               whole window. Wall time against the window, CPU time per scan.
//   ScanSilent: nothing answers: the baseline for CPU and memory.
//   ScanFlood:  64 answers per request on every one of 8 interfaces; the peak
//               heap a scan adds, against ScanSilent's.
// Each benchmark starts its own simulator in the lab's gateway namespace.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/scope.h"
#include "enet/discovery.h"

extern char** environ;

// ---------------------------------------------------------------------------
// Live heap accounting for the whole process.

namespace {
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void* track(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const auto now = liveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void untrack(void* p) {
  if (p == nullptr) return;
  liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return track(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return track(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t a) {
  return track(std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) & ~(static_cast<std::size_t>(a) - 1)));
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { untrack(p); }
void operator delete[](void* p) noexcept { untrack(p); }
void operator delete(void* p, std::size_t) noexcept { untrack(p); }
void operator delete[](void* p, std::size_t) noexcept { untrack(p); }
void operator delete(void* p, std::align_val_t) noexcept { untrack(p); }
void operator delete[](void* p, std::align_val_t) noexcept { untrack(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { untrack(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { untrack(p); }

namespace {

namespace asio = boost::asio;

// Empty when this thread is inside the lab's agent namespace.
std::string outsideLab() {
  const char* ns = std::getenv("NA_LAB_AGENT_NAMESPACE");
  if (ns == nullptr || *ns == '\0') return "NA_LAB_AGENT_NAMESPACE is not set: run bench/discovery_lab.sh";
  struct stat lab {}, self {};
  if (::stat(("/run/netns/" + std::string(ns)).c_str(), &lab) != 0) return std::string("no namespace ") + ns;
  if (::stat("/proc/self/ns/net", &self) != 0) return "cannot read this process's namespace";
  if (lab.st_ino != self.st_ino || lab.st_dev != self.st_dev) return std::string("not inside ") + ns;
  return "";
}

// enet-sim in the gateway namespace, stopped by the destructor.
class Simulator {
 public:
  explicit Simulator(std::vector<std::string> args) {
    const char* sim = std::getenv("NA_ENET_SIM");
    const char* gw = std::getenv("NA_LAB_GATEWAY_NAMESPACE");
    const char* ip = std::getenv("NA_IP");
    if (sim == nullptr || gw == nullptr || ip == nullptr) return;
    int out[2];
    if (::pipe(out) != 0) return;
    std::vector<std::string> all = {ip, "netns", "exec", gw, sim};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The first line is the ready event; later lines are left in the pipe
    // (the simulator's writes would block only after 64 KiB, far beyond a run).
    std::string line;
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ready_ = line.find("\"ready\"") != std::string::npos;
    out_ = out[0];
  }
  ~Simulator() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
};

struct ScanRun {
  enet::Result result;
  std::int64_t peakHeap = 0;
};

ScanRun scanOnce() {
  asio::io_context io;
  auto scope = core::Scope::root(io.get_executor());
  std::optional<enet::Result> result;
  const auto before = liveBytes.load();
  peakBytes.store(before);
  asio::co_spawn(io, enet::Scan(scope), [&](std::exception_ptr, enet::Result r) { result = std::move(r); });
  io.run();
  return ScanRun{result.value_or(enet::Result{}), peakBytes.load() - before};
}

void runScans(benchmark::State& st, std::vector<std::string> simArgs, std::string_view expectStatus) {
  if (auto why = outsideLab(); !why.empty()) {
    st.SkipWithError(why.c_str());
    return;
  }
  Simulator sim(std::move(simArgs));
  if (!sim.ready()) {
    st.SkipWithError("the simulator did not start (NA_ENET_SIM, NA_LAB_GATEWAY_NAMESPACE, NA_IP)");
    return;
  }
  std::int64_t peak = 0;
  std::string status;
  for (auto _ : st) {
    ScanRun run = scanOnce();
    peak = std::max(peak, run.peakHeap);
    status = run.result.Status;
    if (status != expectStatus) {
      st.SkipWithError(("unexpected scan result " + status + " " + run.result.Hint).c_str());
      return;
    }
  }
  const double window = std::chrono::duration<double>(enet::DiscoveryTimings{}.window).count();
  st.counters["window_s"] = window;
  st.counters["peak_heap_bytes"] = static_cast<double>(peak);
}

void BM_ScanFound(benchmark::State& st) { runScans(st, {}, enet::scanstatus::Found); }
void BM_ScanSilent(benchmark::State& st) { runScans(st, {"-fault", "silent"}, enet::scanstatus::NotFound); }
void BM_ScanFlood(benchmark::State& st) {
  runScans(st, {"-fault", "flood", "-flood-count", "64"}, enet::scanstatus::Error);
}

// A scan takes its whole window, so a few iterations are plenty.
BENCHMARK(BM_ScanFound)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanSilent)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanFlood)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
