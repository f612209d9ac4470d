/*
 * Runs a coroutine on its own strand and shares one State between the handle, the posted work and
 * the completion handler, so dropping the handle neither stops the task nor leaves it with
 * dangling state.
 */
#include "gui/tags/task_handle.hpp"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace quarn::gui {

namespace asio = boost::asio;

TagTask TagTask::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
                       std::function<void()> on_end) {
  TagTask handle;
  handle.state_ = std::make_shared<State>();
  handle.state_->strand = asio::make_strand(executor);
  auto state = handle.state_;
  // Spawned from the strand, so the task's cancellation state is made where the signal is emitted.
  asio::post(state->strand, [state, task = std::move(task), on_end = std::move(on_end)]() mutable {
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state, on_end](std::exception_ptr) {
                     // The exception is not looked at: a task that throws or is aborted counts as
                     // finished just like one that returns.
                     state->finished.store(true);
                     if (on_end) on_end();
                   }));
  });
  return handle;
}

void TagTask::abort() const {
  if (!state_) return;
  // Posted to the same strand as the spawn, so an abort right after spawn() still finds the slot
  // connected.
  asio::post(state_->strand, [state = state_] {
    if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TagTask::finished() const { return !state_ || state_->finished.load(); }

}  // namespace quarn::gui
