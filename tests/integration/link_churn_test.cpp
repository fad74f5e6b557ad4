// The relay link inside the test process, with short timings: forced
// reconnects by the hundred must leave descriptors and memory where they were.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/scope.h"
#include "session/agent.h"
#include "session/command.h"
#include "support/dev_relay.h"
#include "support/state_log.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep freed memory aside (quarantine, per-thread
// caches) and count it as in use, so the heap is measured in the plain build;
// LeakSanitizer watches for leaks in the other.
#define NA_NO_HEAP_FIGURE 1
#endif

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

#if !defined(NA_NO_HEAP_FIGURE)
// mallinfo2 reports the main arena only: make every thread of this test
// binary allocate there (set before main, so before any thread exists).
[[maybe_unused]] const int oneArena = mallopt(M_ARENA_MAX, 1);
#endif

std::size_t heapInUse() {
#if defined(NA_NO_HEAP_FIGURE)
  return 0;
#else
  return mallinfo2().uordblks;
#endif
}

std::int64_t connections(const testsupport::DevRelay& relay, const std::string& code) {
  auto reply = testsupport::get(relay.plain(), "/test/ws/log?code=" + code + "&role=HOST");
  EXPECT_EQ(reply.status, 200u) << testsupport::describe(reply);
  return bj::parse(reply.body).at("connections").to_number<std::int64_t>();
}

void forceCloses(const testsupport::DevRelay& relay, int count) {
  auto reply = testsupport::post(relay.plain(), "/test/ws/next",
                                 R"({"role":"HOST","action":"close","closeCode":1011,"reason":"again","count":)" +
                                     std::to_string(count) + "}");
  ASSERT_EQ(reply.status, 200u) << testsupport::describe(reply);
}

TEST(LinkChurn, ReconnectsLeaveDescriptorsAndMemoryFlat) {
  testsupport::DevRelay relay({"-test-controls"});
  ::setenv("SSL_CERT_FILE", relay.caFile().c_str(), 1);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  session::AgentTimings timings;
  timings.link.reconnectBase = 1ms;
  timings.link.connectionAgeReset = 0ms;  // every retry is a first one: 1 ms plus the random part
  testsupport::StateLog states;
  auto agent = session::Agent::New("HOST", relay.httpsOrigin(), false,
                                   [&](const session::State& s) { states.add(s); }, io.get_executor(), timings);
  ASSERT_TRUE(agent) << agent.error().message();
  auto root = core::Scope::root(io.get_executor());

  // A first round warms up every lazily made thing (TLS context, HTTP pool).
  forceCloses(relay, 20);
  session::Command create;
  create.Type = session::command::CreateSession;
  ASSERT_TRUE((*agent)->Execute(root, create));
  auto first = states.waitFor(session::status::Waiting, 0, 60s);
  ASSERT_TRUE(first);
  const std::string code = states.at(*first).Code;
  ASSERT_EQ(connections(relay, code), 21);
  const std::size_t fds = openDescriptors();
  const std::size_t heap = heapInUse();

  forceCloses(relay, 200);
  auto drop = testsupport::post(relay.plain(), "/test/ws/drop", R"({"code":")" + code + R"(","role":"HOST"})");
  ASSERT_EQ(drop.status, 200u) << testsupport::describe(drop);
  // Authenticated again only once all 200 forced closes are used up.
  auto lost = states.waitFor(session::status::Reconnecting, *first + 1, 30s);
  ASSERT_TRUE(lost);
  auto again = states.waitFor(session::status::Waiting, *lost + 1, 180s);
  ASSERT_TRUE(again);
  EXPECT_EQ(connections(relay, code), 222);

  // Idle pooled HTTP connections may have gone meanwhile, never come.
  EXPECT_LE(openDescriptors(), fds);
  const std::size_t after = heapInUse();
  EXPECT_LT(after, heap + 64 * 1024) << "heap grew from " << heap << " to " << after << " bytes";

  (*agent)->Shutdown();
  agent->reset();
  work.reset();
  io.stop();
  runner.join();
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
