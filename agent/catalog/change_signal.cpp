#include "agent/catalog/change_signal.hpp"

#include <algorithm>
#include <utility>

namespace quarn {

struct ChangeSignal::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::uint64_t value = 0;

  std::mutex subscribers_mutex;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void(std::uint64_t)>>> subscribers;
};

ChangeSignal::ChangeSignal() : state_(std::make_shared<State>()) {}

std::uint64_t ChangeSignal::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

void ChangeSignal::bump() {
  std::uint64_t now;
  {
    std::lock_guard lock(state_->mutex);
    now = ++state_->value;
  }
  state_->changed.notify_all();
  std::lock_guard lock(state_->subscribers_mutex);
  for (auto& [id, fn] : state_->subscribers) fn(now);
}

std::uint64_t ChangeSignal::wait_change(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, timeout, [&] { return state_->value != seen; });
  return state_->value;
}

ChangeSignal::Subscription ChangeSignal::subscribe(std::function<void(std::uint64_t)> on_change) {
  std::lock_guard lock(state_->subscribers_mutex);
  const std::uint64_t id = state_->next_id++;
  state_->subscribers.emplace_back(id, std::move(on_change));
  return Subscription(state_, id);
}

ChangeSignal::Subscription& ChangeSignal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ChangeSignal::Subscription::reset() {
  if (auto state = state_.lock()) {
    std::lock_guard lock(state->subscribers_mutex);
    std::erase_if(state->subscribers, [&](const auto& s) { return s.first == id_; });
  }
  state_.reset();
  id_ = 0;
}

}  // namespace quarn
