#pragma once
// A program run as the user runs it, measured from outside: its wall time here, and its CPU and
// peak resident size as time(1) reports them, so the fork that starts it never counts.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "tests/support/process.hpp"

namespace quarn::bench {

struct Usage {
  bool ok = false;
  double wall_s = 0, cpu_s = 0, peak_mib = 0, hub_cpu_s = 0;
  std::string error;
};

inline void add(Usage& total, const Usage& step) {
  total.ok = total.ok && step.ok;
  total.wall_s += step.wall_s;
  total.cpu_s += step.cpu_s;
  total.peak_mib = std::max(total.peak_mib, step.peak_mib);
  if (total.error.empty()) total.error = step.error;
}

// `argv` under time(1), its output in `log`; wall time here, CPU and peak from time(1).
inline Usage run_measured(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& dir) {
  const std::string times = dir + "/time.txt";
  const std::string log = dir + "/run.log";
  std::vector<std::string> full = {"/usr/bin/time", "-f", "%U %S %M", "-o", times};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<std::string> envs = {"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp, av;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : full) av.push_back(a.data());
  av.push_back(nullptr);
  const char* log_path = log.c_str();
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(log_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(::open("/dev/null", O_RDONLY), 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(av[0], av.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Usage u;
  u.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::istringstream parsed(quarn::testing::read_file_text(times));
  double user = 0, sys = 0, kib = 0;
  parsed >> user >> sys >> kib;
  u.cpu_s = user + sys;
  u.peak_mib = kib / 1024;
  u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!u.ok) u.error = fmt::format("{} failed: {}", argv.front(), quarn::testing::read_file_text(log).substr(0, 2000));
  return u;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace quarn::bench
