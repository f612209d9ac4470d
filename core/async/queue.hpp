#pragma once
// An unbounded first-in-first-out queue between tasks: any number of producers that never wait, and
// one consumer that can wait for the next item without holding a thread. Either side may go away:
// a gone consumer makes pushes fail, closed producers let the consumer drain and then see the end.
// A wait still pending when its execution context shuts down is destroyed unrun, as Asio does with
// its own operations: the waiting task usually owns the queue, and the two would keep each other.

#include <cstdint>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/wait_state.hpp"

namespace quarn::detail {

template <class T>
class AsyncQueue : public std::enable_shared_from_this<AsyncQueue<T>>, public ContextWaits {
 public:
  static std::shared_ptr<AsyncQueue> create() { return std::shared_ptr<AsyncQueue>(new AsyncQueue()); }

  // False, and the item dropped, once the consumer is gone or the producers have closed.
  bool push(T item) { return push_impl(std::move(item), false); }
  // Like push, but still accepted after the producers closed (the consumer's own helpers).
  bool push_internal(T item) { return push_impl(std::move(item), true); }

  void close_producers() {
    std::unique_lock lock(mutex_);
    producers_closed_ = true;
    wake(lock, {});
  }
  // Drops what is queued (outside the lock: an item's end may push elsewhere) and refuses more.
  void close_consumer() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      consumer_gone_ = true;
      dropped.swap(items_);
    }
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }
  // The producers have closed and nothing is left.
  bool finished() const {
    std::lock_guard lock(mutex_);
    return producers_closed_ && items_.empty();
  }

  // Completes when an item is there or the producers have closed. Cancelling the wait takes no
  // item: the consumer pops only after it has woken.
  boost::asio::awaitable<void> wait() {
    auto self = this->shared_from_this();
    auto init = [self](auto handler) { self->start_wait(std::move(handler)); };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        std::move(init), boost::asio::use_awaitable);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    boost::asio::any_io_executor executor;
    Handler handler;
  };

  AsyncQueue() = default;

  bool push_impl(T item, bool internal) {
    std::unique_lock lock(mutex_);
    if (consumer_gone_ || (producers_closed_ && !internal)) return false;
    items_.push_back(std::move(item));
    wake(lock, {});
    return true;
  }

  template <class H>
  void start_wait(H handler) {
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mutex_);
    if (!items_.empty() || producers_closed_) {
      lock.unlock();
      boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
      return;
    }
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    if (std::find(contexts_.begin(), contexts_.end(), &ctx) == contexts_.end()) {
      contexts_.push_back(&ctx);
      std::weak_ptr<AsyncQueue> self = this->shared_from_this();
      boost::asio::use_service<WaitRegistry>(ctx).add(std::move(self));
    }
    const std::uint64_t id = ++waiter_id_;
    waiter_.emplace(Waiter{ex, Handler(std::move(handler))});
    if (slot.is_connected()) {
      std::weak_ptr<AsyncQueue> weak = this->shared_from_this();
      slot.assign([weak, id](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) {
          std::unique_lock lock(self->mutex_);
          if (self->waiter_id_ == id) self->wake(lock, boost::asio::error::operation_aborted);
        }
      });
    }
  }

  void drop(boost::asio::execution_context& ctx) override {
    std::optional<Waiter> dropped;
    std::unique_lock lock(mutex_);
    std::erase(contexts_, &ctx);
    if (!waiter_ || &boost::asio::query(waiter_->executor, boost::asio::execution::context) != &ctx) return;
    dropped.emplace(std::move(*waiter_));
    waiter_.reset();
    ++waiter_id_;
    lock.unlock();
  }

  // Completes the waiting consumer, if any, outside the lock.
  void wake(std::unique_lock<std::mutex>& lock, boost::system::error_code ec) {
    if (!waiter_) return;
    Waiter w = std::move(*waiter_);
    waiter_.reset();
    ++waiter_id_;
    lock.unlock();
    boost::asio::post(w.executor, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool producers_closed_ = false;
  bool consumer_gone_ = false;
  std::optional<Waiter> waiter_;
  std::uint64_t waiter_id_ = 0;
  std::vector<boost::asio::execution_context*> contexts_;  // registered with their WaitRegistry
};

}  // namespace quarn::detail
