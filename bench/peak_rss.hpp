// A process's resident size from /proc: the kernel's high-water mark, which writing 5 to
// clear_refs starts anew, and a step timed with its peak growth.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace quarn::bench {

// "self" or a process id.
inline void reset_peak_rss(const std::string& pid = "self") { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

// A field of /proc/<pid>/status ("VmRSS:", "VmHWM:") in MiB; 0 when absent.
inline double status_mib(const char* field, const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::strtod(line.c_str() + std::string_view(field).size(), nullptr) / 1024;
  return 0;
}

struct Timed {
  bool ok = false;
  double mbps = 0;
  double rss_growth_mib = 0;
};

// `bytes` moved by `f`: its rate, and how far this process's peak rose above its resident size.
template <class F>
Timed timed(std::uint64_t bytes, F f) {
  reset_peak_rss();
  const double before = status_mib("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  Timed out;
  out.ok = f();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.mbps = out.ok ? static_cast<double>(bytes) / 1e6 / s : 0;
  out.rss_growth_mib = status_mib("VmHWM:") - before;
  return out;
}

}  // namespace quarn::bench
