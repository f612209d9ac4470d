#pragma once
// CPU time for bench rows: of a test server running beside a bench (a node process found by a mark on
// its command line, such as its data folder), so a row can say what the same bytes cost the server,
// of a child program, or of the bench itself.

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fmt/core.h>

namespace quarn::bench {

// The process whose command line holds `mark`; -1 when there is none.
inline pid_t find_process(const std::string& mark) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(mark) != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// User plus system seconds a running process has used, from /proc/<pid>/stat; 0 without one.
inline double process_cpu_seconds(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 12th and 13th fields after the command's name.
  for (int i = 0; i < 13 && fields >> field; ++i)
    if (i >= 11) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User plus system seconds of this process (RUSAGE_SELF) or of its waited-for children.
inline double rusage_cpu_seconds(int who = RUSAGE_SELF) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace quarn::bench
