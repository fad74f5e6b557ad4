// A child process with pipes on its standard streams, for tests that run real
// programs (the agent, the development relay) and talk to them.
//
// Each Child has one I/O thread that drains its stdout and stderr as soon as
// data arrives (poll() on non-blocking pipes) and reaps the process when it
// exits, so a chatty child never blocks on a full pipe while a test waits on
// another one. Several children may run at once. Every wait takes a time-out;
// nothing here sleeps to synchronise.
//
//   testsupport::ChildSpec spec;
//   spec.program = NA_AGENT_BINARY;
//   spec.args = {"-role", "HOST", "-relay", "https://127.0.0.1:9"};
//   testsupport::Child agent(std::move(spec));
//   auto first = agent.waitForEvent(testsupport::isState("IDLE"), 10s);
//   agent.writeLine(R"({"id":"1","type":"END_SESSION"})");
//   auto result = agent.waitForEvent(testsupport::isResult("1"), 10s);
//   agent.closeStdin();
//   auto exit = agent.waitExit(10s);  // kills the child and fails the test on time-out
//
// Writing to a child whose stdin is closed must not kill the test process, so
// starting a Child sets SIGPIPE to "ignore" in the test process (the child
// starts with the default action again).
#pragma once

#include <boost/json/object.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// How a child ended: `code` is its exit status when it exited normally,
// `signal` the signal that ended it otherwise.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;

  bool exitedWith(int c) const { return code && *code == c; }
  std::string describe() const;
};

struct ChildSpec {
  std::string program;                                    // path of the executable (no PATH look-up)
  std::vector<std::string> args;                          // arguments after argv[0]
  std::vector<std::pair<std::string, std::string>> env;   // set or replace in the inherited environment
  std::vector<std::string> unsetEnv;                      // names removed from the inherited environment
};

class Child {
 public:
  // Starts the program with posix_spawn (no shell). Throws std::runtime_error
  // when the pipes or the process cannot be created.
  explicit Child(ChildSpec spec);
  // Kills the child with SIGKILL if it still runs, reaps it and stops the I/O thread.
  ~Child();

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `data` to the child's stdin within `timeout`. False when
  // stdin is closed, the child has closed its end, or the time ran out.
  bool write(std::string_view data, std::chrono::milliseconds timeout = 10s);
  // `line` followed by "\n".
  bool writeLine(std::string_view line, std::chrono::milliseconds timeout = 10s);
  // Closes the write end of the child's stdin: the child sees end of input.
  void closeStdin();
  // Closes the read end of the child's stdout: the child's next write fails.
  // Returns once the pipe is closed. Unread output is dropped.
  void closeStdout();

  // The next complete stdout line without its "\n"; nullopt when none
  // arrives within `timeout` or stdout has ended (see stdoutEnded()).
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Reads lines until one satisfies `match` and returns it; the lines passed
  // over stay in transcript(). nullopt on time-out or end of stdout.
  std::optional<std::string> waitForLine(const std::function<bool(std::string_view)>& match,
                                         std::chrono::milliseconds timeout);
  // As waitForLine, for lines that parse as JSON objects (other lines are passed over).
  std::optional<boost::json::object> waitForEvent(const std::function<bool(const boost::json::object&)>& match,
                                                  std::chrono::milliseconds timeout);
  // Every remaining stdout line until stdout ends. nullopt (and a test
  // failure) when stdout does not end within `timeout`.
  std::optional<std::vector<std::string>> readAllLines(std::chrono::milliseconds timeout);
  // True once stdout has ended and every complete line has been read.
  bool stdoutEnded();
  // Bytes after the last "\n" of stdout (a line the child never finished).
  std::string unterminatedStdout();

  // All of stderr once it has ended; what arrived so far (and a test
  // failure) when it does not end within `timeout`.
  std::string readStderr(std::chrono::milliseconds timeout);
  // What stderr has delivered so far, without waiting.
  std::string stderrSoFar();

  // Waits for the child to exit. On time-out it is killed, the test fails and
  // nullopt is returned.
  std::optional<ExitStatus> waitExit(std::chrono::milliseconds timeout);
  // Sends `sig` to the child unless it has already been reaped.
  void signal(int sig);

  // Every stdout line read so far (by readLine and the waits), in order: for
  // failure messages.
  const std::vector<std::string>& transcript() const { return transcript_; }
  std::string transcriptText() const;

 private:
  void ioLoop();
  void wake();
  // With mu_ held: take the next complete line out of the stdout buffer.
  std::optional<std::string> takeLineLocked();

  pid_t pid_ = -1;
  int stdin_ = -1;      // write end, owned by the caller's thread
  int stdout_ = -1;     // read ends, owned by the I/O thread
  int stderr_ = -1;
  int pidfd_ = -1;      // -1 when the kernel has no pidfd: the I/O thread then polls waitpid
  int wakeRead_ = -1;   // wakes the I/O thread for a request
  int wakeWrite_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;                   // stdout bytes not yet taken as lines
  std::string err_;                   // all stderr bytes
  bool outEnded_ = false;
  bool errEnded_ = false;
  std::optional<ExitStatus> exit_;    // set when reaped
  bool closeStdoutRequested_ = false;
  bool stopRequested_ = false;

  std::vector<std::string> transcript_;
  std::string logStem_;  // of the files that keep an agent's lines; empty for other programs
  std::thread io_;
};

// Parses one event line; nullopt unless it is a JSON object.
std::optional<boost::json::object> parseEvent(std::string_view line);

// Predicates for waitForEvent.
// A STATE event; with `status`, only one whose state has that status.
std::function<bool(const boost::json::object&)> isState(std::string_view status = {});
// A RESULT event; with `id`, only the one for that command id.
std::function<bool(const boost::json::object&)> isResult(std::optional<std::string> id = std::nullopt);

// The text value at `path` (member names, outermost first), or nullopt when a
// member is missing or not text: member(ev, {"state", "status"}).
std::optional<std::string> member(const boost::json::object& event, std::initializer_list<std::string_view> path);

}  // namespace testsupport
