#pragma once
// Child processes for test fixtures: run a command to completion, or keep a server running until
// the owning object is destroyed.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quarn::testing {

struct CommandResult {
  int exit_code = -1;   // -1 when the program could not be started or was killed by a signal
  std::string output;   // stdout and stderr together
};

// Runs argv[0] (looked up in PATH) with the extra environment, waits at most `timeout`.
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60),
                          const std::string& stdin_text = {});

// A child's argv and environment, built before the fork: the test process runs other threads, and
// one of them may hold the allocator's lock at the fork, which a child that allocated would then
// wait on for ever. Between fork and exec a child only opens, duplicates and execs.
struct ExecPlan {
  std::vector<std::string> args, envs;
  std::vector<char*> argv, envp;

  // The process's own environment with `env` over it.
  ExecPlan(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  // Only `base` ("NAME=value" entries) and `env`: a program run as from a clean shell.
  ExecPlan(const std::vector<std::string>& args, std::vector<std::string> base,
           const std::map<std::string, std::string>& env);
  ExecPlan(const ExecPlan&) = delete;  // argv and envp point into the strings
  ExecPlan& operator=(const ExecPlan&) = delete;

 private:
  void point();
};

// Forks and execs plan's program in a process group of its own, standard input from /dev/null and
// its output into `log_path`; with `pass_fd` >= 0 that descriptor is given to the child as
// `child_fd`. The caller checks the pid (-1 when the fork failed).
pid_t spawn_logged(const ExecPlan& plan, const std::string& log_path, int pass_fd = -1, int child_fd = -1);

bool have_program(const std::string& name);
bool running_as_root();

// A background process whose output goes to a log file; SIGTERM then SIGKILL on destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& argv, const std::string& log_path,
               const std::map<std::string, std::string>& env = {});
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess();

  bool running() const;
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// A fresh directory under /tmp (or under `parent`), removed with its contents on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quarn-test", const std::string& parent = "/tmp");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read_file_text(const std::string& path);

}  // namespace quarn::testing
