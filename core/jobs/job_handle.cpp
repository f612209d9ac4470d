/*
 * Carries reports from a job to its front end, and cancellation and security-code answers back.
 * Locks are released before hooks run or waiters are signalled.
 */
#include "core/jobs/job_handle.hpp"

#include <algorithm>

namespace quarn::jobs {

void JobReporter::emit(const JobEvent& event) {
  // The board comes first, so a listener that reads it already sees this event.
  board_.apply(event);
  if (listener_) listener_(event);
}

void CancelSlot::cancel() {
  if (flag_.is_set()) return;
  std::vector<std::shared_ptr<std::function<void()>>> run;
  {
    std::lock_guard lock(mutex_);
    if (flag_.is_set()) return;
    // Set under the same mutex on_cancel checks, so a hook is either collected here or run by
    // on_cancel, not both or neither.
    flag_.set();
    for (auto& weak : hooks_)
      if (auto hook = weak.lock()) run.push_back(std::move(hook));
    hooks_.clear();
  }
  for (auto& hook : run) (*hook)();
}

std::shared_ptr<void> CancelSlot::on_cancel(std::function<void()> hook) {
  auto held = std::make_shared<std::function<void()>>(std::move(hook));
  {
    std::lock_guard lock(mutex_);
    if (!flag_.is_set()) {
      std::erase_if(hooks_, [](const auto& weak) { return weak.expired(); });
      hooks_.push_back(held);
      return held;
    }
  }
  (*held)();
  return held;
}

bool CodeAnswer::answer(bool matches) {
  {
    std::lock_guard lock(mutex_);
    if (!open_ || answer_) return false;
    answer_ = matches;
  }
  changed_.bump();
  return true;
}

void CodeAnswer::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  answer_.reset();
}

bool CodeAnswer::waiting() const {
  std::lock_guard lock(mutex_);
  return open_ && !answer_;
}

boost::asio::awaitable<std::optional<bool>> CodeAnswer::wait() {
  for (;;) {
    // Read before the answer is checked: an answer arriving in between moves the counter past
    // `seen`, so the wait does not miss it.
    const std::uint64_t seen = changed_.value();
    {
      std::lock_guard lock(mutex_);
      if (answer_) {
        open_ = false;
        co_return answer_;
      }
    }
    auto waiting = changed_.async_wait_change(seen);
    if (!co_await std::move(waiting)) co_return std::nullopt;
  }
}

}  // namespace quarn::jobs
