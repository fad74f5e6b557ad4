// Helpers of the whole-process benchmark drivers: quantiles of samples and
// the CPU time a child process has used.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace benchfigures {

// The q-quantile (0..1) by linear interpolation between the nearest ranks.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double rank = q * static_cast<double>(v.size() - 1);
  const auto below = static_cast<std::size_t>(rank);
  if (below + 1 >= v.size()) return v.back();
  return v[below] + (rank - static_cast<double>(below)) * (v[below + 1] - v[below]);
}

inline double median(const std::vector<double>& v) { return quantile(v, 0.5); }

// User plus system CPU time of a process so far, in seconds; nothing when the
// process is gone.
inline std::optional<double> cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  if (all.empty()) return std::nullopt;
  auto rest = std::istringstream(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace benchfigures
