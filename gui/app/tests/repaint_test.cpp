#include "gui/app/repaint.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::RepaintRecorder;

TEST(RepaintHandle, PostsOnlyWhileArmedAndNeverAfterDisarm) {
  RepaintHandle handle;
  handle.request();  // disarmed: counted, nothing posted
  EXPECT_EQ(handle.requests(), 1u);
  std::atomic<int> posts{0};
  handle.arm([&] { ++posts; });
  RepaintHandle copy = handle;  // a task's copy reaches the same poster
  copy.request();
  EXPECT_EQ(posts.load(), 1);
  handle.disarm();
  EXPECT_FALSE(copy.armed());
  copy.request();
  EXPECT_EQ(posts.load(), 1);
}

TEST(RepaintHandle, DisarmWaitsForAPostInProgress) {
  RepaintHandle handle;
  std::atomic<bool> in_post{false}, release{false}, finished{false};
  handle.arm([&] {
    in_post = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::jthread task([handle] { handle.request(); });
  while (!in_post) std::this_thread::yield();
  std::jthread closer([&] {
    handle.disarm();
    // disarm returned: the post that was running has ended.
    EXPECT_TRUE(finished.load());
  });
  release = true;
}

TEST(RepaintHandle, DeadlinesKeepTheEarliestAndWakeOnlyAWaitingLoop) {
  FakeClock clock;
  set_app_clock(&clock);
  RepaintHandle handle;
  {
    RepaintRecorder recorder(handle);
    const auto t0 = clock.mono_now();
    // During a frame a deadline is only noted: posting would cost a frame.
    handle.request_after(150ms);
    handle.request_after(400ms);
    EXPECT_EQ(recorder.posts(), 0u);
    EXPECT_EQ(recorder.deadline_from(t0), 150ms);

    // The loop waits for it; an earlier deadline cuts the wait short, a later one does not.
    EXPECT_EQ(handle.begin_wait(), t0 + 150ms);
    handle.request_after(300ms);
    EXPECT_EQ(recorder.posts(), 0u);
    handle.request_after(50ms);
    EXPECT_EQ(recorder.posts(), 1u);
    clock.advance(60ms);
    handle.end_wait(clock.mono_now());
    EXPECT_EQ(handle.deadline(), std::nullopt);

    // Woken by input before the deadline: it stays owed.
    handle.request_after(100ms);
    handle.begin_wait();
    handle.end_wait(clock.mono_now());
    EXPECT_EQ(recorder.deadline_from(clock.mono_now()), 100ms);
  }
  set_app_clock(nullptr);
}

}  // namespace
}  // namespace quarn::gui
