/*
 * Checks that copied handles reach one cell, that the lock and the per-thread held count last only
 * for a call, and that concurrent increments are not lost.
 */
#include "gui/state/shared.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::gui {
namespace {

TEST(SharedCell, CopiesShareOneValueAndLockOnlyForTheCall) {
  Shared<std::vector<std::string>> a;
  Shared<std::vector<std::string>> b = a;
  EXPECT_TRUE(a.same_cell(b));
  EXPECT_FALSE(a.same_cell(Shared<std::vector<std::string>>()));

  b.with([](std::vector<std::string>& v) { v.push_back("one"); });
  EXPECT_EQ(a.copy(), std::vector<std::string>{"one"});
  EXPECT_EQ(cells_held_by_this_thread(), 0);
  // The count is per thread, so it reads 1 inside the callback and 0 on either side of it.
  a.with([&](const std::vector<std::string>&) { EXPECT_EQ(cells_held_by_this_thread(), 1); });
  EXPECT_EQ(cells_held_by_this_thread(), 0);

  // A consumer takes the whole list and leaves it empty.
  EXPECT_EQ(b.take(), std::vector<std::string>{"one"});
  EXPECT_TRUE(a.copy().empty());
  a.set({"two", "three"});
  EXPECT_EQ(b.with([](const std::vector<std::string>& v) { return v.size(); }), 2u);
}

TEST(SharedCell, WritersOnManyThreadsLoseNothing) {
  Shared<int> counter(0);
  std::vector<std::jthread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([counter] {
      for (int i = 0; i < 1000; ++i) counter.with([](int& n) { ++n; });
    });
  // Destroying a jthread joins it, so the read below comes after all 8 × 1000 increments.
  writers.clear();
  EXPECT_EQ(counter.copy(), 8000);
}

#ifndef NDEBUG
// Built only without NDEBUG, since the abort comes from an assert that NDEBUG removes.
TEST(SharedCellDeathTest, TakingASecondCellWhileHoldingOneAborts) {
  Shared<int> a(1), b(2);
  EXPECT_DEATH(a.with([&](int&) { b.copy(); }), "another is held");
}
#endif

}  // namespace
}  // namespace quarn::gui
