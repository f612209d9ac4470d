/*
 * Runs a child process that holds the write end of a pipe, reads lines from the other end and
 * collects the exit status. status_ is filled when the child has been reaped, and stop() then sets
 * pid_ to -1 so that the pid is not signalled again. Moving hands over the pid and the descriptor,
 * leaving the source with nothing to stop.
 */
#include "tests/support/gui/piped_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace quarn::testing {

PipedChild::PipedChild(const ExecPlan& plan, int child_fd, const std::string& log_path) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = spawn_logged(plan, log_path, fds[1], child_fd);
  // The parent must drop its copy of the write end, or read() would not report end of file once
  // the child closes its own.
  close(fds[1]);
  read_fd_ = fds[0];
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

PipedChild::PipedChild(PipedChild&& o) noexcept : pid_(o.pid_), read_fd_(o.read_fd_), status_(o.status_) {
  o.pid_ = -1;
  o.read_fd_ = -1;
}

PipedChild& PipedChild::operator=(PipedChild&& o) noexcept {
  if (this != &o) {
    // The child held so far is ended and reaped first, since its pid is about to be overwritten.
    stop();
    pid_ = o.pid_;
    read_fd_ = o.read_fd_;
    status_ = o.status_;
    o.pid_ = -1;
    o.read_fd_ = -1;
  }
  return *this;
}

PipedChild::~PipedChild() { stop(); }

std::optional<std::string> PipedChild::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (read_fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{read_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // Reading one byte at a time leaves whatever follows the newline in the pipe for a later call.
    const ssize_t n = read(read_fd_, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

std::optional<int> PipedChild::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A signal's end is told apart from any exit status: minus the signal's number.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1;
      return status_;
    }
    if (r < 0) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // waitpid cannot wait with a bound; a short pause between looks keeps the bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int PipedChild::stop(std::chrono::milliseconds grace) {
  if (read_fd_ >= 0) {
    close(read_fd_);
    read_fd_ = -1;
  }
  if (pid_ <= 0) return status_.value_or(-1);
  if (!status_) {
    kill(pid_, SIGTERM);
    if (!wait_exit(grace)) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = -1;
    }
  }
  pid_ = -1;
  return *status_;
}

}  // namespace quarn::testing
