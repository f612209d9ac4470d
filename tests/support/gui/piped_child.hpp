#pragma once
// A child process that reports one line on a descriptor of its own (Xvfb's -displayfd, dbus-daemon's
// --print-address), stopped by its pid. Output goes to a log file.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/process.hpp"

namespace quarn::testing {

class PipedChild {
 public:
  PipedChild() = default;
  // Starts plan's program with the write end of a pipe as descriptor `child_fd`.
  PipedChild(const ExecPlan& plan, int child_fd, const std::string& log_path);
  PipedChild(PipedChild&& o) noexcept;
  PipedChild& operator=(PipedChild&& o) noexcept;
  ~PipedChild();

  // The first line the child writes on its descriptor (without the newline); none when it closes
  // the pipe, exits or says nothing within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  // SIGTERM, then SIGKILL when it has not ended within `grace`; gives the exit status (-1 when
  // killed by a signal or never started).
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Waits for the child to end by itself; none when it is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::optional<int> status_;
};

}  // namespace quarn::testing
