/*
 * Names log files for sources of control-channel bytes, appends to them in the folder from
 * NA_CONTROL_LOG_DIR, and recognises command lines that start the agent. A caller takes one stem
 * per source and passes it to each append for that source, since a second request would draw a new
 * serial and so name other files. With no folder the stem is empty and appends do nothing, so
 * callers need no check of their own.
 */
#include "support/control_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

namespace {

const char* folder() {
  // Read once, at the first call; a later change of the variable has no effect in this process.
  static const char* dir = [] {
    const char* d = std::getenv("NA_CONTROL_LOG_DIR");
    return d != nullptr && *d != '\0' ? d : nullptr;
  }();
  return dir;
}

// A file name from a test name: letters, digits, '.', '_' and '-' stay.
std::string fileSafe(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    // Works byte by byte: "Suite/Case" gives "Suite_Case", so a parameterised test's name cannot
    // point into a subfolder.
    out += keep ? c : '_';
  }
  return out;
}

}  // namespace

std::string controlLogStem(std::string_view what) {
  if (folder() == nullptr) return {};
  static std::atomic<unsigned> serial{0};
  // Stays for a call made while no test is running, when current_test_info() is null.
  std::string test = "no-test";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    test = std::string(info->test_suite_name()) + "." + info->name();
  }
  // The process id and a serial keep the sources of test programs that run
  // at the same time, and of one test, apart.
  return fileSafe(test) + "." + std::to_string(::getpid()) + "-" + std::to_string(serial++) + "." + fileSafe(what);
}

void appendControlLog(const std::string& stem, std::string_view suffix, std::string_view bytes) {
  if (stem.empty() || bytes.empty() || folder() == nullptr) return;
  const std::string path = std::string(folder()) + "/" + stem + std::string(suffix);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "cannot keep control-channel lines in " << path;
    return;
  }
  while (!bytes.empty()) {
    // write() may take only part of the bytes; the loop goes on with the rest.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

bool startsAgent(const std::string& program, const std::vector<std::string>& args) {
  auto isAgent = [](const std::string& path) {
    // Only the last path component counts, and in full: "/x/network-agent" matches,
    // "network-agent.log" does not.
    const std::string name = std::filesystem::path(path).filename().string();
    return name == "network-agent" || name == "network-agent-dev";
  };
  if (isAgent(program)) return true;
  for (const std::string& a : args) {
    if (isAgent(a)) return true;
  }
  return false;
}

}  // namespace testsupport
