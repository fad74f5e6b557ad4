// Diagnostic log lines (see log.h).
#include "core/log.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace core {

std::string FormatLogLine(const std::tm& local, std::string_view message) {
  char stamp[64];
  const int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                              local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                              local.tm_hour, local.tm_min, local.tm_sec);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line;
  line.reserve(static_cast<std::size_t>(n > 0 ? n : 0) + message.size() + 1);
  line.append(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  return line;
}

void Log(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string line = FormatLogLine(local, message);
  // A line this short goes out in one piece; the loop only matters for
  // interrupted or partial writes of very long messages.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace core
