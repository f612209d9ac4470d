#pragma once
// Chromium aborts every request in flight with ERR_NETWORK_CHANGED when this namespace's
// interfaces or addresses change. Tests that run it here hold this lock shared for the browser's
// run; tests that add or remove an interface or address of this namespace hold it alone, for the
// change only. Parallel test processes meet at one lock file.
//
// A change that has waited a while for a gap between browsers takes a turnstile that new browsers
// pass on their way in, so it waits only for the browsers already running: without it, browsers of
// other processes that keep overlapping could hold a change off for good.

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace quarn::testing {

class HostNetworkLock {
 public:
  enum class Mode { Browse, Change };
  // `patience`: how long a change looks for a gap before it takes the turnstile; `dir`: where the
  // lock files are (tests of this lock use their own).
  explicit HostNetworkLock(Mode mode, std::chrono::milliseconds patience = std::chrono::seconds(15),
                           const std::string& dir = "/tmp")
      : fd_(open_lock(dir + "/quarn-host-network.lock")) {
    if (fd_ < 0) return;
    const auto began = std::chrono::steady_clock::now();
    if (mode == Mode::Browse) {
      // Waits while a change that has waited long holds the turnstile.
      const int turnstile = open_lock(dir + "/quarn-host-network.turnstile");
      if (turnstile >= 0) {
        lock(turnstile, LOCK_SH);
        ::close(turnstile);
      }
      lock(fd_, LOCK_SH);
    } else {
      const auto until = began + patience;
      bool held = false;
      while (!held && std::chrono::steady_clock::now() < until) {
        held = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!held) {
        const int turnstile = open_lock(dir + "/quarn-host-network.turnstile");
        if (turnstile >= 0) lock(turnstile, LOCK_EX);
        lock(fd_, LOCK_EX);
        if (turnstile >= 0) ::close(turnstile);
      }
    }
    // A long wait shows in the test's output.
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
  static int open_lock(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); }
  static void lock(int fd, int how) {
    while (::flock(fd, how) != 0 && errno == EINTR) {
    }
  }

  int fd_;
};

}  // namespace quarn::testing
