#pragma once
// Captures standard output and standard error at the descriptor level while a command runs, with
// standard error optionally on a pseudo-terminal (so the live progress line is drawn). A test can
// wait for a text to appear, bounded so that a missing text fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quarn::cli::testing {

class StreamCapture {
 public:
  explicit StreamCapture(bool stderr_on_terminal) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    int out_pipe[2];
    if (::pipe(out_pipe) != 0) std::abort();
    int err_read = -1, err_write = -1;
    if (stderr_on_terminal) {
      err_read = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (err_read < 0 || ::grantpt(err_read) != 0 || ::unlockpt(err_read) != 0) std::abort();
      err_write = ::open(::ptsname(err_read), O_RDWR | O_NOCTTY);
      if (err_write < 0) std::abort();
      termios t{};
      ::tcgetattr(err_write, &t);
      ::cfmakeraw(&t);  // no "\n" to "\r\n"
      ::tcsetattr(err_write, TCSANOW, &t);
    } else {
      int err_pipe[2];
      if (::pipe(err_pipe) != 0) std::abort();
      err_read = err_pipe[0];
      err_write = err_pipe[1];
    }
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_write, STDERR_FILENO);
    ::close(out_pipe[1]);
    ::close(err_write);
    out_reader_ = std::thread([this, fd = out_pipe[0]] { pump(fd, out_); });
    err_reader_ = std::thread([this, fd = err_read] { pump(fd, err_); });
  }
  ~StreamCapture() { stop(); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // Puts the streams back; every byte written before is in out() and err() afterwards.
  void stop() {
    if (saved_out_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    // The last writer of each pipe (or terminal) closes here, so the readers see its end.
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
    out_reader_.join();
    err_reader_.join();
  }

  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

  // True once standard output (or error) holds `needle`; false after `limit`.
  bool wait_for_out(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return wait_for(out_, needle, limit);
  }
  bool wait_for_err(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return wait_for(err_, needle, limit);
  }
  bool wait_for_either(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return grew_.wait_for(lock, limit, [&] {
      return out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos;
    });
  }

 private:
  void pump(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;  // end of the pipe, or EIO once the terminal's last writer closed
      std::lock_guard lock(mutex_);
      into.append(buf, static_cast<std::size_t>(n));
      grew_.notify_all();
    }
    ::close(fd);
  }

  bool wait_for(const std::string& stream, std::string_view needle, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return grew_.wait_for(lock, limit, [&] { return stream.find(needle) != std::string::npos; });
  }

  int saved_out_ = -1, saved_err_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable grew_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

}  // namespace quarn::cli::testing
