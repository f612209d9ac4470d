/*
 * Starts child processes in two ways: run_command() collects the output through a pipe and waits
 * for the end, while spawn_logged() returns at once and ChildProcess keeps the pid until stop().
 * Both take an ExecPlan built before the fork and put the child in a process group of its own, so
 * a signal to the negative pid also reaches the helpers that child started. A pid_ of -1 marks a
 * ChildProcess with nothing to stop.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <stdexcept>
#include <thread>

namespace quarn::testing {
namespace {

// What exec needs, made before the fork: the caller's other threads may hold the allocator's lock
// at the fork, and a child that allocated before exec would wait on it for ever.
[[noreturn]] void exec_child(const ExecPlan& plan) {
  // execvpe returns only on failure. 127 is the shell's code for a command not found, and _exit
  // skips the exit handlers and buffered output copied from the test process.
  execvpe(plan.argv[0], plan.argv.data(), plan.envp.data());
  _exit(127);
}

// With WNOHANG a child still running gives 0 from waitpid, so `done` is false and the -1 means
// "not yet"; with `done` true, -1 means a signal ended it.
int wait_exit_code(pid_t pid, int options, bool* done) {
  int status = 0;
  const pid_t r = waitpid(pid, &status, options);
  *done = r == pid;
  if (!*done) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ExecPlan::ExecPlan(const std::vector<std::string>& a, const std::map<std::string, std::string>& env) : args(a) {
  // Inherited entries that `env` replaces are left out, so the name does not appear twice: with
  // PATH=/x in `env`, the old PATH entry is dropped and PATH=/x is added below.
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    if (!env.contains(std::string(kv.substr(0, kv.find('='))))) envs.emplace_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  point();
}

ExecPlan::ExecPlan(const std::vector<std::string>& a, std::vector<std::string> base,
                   const std::map<std::string, std::string>& env)
    : args(a), envs(std::move(base)) {
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  point();
}

// Must run last, when args and envs have their final size: a later push_back could move the
// strings and leave these pointers dangling. exec needs the null at the end of both arrays.
void ExecPlan::point() {
  for (auto& x : args) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : envs) envp.push_back(x.data());
  envp.push_back(nullptr);
}

CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds timeout, const std::string& stdin_text) {
  CommandResult result;
  int out_pipe[2];
  int in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  const ExecPlan plan(argv, env);
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(out_pipe[1], 2);
    exec_child(plan);
  }
  // While the parent held this write end, the read below would never see end of file.
  close(out_pipe[1]);
  close(in_pipe[0]);
  if (!stdin_text.empty()) {
    [[maybe_unused]] auto n = write(in_pipe[1], stdin_text.data(), stdin_text.size());
  }
  // Gives the child end of file on its standard input, also when there was no text to send.
  close(in_pipe[1]);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      result.output += "\n[killed: timed out]";
      break;
    }
    pollfd pfd{out_pipe[0], POLLIN, 0};
    // Waits at most 200 ms at a time, then checks the deadline again.
    if (poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 200))) > 0) {
      const ssize_t n = read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      result.output.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(out_pipe[0]);
  bool done = false;
  result.exit_code = wait_exit_code(pid, 0, &done);
  return result;
}

bool have_program(const std::string& name) {
  return run_command({"sh", "-c", "command -v " + name + " >/dev/null"}).exit_code == 0;
}

bool running_as_root() { return geteuid() == 0; }

pid_t spawn_logged(const ExecPlan& plan, const std::string& log_path, int pass_fd, int child_fd) {
  const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // If the log could not be opened, the child keeps the test's own stdout and stderr.
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    // dup2 clears close-on-exec on the copy; a descriptor already in place keeps its flag.
    if (pass_fd >= 0 && pass_fd != child_fd) dup2(pass_fd, child_fd);
    if (pass_fd >= 0 && pass_fd == child_fd) fcntl(child_fd, F_SETFD, 0);
    exec_child(plan);
  }
  if (log >= 0) close(log);
  return pid;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& log_path,
                           const std::map<std::string, std::string>& env) {
  const ExecPlan plan(argv, env);
  pid_ = spawn_logged(plan, log_path);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far is stopped first, as nothing would own it once pid_ is overwritten.
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}
ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() const {
  if (pid_ <= 0) return false;
  int status;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  bool done = false;
  // 50 checks 20 ms apart give the child about a second to act on SIGTERM before SIGKILL.
  for (int i = 0; i < 50 && !done; ++i) {
    wait_exit_code(pid_, WNOHANG, &done);
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!done) {
    kill(-pid_, SIGKILL);
    wait_exit_code(pid_, 0, &done);
  }
  pid_ = -1;
}

TempDir::TempDir(const std::string& prefix, const std::string& parent) {
  std::string tmpl = parent + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X in place, so tmpl then holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quarn::testing
