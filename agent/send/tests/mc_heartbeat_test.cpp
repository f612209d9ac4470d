/*
 * Checks the text of the debug heartbeat line and the life of the thread that prints it, against a
 * sender whose numbers the tests set directly. The line is built from try-lock reads, so a part
 * whose lock is held elsewhere prints as WEDGED and the heartbeat never waits for it. The thread
 * tests replace the sleep and print hooks, or only the print hook, and share an atomic stop flag
 * with the thread.
 */
#include "agent/send/mc_heartbeat.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "core/env.hpp"

namespace quarn {
namespace {

// A sender's tables behind real mutexes, read the way the sender's own structures are.
class FakeSender final : public McHeartbeatSource {
 public:
  // An empty optional means the lock was taken, which differs from an empty vector, meaning there
  // are no links. The table is copied while the lock is held.
  std::optional<std::vector<HeartbeatLink>> try_links() const override {
    std::unique_lock lock(links_mutex, std::try_to_lock);
    if (!lock) return std::nullopt;
    return links;
  }
  std::optional<std::uint64_t> try_queue_len() const override {
    std::unique_lock lock(queue_mutex, std::try_to_lock);
    if (!lock) return std::nullopt;
    return queue;
  }
  std::optional<std::uint64_t> try_in_flight() const override {
    std::unique_lock lock(in_flight_mutex, std::try_to_lock);
    if (!lock) return std::nullopt;
    return in_flight;
  }
  // Read from an atomic without a lock, so this number still shows while other parts are wedged.
  std::uint64_t remaining() const override { return remaining_count.load(); }

  // Mutable because the const readers lock them, and public so that a test can hold one.
  mutable std::mutex links_mutex, queue_mutex, in_flight_mutex;
  std::vector<HeartbeatLink> links;
  std::uint64_t queue = 0, in_flight = 0;
  std::atomic<std::uint64_t> remaining_count{0};
};

TEST(McHeartbeatTest, LineShowsEveryLink) {
  FakeSender sender;
  // Rates print in units of 1024: 2048.0 shows as 2.0K and 1536.0 as 1.5K.
  sender.links = {{2048.0, 3, 0}, {1536.0, 0, 2}};
  sender.queue = 7;
  sender.in_flight = 4;
  sender.remaining_count = 11;
  EXPECT_EQ(heartbeat_line(sender), "[mc-debug] hb q=7 rem=11 inflight=4 L0:r=2.0K,u=3,resc=0 L1:r=1.5K,u=0,resc=2");
}

TEST(McHeartbeatTest, NoLinksLeavesAnEmptyLinkPart) {
  FakeSender sender;
  // The space before the link part stays even when no link follows it.
  EXPECT_EQ(heartbeat_line(sender), "[mc-debug] hb q=0 rem=0 inflight=0 ");
}

TEST(McHeartbeatTest, HeldLocksShowAsWedgedWhileOtherPartsStillShow) {
  FakeSender sender;
  sender.links = {{1024.0, 1, 1}};
  sender.queue = 2;
  sender.in_flight = 1;
  sender.remaining_count = 5;

  // Another thread holds the link table lock, as a stuck sender would.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder([&] {
    std::lock_guard links_lock(sender.links_mutex);
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    // Waiting gives up m but not the link table lock, which stays held until release is set.
    cv.wait(lock, [&] { return release; });
  });
  {
    // Without this wait the line could be built before the holder has the lock.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return held; });
  }
  EXPECT_EQ(heartbeat_line(sender), "[mc-debug] hb q=2 rem=5 inflight=1 links=WEDGED");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // The join guarantees that the link table lock is free again before the next line is built.
  holder.join();

  std::lock_guard queue_lock(sender.queue_mutex);
  std::lock_guard in_flight_lock(sender.in_flight_mutex);
  EXPECT_EQ(heartbeat_line(sender), "[mc-debug] hb q=WEDGED rem=5 inflight=WEDGED L0:r=1.0K,u=1,resc=1");
}

TEST(McHeartbeatTest, PrintsEveryPeriodAndEndsAfterTheStopFlagWithinOneSleep) {
  auto sender = std::make_shared<FakeSender>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> sleeps;

  HeartbeatOptions options;
  // Only records the period and returns at once, so the test takes no real time.
  options.sleep = [&](std::chrono::milliseconds period) {
    std::lock_guard lock(m);
    sleeps.push_back(period);
    // The third sleep is the one during which the sender finishes.
    if (sleeps.size() == 3) stop->store(true);
  };
  options.print = [&](std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  };
  auto thread = start_mc_heartbeat(sender, stop, options);
  thread.join();

  // Three sleeps give two lines: the flag set during the third sleep is seen before anything is
  // printed. The period was left at its default, 5000 ms.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(5000))));
  EXPECT_EQ(lines.size(), 2u);
}

TEST(McHeartbeatTest, DefaultSleepWakesForTheStopFlag) {
  auto sender = std::make_shared<FakeSender>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  HeartbeatOptions options;
  options.period = std::chrono::hours(1);
  options.print = [](std::string_view) { ADD_FAILURE() << "no line is due within the hour"; };
  auto thread = start_mc_heartbeat(sender, stop, options);
  stop->store(true);
  thread.join();  // would hang for the hour if the sleep ignored the flag
}

TEST(McHeartbeatTest, SwitchIsAnyValueOfTheVariable) {
  EnvOverride env({{"QUARN_DEBUG_MC", std::nullopt}});
  EXPECT_FALSE(mc_debug_enabled());
  // An empty value still counts as set; only a missing variable turns the switch off.
  env.set("QUARN_DEBUG_MC", "");
  EXPECT_TRUE(mc_debug_enabled());
}

}  // namespace
}  // namespace quarn
