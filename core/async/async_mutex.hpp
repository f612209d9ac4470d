#pragma once
// A lock that a task awaits instead of blocking its thread, for state whose holders may suspend
// while they hold it. First come, first served: a release hands the lock straight to the longest
// waiter, so nobody slips in between.

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/wait_state.hpp"

namespace quarn {

class AsyncMutex {
  struct State;

 public:
  // Holds the lock until destroyed, moved from or unlocked; may outlive the mutex.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    void unlock() {
      if (auto s = std::move(state_)) s->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  ~AsyncMutex() { state_->close(); }
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // An owning guard, or an empty one when the wait was cancelled or the mutex destroyed.
  boost::asio::awaitable<Guard> lock() { return State::lock(state_); }
  // An empty guard when the lock is taken.
  Guard try_lock() {
    std::lock_guard l(state_->mu);
    if (state_->locked) return Guard();
    state_->locked = true;
    return Guard(state_);
  }

 private:
  struct State : detail::WaitState {
    bool locked = false;
    static boost::asio::awaitable<Guard> lock(std::shared_ptr<State> s) {
      {
        // Free: taken without a trip through the executor, as a plain mutex would be.
        std::lock_guard l(s->mu);
        if (!s->closed() && !std::exchange(s->locked, true)) co_return Guard(s);
      }
      auto taken = wait_on(s, [](State& st) { return !std::exchange(st.locked, true); });
      if (!co_await std::move(taken)) co_return Guard();
      co_return Guard(std::move(s));
    }
    void release() {
      std::unique_lock l(mu);
      auto next = take_first();
      if (!next) {
        locked = false;
        return;
      }
      l.unlock();  // still locked: ownership passes to `next`
      complete(std::move(*next), {});
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace quarn
