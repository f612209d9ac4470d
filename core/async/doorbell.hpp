#pragma once
// A wake-up from any thread to a task that waits for "look again". Rings coalesce: a ring that finds
// nobody waiting is kept for the next wait, and more rings before it add nothing. Each ring wakes one
// waiter, the longest waiting first. The caller reads the state the ring was about itself.

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/wait_state.hpp"

namespace quarn {

class Doorbell {
 public:
  Doorbell() : state_(std::make_shared<State>()) {}
  ~Doorbell() { state_->close(); }
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  void ring() {
    std::unique_lock lock(state_->mu);
    auto w = state_->take_first();
    if (!w) {
      state_->rung = true;
      return;
    }
    lock.unlock();
    detail::WaitState::complete(std::move(*w), {});
  }

  // True when rung (a kept ring counts); false when the wait was cancelled or the bell destroyed.
  // The bell may be destroyed while this waits.
  boost::asio::awaitable<bool> wait() {
    return State::wait(state_);
  }

 private:
  struct State : detail::WaitState {
    bool rung = false;
    static boost::asio::awaitable<bool> wait(std::shared_ptr<State> s) {
      return wait_on(std::move(s), [](State& st) { return std::exchange(st.rung, false); });
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace quarn
