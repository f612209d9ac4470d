#pragma once
// A background task the UI thread may stop: spawned on a strand of its own, aborted through a
// cancellation signal emitted on that strand (a signal is not safe to emit from another thread).
// The abort takes effect at the task's next wait and releases what the task holds.

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace quarn::gui {

class TagTask {
 public:
  // Starts `task` at once; the handle only observes and stops it. `on_end` runs on the task's strand
  // once it has ended.
  static TagTask spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                       std::function<void()> on_end = {});

  // Asks the task to end at its next wait; nothing once it has ended. Any thread.
  void abort() const;
  // Whether the task has ended (by itself or by an abort).
  bool finished() const;

 private:
  struct State {
    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace quarn::gui
