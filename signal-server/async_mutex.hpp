#pragma once
// A lock that a coroutine awaits instead of blocking its thread, for tables whose holders may
// suspend while they hold it (the room and tag-subscription tables). First come, first served.

#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace quarn::hub {

class AsyncMutex {
 public:
  // Held until destroyed or moved from.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    ~Guard();
    bool owns_lock() const { return owner_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // An empty guard when the lock is taken.
  Guard try_lock();

 private:
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  // Each waiter resumes its coroutine on that coroutine's own executor, already owning the lock.
  std::deque<std::function<void()>> waiters_;
};

}  // namespace quarn::hub
