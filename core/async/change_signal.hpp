#pragma once
// A counter that observers watch: every change to some shared state moves it by one and wakes whoever
// waits. Observers only learn that something changed and read the new state themselves, so missed
// intermediate values lose nothing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/wait_state.hpp"

namespace quarn {

class ChangeSignal {
  struct State;

 public:
  // Ends a subscription when destroyed; safe to outlive the signal.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset();

   private:
    friend class ChangeSignal;
    Subscription(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  ChangeSignal();
  ~ChangeSignal();
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;

  std::uint64_t value() const;
  // Moves the counter by one, wakes every waiter and calls every subscriber with the new value.
  void bump();
  // Blocks until the counter differs from `seen` or the timeout passes; gives the current value.
  std::uint64_t wait_change(std::uint64_t seen, std::chrono::milliseconds timeout) const;
  // Suspends until the counter differs from `seen`: true then; false when the wait was cancelled or
  // the signal destroyed.
  boost::asio::awaitable<bool> async_wait_change(std::uint64_t seen);
  // `on_change` runs on the bumping thread while the subscriber list is locked: it must return
  // quickly (post work elsewhere) and must not subscribe or unsubscribe.
  [[nodiscard]] Subscription subscribe(std::function<void(std::uint64_t)> on_change);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarn
