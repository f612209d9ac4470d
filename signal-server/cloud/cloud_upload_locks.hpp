#pragma once
// One asynchronous lock per object key, so that the commits, deletes and copies of one key settle
// its usage one at a time. An entry lives while someone holds or waits for its lock.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_mutex.hpp"

namespace quarn::hub {

class KeyLocks;

// The held lock of one key; dropping it lets the next waiter in.
class KeyLock {
 public:
  KeyLock(KeyLock&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)), mutex_(std::move(o.mutex_)),
        guard_(std::move(o.guard_)) {}
  KeyLock& operator=(KeyLock&&) = delete;
  ~KeyLock();

 private:
  friend class KeyLocks;
  KeyLock(KeyLocks* owner, std::string key, std::shared_ptr<AsyncMutex> mutex, AsyncMutex::Guard guard)
      : owner_(owner), key_(std::move(key)), mutex_(std::move(mutex)), guard_(std::move(guard)) {}
  KeyLocks* owner_ = nullptr;  // the table outlives every lock it hands out
  std::string key_;
  std::shared_ptr<AsyncMutex> mutex_;
  AsyncMutex::Guard guard_;
};

class KeyLocks {
 public:
  boost::asio::awaitable<KeyLock> lock(std::string key);
  // Keys with a lock held or awaited; for tests.
  std::size_t size();

 private:
  friend class KeyLock;
  void forget_if_unused(const std::string& key);
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<AsyncMutex>, std::less<>> locks_;
};

}  // namespace quarn::hub
