#pragma once
// Chromium aborts every request in flight with ERR_NETWORK_CHANGED when this namespace's
// interfaces or addresses change. Tests that run it here hold this lock shared for the browser's
// run; tests that add or remove an interface or address of this namespace hold it alone, for the
// change only. Parallel test processes meet at one lock file.

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace quarn::testing {

class HostNetworkLock {
 public:
  enum class Mode { Browse, Change };
  explicit HostNetworkLock(Mode mode) : fd_(::open("/tmp/quarn-host-network.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ < 0) return;
    const auto began = std::chrono::steady_clock::now();
    while (::flock(fd_, mode == Mode::Change ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
    // A long wait shows in the test's output: a change waits until no browser runs anywhere.
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    if (waited.count() >= 10)
      std::fprintf(stderr, "[host network lock] waited %lld s to %s\n", static_cast<long long>(waited.count()),
                   mode == Mode::Change ? "change this namespace's interfaces" : "run a browser");
  }
  ~HostNetworkLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HostNetworkLock(const HostNetworkLock&) = delete;
  HostNetworkLock& operator=(const HostNetworkLock&) = delete;

 private:
  int fd_;
};

}  // namespace quarn::testing
