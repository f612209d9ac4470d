#pragma once
// Running a race of tasks (`a || b`) where its sides cannot run at once. The operators spawn each
// side on the awaiting task's executor; on a pool's executor the side that ends first cancels the
// other while that one may still be arming its wait on another thread, which a parallel group does
// not survive (the cancellation handler being replaced while it runs).

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {

namespace on_strand_detail {

// The bridge between the awaiting task's cancellation and the task on the strand. Both fields are
// touched on the strand only; the awaiting side's handler holds the bridge, so a cancellation that
// arrives after the task ended finds `done` instead of freed handlers.
struct Bridge {
  boost::asio::cancellation_signal signal;
  bool spawned = false;
  bool done = false;
  boost::asio::cancellation_type pending = boost::asio::cancellation_type::none;

  // On the strand: hands a cancellation to the task, or keeps it for the task not yet spawned.
  void cancel(boost::asio::cancellation_type type) {
    if (done) return;
    if (spawned) signal.emit(type);
    else pending |= type;
  }
  // On the strand, once the task is spawned: what came before it reaches it now.
  void started() {
    spawned = true;
    if (pending != boost::asio::cancellation_type::none && !done) signal.emit(pending);
  }
};

// Hooks the awaiting side's cancellation to `bridge` on `strand`. Done before the task is spawned:
// a task that ends at once on another thread resumes the awaiting side, which clears its slot, and
// must not find an initiation still writing into it.
template <class Slot>
void forward_cancellation(Slot& slot, const boost::asio::any_io_executor& strand, const std::shared_ptr<Bridge>& bridge) {
  if (!slot.is_connected()) return;
  slot.assign([strand, bridge](boost::asio::cancellation_type type) {
    boost::asio::post(strand, [bridge, type] { bridge->cancel(type); });
  });
}

inline bool is_strand(const boost::asio::any_io_executor& ex) {
  using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using AnyStrand = boost::asio::strand<boost::asio::any_io_executor>;
  return ex.target<IoStrand>() != nullptr || ex.target<AnyStrand>() != nullptr;
}

}  // namespace on_strand_detail

// Awaits `op` on `strand` (an executor that runs one handler at a time). A cancellation of the
// awaiting task reaches `op` on that strand, at most once and never after `op` ended; `op`'s value
// or exception comes back on the awaiting task's executor. (Awaiting a task spawned on another
// executor directly hands the cancellation over by a raw pointer that may be gone by the time the
// strand runs it.)
template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::any_io_executor strand, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  using Bridge = on_strand_detail::Bridge;
  auto bridge = std::make_shared<Bridge>();
  auto init = [strand, bridge, op = std::move(op)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto back = asio::get_associated_executor(handler);
    auto done = [bridge, back, h = std::move(handler)](std::exception_ptr e, auto... value) mutable {
      bridge->done = true;  // on the strand: later cancellations are dropped
      asio::post(back, [h = std::move(h), e, ... value = std::move(value)]() mutable {
        std::move(h)(e, std::move(value)...);
      });
    };
    on_strand_detail::forward_cancellation(slot, strand, bridge);
    // Spawned on the strand, so the task's cancellation state is made where its signal is emitted.
    asio::post(strand, [strand, bridge, op = std::move(op), done = std::move(done)]() mutable {
      asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(bridge->signal.slot(), std::move(done)));
      bridge->started();
    });
  };
  if constexpr (std::is_void_v<T>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(std::move(init),
                                                                                             asio::use_awaitable);
  } else {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        std::move(init), asio::use_awaitable);
  }
}

// Awaits `op` on the awaiting task's strand when it runs on one, else on a new strand of its
// executor: for a race of tasks.
template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::awaitable<T> op) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (on_strand_detail::is_strand(ex)) co_return co_await std::move(op);
  auto run = on_strand(boost::asio::make_strand(ex), std::move(op));
  co_return co_await std::move(run);
}

}  // namespace quarn
