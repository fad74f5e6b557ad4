/*
 * Spawns a program with pipes on its standard streams and lets a test converse with it under
 * deadlines. The constructor starts ioLoop, which alone reads the outputs and reaps the process;
 * it stores results under mu_ and notifies cv_, on which the reading and waiting methods block.
 * Requests go the other way as flags, followed by a byte in the wake pipe. Lines pass from
 * readLine through waitForLine to waitForEvent, where parseEvent and predicates such as isState
 * select an event. Writes to stdin happen directly on the caller's thread.
 */
#include "support/process.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "support/control_log.h"

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The error number is a parameter because posix_spawn returns its error instead of setting errno.
std::runtime_error sysError(std::string_view what, int err) {
  return std::runtime_error(std::string(what) + ": " + std::strerror(err));
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw sysError("fcntl", errno);
}

// The -1 makes a second call harmless and marks the stream as closed for the code that tests the
// descriptor.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Milliseconds for poll(), whose time-out is an int: 0 once the deadline has passed, and at most
// 1,000,000, so two hours (7,200,000) is cut to that.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Reads everything available from a non-blocking fd into `sink`. Returns
// false once the fd reports end of file (or a hard error).
bool drain(int fd, std::string& sink) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty pipe whose writer is still there ends the read with true; a read of 0 bytes falls
    // through to false.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

ExitStatus fromWaitStatus(int st) {
  ExitStatus e;
  if (WIFEXITED(st)) {
    e.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    e.signal = WTERMSIG(st);
  }
  return e;
}

// Ties the spawn settings to a scope, so they are released once posix_spawn has returned, whether
// or not it succeeded.
struct SpawnGuards {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnGuards() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnGuards() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit status " + std::to_string(*code);
  if (signal != 0) return "signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
  return "unknown end";
}

Child::Child(ChildSpec spec) {
  // A static local is initialised once even when several threads create children together.
  static const bool sigpipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipeIgnored;

  if (startsAgent(spec.program, spec.args)) logStem_ = controlLogStem("agent");

  int in[2], out[2], err[2], wk[2];
  // Close-on-exec everywhere: another Child started at the same time from
  // another thread must not inherit these ends (it would hold pipes open).
  if (::pipe2(in, O_CLOEXEC) != 0) throw sysError("pipe2", errno);
  if (::pipe2(out, O_CLOEXEC) != 0) throw sysError("pipe2", errno);
  if (::pipe2(err, O_CLOEXEC) != 0) throw sysError("pipe2", errno);
  if (::pipe2(wk, O_CLOEXEC) != 0) throw sysError("pipe2", errno);

  std::vector<std::string> envStrings;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // For "A=1" the name is "A". An inherited entry is dropped if it is named in env or unsetEnv;
    // the env values are appended afterwards, so a name in both lists ends up set.
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : spec.env) replaced = replaced || n == name;
    for (const auto& n : spec.unsetEnv) replaced = replaced || n == name;
    if (!replaced) envStrings.emplace_back(entry);
  }
  for (const auto& [n, v] : spec.env) envStrings.push_back(n + "=" + v);

  // The pointers refer to the buffers of spec and envStrings, which must not change before
  // posix_spawn returns. Both arrays end with a null pointer, as exec requires.
  std::vector<char*> argv;
  argv.push_back(spec.program.data());
  for (auto& a : spec.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc;
  {
    SpawnGuards g;
    // dup2 clears close-on-exec on the child's 0, 1 and 2; every other end closes at exec.
    posix_spawn_file_actions_adddup2(&g.actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&g.actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&g.actions, err[1], STDERR_FILENO);
    // The test process ignores SIGPIPE; the child starts with default actions
    // and no blocked signals, as it would from a shell.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    // An ignored signal stays ignored across exec, so SIGPIPE has to be reset explicitly.
    posix_spawnattr_setsigdefault(&g.attr, &defaults);
    posix_spawnattr_setsigmask(&g.attr, &none);
    posix_spawnattr_setflags(&g.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // The result is held in rc until the parent has closed its copies of the child's ends. With
    // out[1] or err[1] left open here, the reads would never see end of file.
    rc = ::posix_spawn(&pid_, spec.program.c_str(), &g.actions, &g.attr, argv.data(), envp.data());
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  wakeRead_ = wk[0];
  wakeWrite_ = wk[1];
  if (rc != 0) {
    closeFd(stdin_);
    closeFd(stdout_);
    closeFd(stderr_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
    throw sysError("posix_spawn " + spec.program, rc);
  }
  setNonBlocking(stdin_);
  setNonBlocking(stdout_);
  setNonBlocking(stderr_);
  setNonBlocking(wakeRead_);
  // A pidfd becomes readable when the process exits, so one poll() can wait for output and exit
  // together.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
  // Started last, because ioLoop uses the pid and descriptors assigned above.
  io_ = std::thread([this] { ioLoop(); });
}

Child::~Child() {
  {
    std::lock_guard lock(mu_);
    // Reaping happens under mu_, so the pid cannot have been reused here.
    if (!exit_) ::kill(pid_, SIGKILL);
    stopRequested_ = true;
  }
  wake();
  // The join comes before the wake pipe is closed, since the thread polls and reads it until it
  // stops.
  io_.join();
  closeFd(stdin_);
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
}

void Child::wake() {
  char b = 1;
  while (::write(wakeWrite_, &b, 1) < 0 && errno == EINTR) {
  }
}

void Child::ioLoop() {
  for (;;) {
    bool reaped;
    {
      std::lock_guard lock(mu_);
      // The thread that polls stdout_ also closes it, so the descriptor cannot be closed, and its
      // number reused, in the middle of a poll.
      if (closeStdoutRequested_ && stdout_ >= 0) {
        closeFd(stdout_);
        outEnded_ = true;
        cv_.notify_all();
      }
      if (pidfd_ < 0 && !exit_) {
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          exit_ = fromWaitStatus(st);
          cv_.notify_all();
        }
      }
      reaped = exit_.has_value();
      // A request made after this check is not lost: its wake byte stays in the pipe and makes the
      // next poll() return at once.
      if (stopRequested_) break;
    }

    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {wakeRead_, POLLIN, 0};
    // Positions vary with what is still open, and -1 means not polled. With stdout closed, stderr
    // takes slot 1 and the pidfd slot 2.
    int outIdx = -1, errIdx = -1, pidIdx = -1;
    if (stdout_ >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {stdout_, POLLIN, 0};
    }
    if (stderr_ >= 0) {
      errIdx = static_cast<int>(n);
      fds[n++] = {stderr_, POLLIN, 0};
    }
    if (pidfd_ >= 0 && !reaped) {
      pidIdx = static_cast<int>(n);
      fds[n++] = {pidfd_, POLLIN, 0};
    }
    // Without a pidfd the exit can only be noticed by asking waitpid now and then.
    int timeout = (pidfd_ < 0 && !reaped) ? 20 : -1;
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The bytes carry no meaning; the flags do. Several wake-ups may therefore collapse into one
    // turn, but the pipe must be emptied or poll() would keep returning.
    if (fds[0].revents != 0) {
      char sink[64];
      while (::read(wakeRead_, sink, sizeof sink) > 0) {
      }
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) {
      // Reading and logging happen before mu_ is taken, so callers are not held up by them.
      std::string chunk;
      bool open = drain(stdout_, chunk);
      appendControlLog(logStem_, ".out", chunk);
      std::lock_guard lock(mu_);
      out_ += chunk;
      if (!open) {
        // At end of file the pipe would stay ready and make the loop spin; closing it takes it out
        // of the next poll set.
        closeFd(stdout_);
        outEnded_ = true;
      }
      cv_.notify_all();
    }
    if (errIdx >= 0 && fds[errIdx].revents != 0) {
      std::string chunk;
      bool open = drain(stderr_, chunk);
      std::lock_guard lock(mu_);
      err_ += chunk;
      if (!open) {
        closeFd(stderr_);
        errEnded_ = true;
      }
      cv_.notify_all();
    }
    if (pidIdx >= 0 && fds[pidIdx].revents != 0) {
      std::lock_guard lock(mu_);
      int st;
      // Reaping and setting exit_ under the same lock lets signal() and waitExit() rely on an
      // empty exit_ meaning that the pid is still this child's.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exit_ = fromWaitStatus(st);
        cv_.notify_all();
      }
    }
  }

  // Stopping: the destructor has killed the child if it was still running.
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = exit_.has_value();
  }
  if (!reaped) {
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    exit_ = fromWaitStatus(st);
  }
  closeFd(stdout_);
  closeFd(stderr_);
  closeFd(pidfd_);
}

// One deadline covers the whole text, but it is checked only when the pipe is full, so data that
// fits is written even with a zero time-out. After false, part of the data may already have
// reached the child.
bool Child::write(std::string_view data, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    if (stdin_ < 0) return false;
    ssize_t n = ::write(stdin_, data.data(), data.size());
    if (n > 0) {
      appendControlLog(logStem_, ".in", data.substr(0, static_cast<std::size_t>(n)));
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{stdin_, POLLOUT, 0};
      int wait = remainingMs(deadline);
      if (wait == 0) return false;
      int r = ::poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) return false;
      continue;
    }
    return false;  // EPIPE: the child closed its stdin or exited
  }
  return true;
}

bool Child::writeLine(std::string_view line, std::chrono::milliseconds timeout) {
  std::string l(line);
  l += '\n';
  return write(l, timeout);
}

// Later writes of non-empty data return false because stdin_ is -1.
void Child::closeStdin() { closeFd(stdin_); }

void Child::closeStdout() {
  std::unique_lock lock(mu_);
  closeStdoutRequested_ = true;
  // Released before the wake-up so that the I/O thread can take mu_ and see the request.
  lock.unlock();
  wake();
  lock.lock();
  // The I/O thread closes the pipe at its next turn, which the wake-up starts at once.
  cv_.wait(lock, [&] { return outEnded_; });
}

// With "a\nb" buffered, this returns "a" and leaves "b" until its newline arrives.
std::optional<std::string> Child::takeLineLocked() {
  std::size_t nl = out_.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = out_.substr(0, nl);
  out_.erase(0, nl + 1);
  return line;
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The result of the wait is not needed: the buffer decides. Lines still buffered after stdout
  // has ended come out one per call.
  cv_.wait_for(lock, timeout, [&] { return outEnded_ || out_.find('\n') != std::string::npos; });
  auto line = takeLineLocked();
  lock.unlock();
  // transcript_ is changed without mu_, so the reading methods belong to one thread at a time.
  if (line) transcript_.push_back(*line);
  return line;
}

std::optional<std::string> Child::waitForLine(const std::function<bool(std::string_view)>& match,
                                              std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The time left shrinks with each line passed over. At 0, lines already in the buffer are
    // still examined.
    auto line = readLine(std::chrono::milliseconds(remainingMs(deadline)));
    if (!line) return std::nullopt;
    if (match(*line)) return line;
  }
}

std::optional<boost::json::object> Child::waitForEvent(
    const std::function<bool(const boost::json::object&)>& match, std::chrono::milliseconds timeout) {
  // The predicate keeps the parsed object here, so the matching line is not parsed a second time.
  std::optional<boost::json::object> found;
  auto line = waitForLine(
      [&](std::string_view l) {
        auto ev = parseEvent(l);
        if (!ev || !match(*ev)) return false;
        found = std::move(ev);
        return true;
      },
      timeout);
  if (!line) return std::nullopt;
  return found;
}

std::optional<std::vector<std::string>> Child::readAllLines(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::vector<std::string> lines;
  for (;;) {
    auto line = readLine(std::chrono::milliseconds(remainingMs(deadline)));
    if (line) {
      lines.push_back(std::move(*line));
      continue;
    }
    // readLine gives nullopt both for a time-out and for the end of stdout; this tells them apart.
    // An unterminated last line is not among the returned lines.
    if (stdoutEnded()) return lines;
    ADD_FAILURE() << "stdout of pid " << pid_ << " did not end within " << timeout.count() << " ms";
    return std::nullopt;
  }
}

bool Child::stdoutEnded() {
  std::lock_guard lock(mu_);
  return outEnded_ && out_.find('\n') == std::string::npos;
}

std::string Child::unterminatedStdout() {
  std::lock_guard lock(mu_);
  // "a\nb" gives "b", text ending in a newline gives an empty string, and text without one is
  // returned whole.
  std::size_t nl = out_.rfind('\n');
  return nl == std::string::npos ? out_ : out_.substr(nl + 1);
}

std::string Child::readStderr(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return errEnded_; })) {
    ADD_FAILURE() << "stderr of pid " << pid_ << " did not end within " << timeout.count() << " ms";
  }
  return err_;
}

std::string Child::stderrSoFar() {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<ExitStatus> Child::waitExit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, timeout, [&] { return exit_.has_value(); })) return exit_;
  ADD_FAILURE() << "pid " << pid_ << " did not exit within " << timeout.count() << " ms; killed";
  ::kill(pid_, SIGKILL);
  // This wait has no limit; it releases mu_, which the I/O thread needs to reap the killed child
  // and set exit_.
  cv_.wait(lock, [&] { return exit_.has_value(); });
  return std::nullopt;
}

void Child::signal(int sig) {
  // Holding mu_ keeps the I/O thread from reaping between the check and the kill.
  std::lock_guard lock(mu_);
  if (!exit_) ::kill(pid_, sig);
}

std::string Child::transcriptText() const {
  std::string text;
  for (const auto& l : transcript_) {
    text += l;
    text += '\n';
  }
  return text;
}

std::optional<boost::json::object> parseEvent(std::string_view line) {
  boost::system::error_code ec;
  // The error_code overload reports malformed text through ec instead of throwing, so ordinary log
  // lines just give nullopt.
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::optional<std::string> member(const boost::json::object& event, std::initializer_list<std::string_view> path) {
  const boost::json::object* obj = &event;
  const boost::json::value* v = nullptr;
  // For {"state":{"status":"IDLE"}} and the path state, status, the first step makes obj the inner
  // object and the second finds "IDLE". A non-object on the way leaves obj null, which the next
  // step turns into nullopt. An empty path also gives nullopt.
  for (std::string_view name : path) {
    if (obj == nullptr) return std::nullopt;
    v = obj->if_contains(name);
    if (v == nullptr) return std::nullopt;
    obj = v->if_object();
  }
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::function<bool(const boost::json::object&)> isState(std::string_view status) {
  // The status is copied into the predicate, which may outlive the text behind the string_view.
  return [status = std::string(status)](const boost::json::object& ev) {
    if (member(ev, {"type"}) != "STATE") return false;
    return status.empty() || member(ev, {"state", "status"}) == status;
  };
}

std::function<bool(const boost::json::object&)> isResult(std::optional<std::string> id) {
  return [id = std::move(id)](const boost::json::object& ev) {
    if (member(ev, {"type"}) != "RESULT") return false;
    // Only text ids can match: an event with the number 1 as its id does not satisfy
    // isResult("1").
    return !id || member(ev, {"id"}) == *id;
  };
}

}  // namespace testsupport
