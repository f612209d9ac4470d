#pragma once
// A bounded first-in-first-out channel between tasks: any number of senders, which wait for room,
// and receivers that wait for items without holding a thread. The channel ends for the receivers
// once every sender is gone and nothing is queued; it ends for the senders once every receiver is
// gone (queued items are dropped then). Waits can be cancelled.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {

namespace detail {

class WaiterList;

// Completions taken off wait lists under their owner's mutex and posted when this goes, after that
// mutex is released: declare it before the lock. A post to an executor that has shut down (the
// context is being torn down) destroys the completion where it is posted, and with it the task that
// waited; what that task held (the last reference to a connection, say) may take the same mutex
// again as it goes.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    for (Ready& r : ready_)
      boost::asio::post(r.ex, [h = std::move(r.handler), ec = r.ec]() mutable { std::move(h)(ec); });
  }

 private:
  friend class WaiterList;
  struct Ready {
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    boost::system::error_code ec;
  };
  std::vector<Ready> ready_;
};

// Tasks waiting for a state change of an object guarded by that object's mutex. Every call is made
// with that mutex held; the woken tasks go to `out`, which completes them once the mutex is released.
class WaiterList {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  std::uint64_t add(boost::asio::any_io_executor ex, Handler h) {
    const std::uint64_t id = ++next_id_;
    entries_.push_back(Entry{id, std::move(ex), std::move(h)});
    return id;
  }
  // Wakes one waiter, the given one (as cancelled), or all.
  void wake_one(Wakeups& out) {
    if (entries_.empty()) return;
    take(entries_.begin(), {}, out);
  }
  void wake_all(Wakeups& out) {
    while (!entries_.empty()) wake_one(out);
  }
  bool cancel(std::uint64_t id, Wakeups& out) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        take(it, boost::asio::error::operation_aborted, out);
        return true;
      }
    }
    return false;
  }

 private:
  struct Entry {
    std::uint64_t id;
    boost::asio::any_io_executor ex;
    Handler handler;
  };
  void take(std::list<Entry>::iterator it, boost::system::error_code ec, Wakeups& out) {
    out.ready_.push_back(Wakeups::Ready{std::move(it->ex), std::move(it->handler), ec});
    entries_.erase(it);
  }
  std::list<Entry> entries_;
  std::uint64_t next_id_ = 0;
};

// Suspends until `ready()` holds (checked under owner->mutex) or a wake of `list` comes; gives
// false when the wait was cancelled. The caller re-checks its condition after waking.
template <class Owner, class Ready, class List>
boost::asio::awaitable<bool> wait_for(std::shared_ptr<Owner> owner, List Owner::*list, Ready ready) {
  auto init = [owner, list, ready](auto handler) mutable {
    auto ex = boost::asio::get_associated_executor(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(owner->mutex);
    if (ready()) {
      lock.unlock();
      boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
      return;
    }
    const std::uint64_t id = ((*owner).*list).add(ex, WaiterList::Handler(std::move(handler)));
    if (slot.is_connected()) {
      std::weak_ptr<Owner> weak = owner;
      slot.assign([weak, list, id](boost::asio::cancellation_type) {
        if (auto o = weak.lock()) {
          Wakeups cancelled;
          std::lock_guard l(o->mutex);
          ((*o).*list).cancel(id, cancelled);
        }
      });
    }
  };
  constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto op = boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(init), token);
  auto [ec] = co_await std::move(op);
  co_return !ec;
}

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaiterList send_waiters;
  WaiterList recv_waiters;
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  ChannelSender(const ChannelSender& o) : s_(o.s_) { attach(); }
  ChannelSender(ChannelSender&& o) noexcept : s_(std::move(o.s_)) {}
  ChannelSender& operator=(ChannelSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  void reset() {
    if (!s_) return;
    const auto s = std::move(s_);
    detail::Wakeups woken;
    std::lock_guard lock(s->mutex);
    if (--s->senders == 0) s->recv_waiters.wake_all(woken);
  }

  // Waits for room; false (the item dropped) once no receiver is left or the wait was cancelled.
  boost::asio::awaitable<bool> send(T item) {
    auto s = s_;
    if (!s) co_return false;
    for (;;) {
      {
        detail::Wakeups woken;
        std::lock_guard lock(s->mutex);
        if (s->receivers == 0) co_return false;
        if (s->items.size() < s->capacity) {
          s->items.push_back(std::move(item));
          s->recv_waiters.wake_one(woken);
          co_return true;
        }
      }
      const bool woken = co_await detail::wait_for(
          s, &detail::ChannelState<T>::send_waiters,
          [raw = s.get()] { return raw->receivers == 0 || raw->items.size() < raw->capacity; });
      if (!woken) co_return false;
    }
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  ChannelReceiver(ChannelReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { reset(); }

  // Drops the receiving end: senders fail from now on and queued items go.
  void reset() {
    if (!s_) return;
    const auto s = std::move(s_);
    std::deque<T> dropped;
    detail::Wakeups woken;
    std::lock_guard lock(s->mutex);
    if (--s->receivers == 0) {
      dropped.swap(s->items);
      s->send_waiters.wake_all(woken);
    }
  }

  // The next item; nothing once every sender is gone and the queue is empty, or when cancelled.
  // Several tasks may wait at once.
  boost::asio::awaitable<std::optional<T>> receive() const {
    auto s = s_;
    if (!s) co_return std::nullopt;
    for (;;) {
      {
        detail::Wakeups woken;
        std::lock_guard lock(s->mutex);
        if (!s->items.empty()) {
          std::optional<T> item(std::move(s->items.front()));
          s->items.pop_front();
          s->send_waiters.wake_one(woken);
          co_return item;
        }
        if (s->senders == 0) co_return std::nullopt;
      }
      const bool woken = co_await detail::wait_for(s, &detail::ChannelState<T>::recv_waiters,
                                                   [raw = s.get()] { return !raw->items.empty() || raw->senders == 0; });
      if (!woken) co_return std::nullopt;
    }
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->receivers;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

}  // namespace quarn
