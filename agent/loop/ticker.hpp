#pragma once
// The ticks of a loop that takes its events from one channel: a task puts `tick` in the channel
// every period on a PaceClock, and at most one tick waits there at a time, so a loop busy with a
// long step finds one tick when it comes back rather than a backlog.

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/loop/pacer.hpp"
#include "core/async/event_channel.hpp"
#include "core/async/stop_flag.hpp"

namespace quarn {

template <class Event>
class Ticker {
 public:
  using Sender = typename EventChannel<Event>::Sender;

  Ticker(const boost::asio::any_io_executor& ex, PaceClock& clock, std::chrono::nanoseconds period, Sender tx,
         Event tick)
      : st_(std::make_shared<State>(boost::asio::make_strand(ex), std::move(tx), std::move(tick))) {
    // The completion holds the state, whose signal must outlive every operation bound to its slot.
    boost::asio::co_spawn(st_->strand, run(st_, clock, period),
                          boost::asio::bind_cancellation_slot(st_->signal.slot(),
                                                              [st = st_](std::exception_ptr) { st->ended.set(); }));
  }
  ~Ticker() { request_stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // A tick now, unless one is already waiting.
  void tick_now() { st_->offer(); }
  // The loop took the waiting tick: the next one may be put in.
  void taken() { st_->queued.store(false); }

  // Ends the task and waits for it, so nothing of it sleeps on the clock afterwards.
  boost::asio::awaitable<void> stop() {
    request_stop();
    auto ended = st_->ended.wait();
    co_await std::move(ended);
  }

 private:
  struct State {
    State(boost::asio::strand<boost::asio::any_io_executor> s, Sender t, Event e)
        : strand(std::move(s)), tx(std::move(t)), tick(std::move(e)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    Sender tx;
    Event tick;
    std::atomic<bool> queued{false};
    std::atomic<bool> stopped{false};
    boost::asio::cancellation_signal signal;  // emitted on the strand only
    StopFlag ended;

    // False once the channel is gone.
    bool offer() { return queued.exchange(true) || tx.push(tick); }
  };

  void request_stop() {
    if (st_->stopped.exchange(true)) return;
    boost::asio::post(st_->strand, [st = st_] { st->signal.emit(boost::asio::cancellation_type::terminal); });
  }

  // The flag is looked at on the strand before every sleep, and the cancellation that cuts a sleep
  // short comes on the strand after the flag is up, so a stop is never slept through.
  static boost::asio::awaitable<void> run(std::shared_ptr<State> st, PaceClock& clock, std::chrono::nanoseconds period) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    while (!st->stopped.load()) {
      co_await clock.sleep(period);
      if (st->stopped.load() || !st->offer()) break;
    }
  }

  std::shared_ptr<State> st_;
};

}  // namespace quarn
