#pragma once
// A clock that reads the real time and sleeps at once, noting each pause asked of it: for the
// retries and back-offs a test checks without waiting them out.

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "core/clock.hpp"

namespace quarn::testing {

class PauseLogClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point mono_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override {
    std::lock_guard l(mu_);
    pauses_.push_back(d);
  }
  // The pauses noted since the last call.
  std::vector<std::chrono::milliseconds> take() {
    std::lock_guard l(mu_);
    return std::exchange(pauses_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace quarn::testing
