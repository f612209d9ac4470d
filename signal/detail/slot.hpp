#pragma once
// One optional value behind its own read-write lock, held only to copy or replace the value.

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace quarn::detail {

template <class T>
class Slot {
 public:
  void set(std::optional<T> v) {
    std::unique_lock lock(mutex_);
    value_ = std::move(v);
  }
  std::optional<T> get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<T> value_;
};

}  // namespace quarn::detail
