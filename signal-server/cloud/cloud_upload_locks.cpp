/*
 * Hands out one lock per key and drops a key's entry with its last user. The table holds weak
 * pointers, and the locks and waiters own the mutexes.
 */
#include "signal-server/cloud/cloud_upload_locks.hpp"

namespace quarn::hub {

KeyLock::~KeyLock() {
  if (!owner_) return;
  guard_.unlock();
  // Released before the call: forget_if_unused erases only an expired entry.
  mutex_.reset();
  owner_->forget_if_unused(key_);
}

boost::asio::awaitable<KeyLock> KeyLocks::lock(std::string key) {
  std::shared_ptr<AsyncMutex> mutex;
  {
    std::lock_guard lock(mutex_);
    auto& slot = locks_[key];
    mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<AsyncMutex>();
      slot = mutex;
    }
  }
  auto guard = co_await mutex->lock();
  co_return KeyLock(this, std::move(key), std::move(mutex), std::move(guard));
}

std::size_t KeyLocks::size() {
  std::lock_guard lock(mutex_);
  return locks_.size();
}

void KeyLocks::forget_if_unused(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = locks_.find(key);
  if (it != locks_.end() && it->second.expired()) locks_.erase(it);
}

}  // namespace quarn::hub
