#include "gui/app/repaint.hpp"

#include <mutex>
#include <utility>

#include "core/clock.hpp"

namespace quarn::gui {

struct RepaintHandle::State {
  // Serialises posting with disarm(), so no post runs once disarm() has returned.
  mutable std::mutex post_mu;
  Poster post;
  mutable std::mutex mu;
  std::optional<TimePoint> deadline;
  std::optional<TimePoint> waiting_for;  // set while the loop waits: the deadline it waits for
  bool waiting = false;
  std::uint64_t requests = 0;

  void wake() const {
    std::lock_guard lock(post_mu);
    if (post) post();
  }
};

RepaintHandle::RepaintHandle() : state_(std::make_shared<State>()) {}

void RepaintHandle::request() const {
  {
    std::lock_guard lock(state_->mu);
    ++state_->requests;
  }
  state_->wake();
}

void RepaintHandle::request_after(std::chrono::milliseconds delay) const {
  const TimePoint at = app_clock().mono_now() + delay;
  bool wake = false;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->deadline || at < *state_->deadline) state_->deadline = at;
    // Only a loop already asleep on a later deadline (or on input alone) needs waking; during a
    // frame the loop reads the deadline when it next waits, and posting would cost a frame.
    wake = state_->waiting && (!state_->waiting_for || at < *state_->waiting_for);
    if (wake) state_->waiting_for = at;
  }
  if (wake) state_->wake();
}

void RepaintHandle::arm(Poster post) const {
  std::lock_guard lock(state_->post_mu);
  state_->post = std::move(post);
}

void RepaintHandle::disarm() const {
  Poster old;
  {
    std::lock_guard lock(state_->post_mu);
    old = std::move(state_->post);
    state_->post = nullptr;
  }
}

bool RepaintHandle::armed() const {
  std::lock_guard lock(state_->post_mu);
  return static_cast<bool>(state_->post);
}

std::optional<RepaintHandle::TimePoint> RepaintHandle::begin_wait() const {
  std::lock_guard lock(state_->mu);
  state_->waiting = true;
  state_->waiting_for = state_->deadline;
  return state_->deadline;
}

void RepaintHandle::end_wait(TimePoint now) const {
  std::lock_guard lock(state_->mu);
  state_->waiting = false;
  state_->waiting_for.reset();
  if (state_->deadline && *state_->deadline <= now) state_->deadline.reset();
}

std::optional<RepaintHandle::TimePoint> RepaintHandle::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::uint64_t RepaintHandle::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace quarn::gui
