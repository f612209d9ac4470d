/*
 * Implements a lock for coroutines. A contended lock() queues a callback that resumes the waiter,
 * and unlock() hands the lock to the front of that queue without clearing locked_. The inner
 * std::mutex covers only short steps on locked_ and waiters_ and is not held across a suspension.
 */
#include "signal-server/async_mutex.hpp"

#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn::hub {

namespace asio = boost::asio;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    // The lock held so far is released first; overwriting owner_ would leave it taken for good.
    if (owner_) owner_->unlock();
    owner_ = o.owner_;
    o.owner_ = nullptr;
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  if (owner_) owner_->unlock();
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard l(mutex_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock(); g.owns_lock()) co_return g;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock l(mutex_);
        if (!locked_) {
          // Released between the first try and now.
          locked_ = true;
          l.unlock();
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
          return;
        }
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        waiters_.push_back([shared] {
          auto ex = asio::get_associated_executor(*shared);
          asio::post(ex, std::move(*shared));
        });
      },
      asio::use_awaitable);
  // On both ways here locked_ is already true on this coroutine's behalf, so the guard only adopts
  // the lock.
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard l(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the longest waiter; nobody can slip in between.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

}  // namespace quarn::hub
