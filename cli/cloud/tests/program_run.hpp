#pragma once
// One run of the quarn program in a process group of its own, its two outputs kept in files the
// test reads while it runs; standard input is /dev/null. Its interrupts act as from a terminal,
// whatever the test inherited (a test started in the background by a shell ignores SIGINT, and so
// would the program). Stopped (SIGKILL to the group) when the object goes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"

namespace quarn::cli::testing {

class ProgramRun {
 public:
  ProgramRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& dir, const std::string& name)
      : out_path_(dir + "/" + name + ".out"), err_path_(dir + "/" + name + ".err") {
    std::vector<std::string> argv = {quarn::testing::program_path("quarn")};
    argv.insert(argv.end(), args.begin(), args.end());
    const quarn::testing::ExecPlan plan(argv, {"PATH=/usr/bin:/bin", "COLUMNS=80"}, env);
    const char* out_path = out_path_.c_str();
    const char* err_path = err_path_.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      for (const int sig : {SIGINT, SIGQUIT, SIGTERM}) ::signal(sig, SIG_DFL);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(::open("/dev/null", O_RDONLY), 0);
      ::dup2(::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::dup2(::open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
      ::_exit(127);
    }
  }
  ~ProgramRun() { stop(); }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // The exit status once the program ends within `limit`; 128 + the signal when a signal ended
  // it, as a shell reports it; -1 while it still runs.
  int wait(std::chrono::seconds limit = std::chrono::seconds(300)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (reap(WNOHANG)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  bool running() { return pid_ > 0 && !reap(WNOHANG); }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    reap(0);
  }
  std::string out() const { return quarn::testing::read_file_text(out_path_); }
  std::string err() const { return quarn::testing::read_file_text(err_path_); }

 private:
  bool reap(int flags) {
    int st = 0;
    if (::waitpid(pid_, &st, flags) != pid_) return false;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return true;
  }

  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace quarn::cli::testing
