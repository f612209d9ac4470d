#pragma once
// One sender's items to every receiver that subscribed, through a ring of a fixed number of slots:
// sending never waits (it overwrites the oldest slot), each receiver reads at its own cursor, and
// one that fell more than the ring's size behind resumes at the oldest item still kept. A receiver
// sees only what was sent after it subscribed; an item sent while nobody listens reaches nobody.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/wait_state.hpp"

namespace quarn {

template <class T>
class Broadcast {
  struct State;

 public:
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), cursor_(o.cursor_), skipped_(o.skipped_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        leave();
        state_ = std::move(o.state_);
        cursor_ = o.cursor_;
        skipped_ = o.skipped_;
      }
      return *this;
    }
    ~Receiver() { leave(); }

    // The next item: at once when one is kept past this receiver's cursor, else the next one sent;
    // none once the broadcast is gone or the wait was cancelled (the cursor stays where it was).
    boost::asio::awaitable<std::optional<T>> next() {
      auto copying = next_as([](const T& item) { return item; });
      co_return co_await std::move(copying);
    }
    // The same, as what `project` makes of the kept item (it runs under the broadcast's lock and
    // must not wait): a receiver that needs only a part of each item copies only that part.
    template <class Project>
    boost::asio::awaitable<std::optional<std::invoke_result_t<Project&, const T&>>> next_as(Project project) {
      for (;;) {
        if (!state_) co_return std::nullopt;
        {
          std::lock_guard lock(state_->mu);
          if (const T* item = take_locked()) co_return project(*item);
          if (state_->closed()) co_return std::nullopt;
        }
        const std::uint64_t at = cursor_;
        auto woken = State::wait_for(state_, at);
        if (!co_await std::move(woken)) co_return std::nullopt;
      }
    }
    // The next item when one is kept, without waiting.
    std::optional<T> try_next() {
      if (!state_) return std::nullopt;
      std::lock_guard lock(state_->mu);
      if (const T* item = take_locked()) return *item;
      return std::nullopt;
    }
    // Items this receiver lost by falling behind, in all.
    std::uint64_t skipped() const { return skipped_; }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> s, std::uint64_t cursor) : state_(std::move(s)), cursor_(cursor) {}

    // Under the lock: the kept item at the cursor, which moves past it; valid while the lock is held.
    const T* take_locked() {
      const std::uint64_t oldest = state_->oldest();
      if (cursor_ < oldest) {
        skipped_ += oldest - cursor_;
        cursor_ = oldest;
      }
      if (cursor_ >= state_->sent) return nullptr;
      const T* item = &*state_->ring[cursor_ % state_->ring.size()];
      ++cursor_;
      return item;
    }
    void leave() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      --state_->receivers;
      state_.reset();
    }

    std::shared_ptr<State> state_;
    std::uint64_t cursor_ = 0;
    std::uint64_t skipped_ = 0;
  };

  // `slots` items are kept (at least one).
  explicit Broadcast(std::size_t slots) : state_(std::make_shared<State>(slots == 0 ? 1 : slots)) {}
  ~Broadcast() { state_->close(); }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Never waits. True when some receiver was subscribed (callers may ignore it).
  bool send(T item) const {
    std::unique_lock lock(state_->mu);
    state_->ring[state_->sent % state_->ring.size()] = std::move(item);
    ++state_->sent;
    const bool listened = state_->receivers != 0;
    auto woken = state_->take_all();
    lock.unlock();
    for (auto& w : woken) detail::WaitState::complete(std::move(w), {});
    return listened;
  }

  // A receiver whose first item is the next one sent.
  Receiver subscribe() const {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    return Receiver(state_, state_->sent);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }
  std::size_t slots() const { return state_->ring.size(); }

 private:
  struct State : detail::WaitState {
    explicit State(std::size_t n) : ring(n) {}
    std::vector<std::optional<T>> ring;
    std::uint64_t sent = 0;  // items ever sent; the next goes to slot sent % size
    std::size_t receivers = 0;

    std::uint64_t oldest() const { return sent > ring.size() ? sent - ring.size() : 0; }

    // Wakes when something was sent past `cursor` (or at once when it already was).
    static boost::asio::awaitable<bool> wait_for(std::shared_ptr<State> s, std::uint64_t cursor) {
      return wait_on(std::move(s), [cursor](State& st) { return st.sent > cursor; });
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace quarn
