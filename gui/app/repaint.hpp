#pragma once
// How work outside a frame asks for the next one. The window waits for input, an empty event or the
// earliest deadline; a task that wrote a shared cell calls request(), a step that animates calls
// request_after(). The shell arms the handle with its poster (an empty GLFW event) and disarms it
// before the window goes, so a task that outlives the window posts nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quarn::gui {

class RepaintHandle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Poster = std::function<void()>;

  // Disarmed: requests are remembered (the deadline) but nothing is posted.
  RepaintHandle();

  // --- Any thread ---
  // A frame as soon as the loop can draw one.
  void request() const;
  // A frame no later than `delay` from now (app clock); the earliest of all pending deadlines wins.
  void request_after(std::chrono::milliseconds delay) const;

  // --- The window's loop ---
  // From now on requests wake the loop through `post`, which must be callable from any thread.
  void arm(Poster post) const;
  // No post starts after this returns, and one in progress has finished.
  void disarm() const;
  bool armed() const;
  // The loop is about to wait: the deadline it waits for, none to wait for input alone. A deadline
  // requested while it waits that is earlier than this one posts, so the wait is cut short.
  std::optional<TimePoint> begin_wait() const;
  // The loop woke to draw a frame at `now`: deadlines at or before it are spent.
  void end_wait(TimePoint now) const;

  // The pending deadline, none when no frame is owed.
  std::optional<TimePoint> deadline() const;
  // How many times request() was called (tests read it to tell "no frame was asked for").
  std::uint64_t requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quarn::gui
