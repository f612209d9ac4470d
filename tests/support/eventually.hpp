#pragma once
// Waiting for what another thread or process brings about: a guard against a hang, never a
// measure of speed, so the bound is generous enough for a busy machine.

#include <chrono>
#include <thread>

namespace quarn::testing {

// Polls `done` every `step` (a zero step only yields) until it holds; false when `limit` passes
// first. `done` is asked once more at the end, so a condition met at the bound still counts.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (step.count() == 0)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace quarn::testing
