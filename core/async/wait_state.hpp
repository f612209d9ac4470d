#pragma once
// The waiting side shared by the async primitives (Doorbell, AsyncMutex, ChangeSignal): a list of
// suspended tasks kept in state that the waits co-own with the primitive.
//
// Every wait completes exactly once, through whoever takes its entry off the list under the lock: a
// wake-up, its cancellation, or the primitive's destruction. The entry's completion is posted to the
// waiter's own executor, never run inside the lock or on the waking thread's stack. A wait reports
// a cancellation or a gone primitive as `false`, so racing a wait against other work never throws.
// (A task that is cancelled before its wait starts meets Asio's own rule instead: its co_await
// throws unless the task turned throw_if_cancelled off.)

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn::detail {

// Anything that keeps suspended tasks outside Asio, told when an execution context shuts down.
class ContextWaits {
 public:
  // Destroys, unrun, the waits whose executor belongs to `ctx`.
  virtual void drop(boost::asio::execution_context& ctx) = 0;

 protected:
  virtual ~ContextWaits() = default;
};

// The lists holding waits of one execution context. Its shutdown destroys those waits unrun, as
// Asio does with its own pending operations, so a wait in a task that owns its primitive (a cycle
// through the list) is not left behind with the context.
class WaitRegistry : public boost::asio::detail::execution_context_service_base<WaitRegistry> {
 public:
  explicit WaitRegistry(boost::asio::execution_context& ctx) : execution_context_service_base(ctx) {}
  inline void add(std::weak_ptr<ContextWaits> state);
  inline void shutdown() override;

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<ContextWaits>> states_;
  std::size_t prune_at_ = 64;
};

class WaitState : public ContextWaits {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id = 0;
    boost::asio::any_io_executor executor;  // keeps the waiter's context running while it waits
    Handler handler;
  };

  // Ends a wait taken off the list, on its own executor; called after `mu` is released.
  static void complete(Waiter w, boost::system::error_code ec) {
    auto ex = std::move(w.executor);
    boost::asio::post(ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }

  // Under `mu`: the longest waiter, taken off the list, if any; the caller completes it after unlocking.
  std::optional<Waiter> take_first() {
    if (waiters_.empty()) return std::nullopt;
    std::optional<Waiter> w(std::move(waiters_.front()));
    waiters_.pop_front();
    return w;
  }
  std::list<Waiter> take_all() { return std::exchange(waiters_, {}); }
  bool has_waiters() const { return !waiters_.empty(); }
  bool closed() const { return closed_; }

  // The primitive is going away: every wait ends as cancelled, and later waits end at once.
  void close() {
    std::unique_lock lock(mu);
    closed_ = true;
    auto all = take_all();
    lock.unlock();
    for (auto& w : all) complete(std::move(w), boost::asio::error::operation_aborted);
  }

  mutable std::mutex mu;

  // The context is shutting down: its waits are destroyed without completing.
  void drop(boost::asio::execution_context& ctx) override {
    std::list<Waiter> dropped;
    std::unique_lock lock(mu);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      auto next = std::next(it);
      if (&boost::asio::query(it->executor, boost::asio::execution::context) == &ctx)
        dropped.splice(dropped.end(), waiters_, it);
      it = next;
    }
    std::erase(contexts_, &ctx);
    lock.unlock();
  }

 protected:
  // Suspends until a wake-up takes this wait off the list; `ready(state)` runs under the lock first
  // and, when true, has consumed what the wait waits for, so the wait completes at once.
  template <class State, class Ready>
  static boost::asio::awaitable<bool> wait_on(std::shared_ptr<State> state, Ready ready) {
    auto init = [state, ready](auto handler) mutable { start(std::move(state), ready, std::move(handler)); };
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    // Named, not a temporary: g++ 12 destroys temporaries inside a co_await expression twice.
    auto op = boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(init), token);
    auto [ec] = co_await std::move(op);
    co_return !ec;
  }

 private:
  template <class State, class Ready, class H>
  static void start(std::shared_ptr<State> state, Ready& ready, H handler) {
    namespace asio = boost::asio;
    asio::any_io_executor ex = asio::prefer(asio::get_associated_executor(handler),
                                            asio::execution::outstanding_work.tracked);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(state->mu);
    if (state->closed_ || ready(*state)) {
      const bool closed = state->closed_;
      lock.unlock();
      complete(Waiter{0, std::move(ex), Handler(std::move(handler))},
               closed ? asio::error::operation_aborted : boost::system::error_code{});
      return;
    }
    auto& ctx = boost::asio::query(ex, asio::execution::context);
    if (std::find(state->contexts_.begin(), state->contexts_.end(), &ctx) == state->contexts_.end()) {
      state->contexts_.push_back(&ctx);
      asio::use_service<WaitRegistry>(ctx).add(state);
    }
    const std::uint64_t id = ++state->next_id_;
    state->waiters_.push_back(Waiter{id, std::move(ex), Handler(std::move(handler))});
    if (slot.is_connected()) {
      // Weak: a cancellation that comes after the primitive and its waits are gone finds nothing.
      std::weak_ptr<WaitState> weak = state;
      slot.assign([weak, id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto s = weak.lock()) s->cancel(id);
      });
    }
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mu);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id != id) continue;
      std::list<Waiter> cancelled;
      cancelled.splice(cancelled.end(), waiters_, it);
      lock.unlock();
      complete(std::move(cancelled.front()), boost::asio::error::operation_aborted);
      return;
    }
    // Not listed: already woken (its completion is on its way) or not yet started.
  }

  // A list: Asio 1.81's any_completion_handler must never be move-assigned (it recurses), and an
  // empty list holds no memory.
  std::list<Waiter> waiters_;
  std::vector<boost::asio::execution_context*> contexts_;  // registered with their WaitRegistry
  std::uint64_t next_id_ = 0;
  bool closed_ = false;
};

void WaitRegistry::add(std::weak_ptr<ContextWaits> state) {
  std::lock_guard lock(mu_);
  if (states_.size() >= prune_at_) {
    std::erase_if(states_, [](const auto& w) { return w.expired(); });
    prune_at_ = std::max<std::size_t>(64, 2 * states_.size());
  }
  states_.push_back(std::move(state));
}

void WaitRegistry::shutdown() {
  std::vector<std::weak_ptr<ContextWaits>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(states_);
  }
  for (auto& w : all)
    if (auto s = w.lock()) s->drop(context());
}

}  // namespace quarn::detail
