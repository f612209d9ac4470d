#include "core/async/change_signal.hpp"

#include <algorithm>
#include <utility>

namespace quarn {

// `mu` (the wait state's) guards `value` and the waiters.
struct ChangeSignal::State : detail::WaitState {
  mutable std::condition_variable changed;
  std::uint64_t value = 0;

  std::mutex subscribers_mutex;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void(std::uint64_t)>>> subscribers;

  static boost::asio::awaitable<bool> wait(std::shared_ptr<State> s, std::uint64_t seen) {
    return wait_on(std::move(s), [seen](State& st) { return st.value != seen; });
  }
};

ChangeSignal::ChangeSignal() : state_(std::make_shared<State>()) {}

ChangeSignal::~ChangeSignal() { state_->close(); }

std::uint64_t ChangeSignal::value() const {
  std::lock_guard lock(state_->mu);
  return state_->value;
}

void ChangeSignal::bump() {
  std::uint64_t now;
  std::list<detail::WaitState::Waiter> woken;
  {
    std::lock_guard lock(state_->mu);
    now = ++state_->value;
    if (state_->has_waiters()) woken = state_->take_all();
  }
  for (auto& w : woken) detail::WaitState::complete(std::move(w), {});
  state_->changed.notify_all();
  std::lock_guard lock(state_->subscribers_mutex);
  for (auto& [id, fn] : state_->subscribers) fn(now);
}

std::uint64_t ChangeSignal::wait_change(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  state_->changed.wait_for(lock, timeout, [&] { return state_->value != seen; });
  return state_->value;
}

boost::asio::awaitable<bool> ChangeSignal::async_wait_change(std::uint64_t seen) { return State::wait(state_, seen); }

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
