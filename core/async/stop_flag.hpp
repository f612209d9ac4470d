#pragma once
// A flag raised once, for tasks that stop when it is: they poll it between steps or wait for it.

#include <atomic>

#include <boost/asio/awaitable.hpp>

#include "core/async/change_signal.hpp"

namespace quarn {

class StopFlag {
 public:
  bool is_set() const { return flag_.load(); }
  // Raises the flag; only the first call bumps the signal and wakes the waiters.
  void set() {
    if (!flag_.exchange(true)) changed_.bump();
  }
  // True once the flag is up (at once when it is already); false when the wait was cancelled or the
  // flag destroyed.
  boost::asio::awaitable<bool> wait() { return changed_.async_wait_change(0); }
  ChangeSignal& changed() { return changed_; }

 private:
  std::atomic<bool> flag_{false};
  ChangeSignal changed_;
};

}  // namespace quarn
