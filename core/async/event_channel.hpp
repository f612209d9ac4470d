#pragma once
// The events of one loop: any number of producers on any thread push and never wait; the loop that
// owns the channel takes them oldest first, one at a time. Once the channel is gone pushes are
// refused and what was queued is dropped, so a producer that outlives its loop holds nothing.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/wait_state.hpp"

namespace quarn {

template <class T>
class EventChannel {
  struct State;

 public:
  // A producer's handle; copies share the channel and may outlive it.
  class Sender {
   public:
    Sender() = default;
    // False, and the event dropped, once the channel is gone.
    bool push(T event) const {
      if (!state_) return false;
      std::unique_lock lock(state_->mu);
      if (state_->closed()) return false;
      state_->events.push_back(std::move(event));
      auto w = state_->take_first();
      lock.unlock();
      if (w) detail::WaitState::complete(std::move(*w), {});
      return true;
    }

   private:
    friend class EventChannel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  EventChannel() : state_(std::make_shared<State>()) {}
  ~EventChannel() {
    state_->close();
    std::deque<T> dropped;
    std::lock_guard lock(state_->mu);
    dropped.swap(state_->events);
  }
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  Sender sender() const { return Sender(state_); }
  bool push(T event) const { return sender().push(std::move(event)); }

  // The oldest event, at once when one is queued; none when the wait was cancelled or the channel
  // destroyed. A cancelled wait takes no event: it stays for the next call.
  boost::asio::awaitable<std::optional<T>> next() { return State::next(state_); }
  // The oldest event if one is queued, without waiting.
  std::optional<T> try_next() { return state_->take(); }

 private:
  struct State : detail::WaitState {
    std::deque<T> events;

    std::optional<T> take() {
      std::lock_guard lock(mu);
      if (events.empty()) return std::nullopt;
      std::optional<T> e(std::move(events.front()));
      events.pop_front();
      return e;
    }

    static boost::asio::awaitable<std::optional<T>> next(std::shared_ptr<State> s) {
      for (;;) {
        if (auto e = s->take()) co_return e;
        // Only wakes; the event is taken above, so a second consumer can never leave this one
        // holding nothing.
        auto woken = wait_on(s, [](State& st) { return !st.events.empty(); });
        if (!co_await std::move(woken)) co_return std::nullopt;
      }
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace quarn
