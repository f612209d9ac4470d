#pragma once
// A value shared between the frame and background work: one mutex and the value behind one
// shared_ptr. It is reached only through short calls that lock, run or copy, and unlock, so no
// caller can keep the lock across a draw, a wait or another cell. Debug builds abort when a thread
// takes a cell while it holds another, the one rule that keeps the frame free of lock orders.

#include <cassert>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace quarn::gui {

namespace detail {
// The cells the calling thread holds at this moment (0 or 1 when the rule is kept).
inline thread_local int cells_held = 0;

class HeldCell {
 public:
  HeldCell() {
    assert(cells_held == 0 && "a shared cell was taken while another is held");
    ++cells_held;
  }
  ~HeldCell() { --cells_held; }
  HeldCell(const HeldCell&) = delete;
  HeldCell& operator=(const HeldCell&) = delete;
};
}  // namespace detail

// How many cells the calling thread holds (tests check the rule with it).
inline int cells_held_by_this_thread() { return detail::cells_held; }

template <class T>
class Shared {
  struct Cell {
    template <class... A>
    explicit Cell(A&&... a) : value(std::forward<A>(a)...) {}
    std::mutex mu;
    T value;
  };

 public:
  Shared() : cell_(std::make_shared<Cell>()) {}
  explicit Shared(T value) : cell_(std::make_shared<Cell>(std::move(value))) {}

  // Runs `f` on the value under the lock and gives back what it returns. `f` must be short: it
  // may not draw, wait, or touch another cell.
  template <class F>
  decltype(auto) with(F&& f) const {
    detail::HeldCell held;
    std::lock_guard lock(cell_->mu);
    return std::forward<F>(f)(cell_->value);
  }

  T copy() const {
    return with([](const T& v) { return v; });
  }

  void set(T value) const {
    with([&](T& v) { v = std::move(value); });
  }

  // Moves the value out, leaving a default one: a consumer takes a whole list and leaves it empty.
  T take() const {
    return with([](T& v) { return std::exchange(v, T{}); });
  }

  // Whether two handles reach the same cell.
  bool same_cell(const Shared& other) const { return cell_ == other.cell_; }

 private:
  std::shared_ptr<Cell> cell_;
};

}  // namespace quarn::gui
