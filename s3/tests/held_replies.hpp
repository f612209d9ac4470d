#pragma once
// Lets a test server's script hold an answer until the test lets it go, and lets the test wait for
// what the script has seen. Every wait gives up after a minute so that a broken client fails the
// test instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quarn::testing {

class HeldReplies {
 public:
  // Changes the shared state under the lock and wakes every waiter.
  template <class F>
  void update(F change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    cv_.notify_all();
  }
  // Until `ready()` holds or the answers are let go; whether `ready()` held.
  template <class P>
  bool wait(P ready) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return released_ || ready(); });
    return ready();
  }
  void hold() { wait([] { return false; }); }
  void release() {
    update([this] { released_ = true; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Lets the held answers go when it ends: declared after the server, it ends before the server does.
struct ReleaseOnExit {
  HeldReplies& held;
  ~ReleaseOnExit() { held.release(); }
};

}  // namespace quarn::testing
