// One run of a program as a child of the bench: its exit code, wall time, CPU time and peak resident
// size, the last two from wait4's rusage, so they are the child's alone. A child keeps the largest
// resident size it ever had, and before its exec that is the bench's own (the fork's copy): a bench
// that is large itself runs the program through GNU time instead, whose child starts small.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace quarn::bench {

struct ChildRun {
  int exit_code = -1;
  double seconds = 0;
  double cpu_seconds = 0;  // user plus system
  double peak_rss_mib = 0;
};

// argv[0] looked up in PATH, with this process's environment plus `extra`, both its output streams
// into `log`. Everything the child needs is made before the fork.
inline ChildRun run_child(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra,
                          const std::string& log) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (!extra.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& [k, v] : extra) envs.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ChildRun r;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(in);
  if (pid < 0) return r;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  r.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024;
  return r;
}

// As run_child, through /usr/bin/time: CPU time and peak resident size are the program's own,
// whatever the size of this process.
inline ChildRun run_small_child(std::vector<std::string> args, const std::map<std::string, std::string>& extra,
                                const std::string& log) {
  const std::string figures = log + ".time";
  args.insert(args.begin(), {"/usr/bin/time", "-f", "%U %S %M", "-o", figures});
  ChildRun r = run_child(args, extra, log);
  double user = 0, system = 0, kib = 0;
  if (std::FILE* f = std::fopen(figures.c_str(), "r")) {
    // A program killed by a signal has a line of its own first.
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "%lf %lf %lf", &user, &system, &kib) == 3) break;
    std::fclose(f);
  }
  std::remove(figures.c_str());
  r.cpu_seconds = user + system;
  r.peak_rss_mib = kib / 1024;
  return r;
}

}  // namespace quarn::bench
