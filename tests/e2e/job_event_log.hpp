/*
 * Appends job events under one mutex and wakes waiting threads, which rescan the whole history by
 * event type. Nothing is removed, so an event that came before the wait began still satisfies it.
 */
#pragma once
// Every event of one transfer job, kept for the test thread, which waits on them without sleeping.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <variant>
#include <vector>

#include "agent/jobs/transfer_job.hpp"

namespace quarn::e2e {

class JobEventLog {
 public:
  void add(const jobs::JobEvent& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    changed_.notify_all();
  }
  template <class T>
  bool wait_for(std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    // True at once if a T is already stored; false if none has come when `limit` runs out.
    return changed_.wait_for(lock, limit, [&] { return count_locked<T>() > 0; });
  }
  // Waits for an event of kind T that `matches`.
  template <class T, class Pred>
  bool wait_for(Pred matches, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    // `matches` runs with mutex_ held, so it must not call back into this log.
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (const auto* t = std::get_if<T>(&e); t && matches(*t)) return true;
      return false;
    });
  }
  template <class T>
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_locked<T>();
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mutex_);
    // Copies in arrival order, which stay valid while add() grows events_.
    std::vector<T> out;
    for (const auto& e : events_)
      if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }

 private:
  // The caller must hold mutex_; it is not recursive, so locking here would deadlock.
  template <class T>
  std::size_t count_locked() {
    std::size_t n = 0;
    for (const auto& e : events_) n += std::holds_alternative<T>(e) ? 1 : 0;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<jobs::JobEvent> events_;
};

}  // namespace quarn::e2e
