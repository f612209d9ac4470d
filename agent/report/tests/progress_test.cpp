/*
 * Checks the state a ProgressMeter holds through the free functions that work on it: the notice
 * queue, the two public addresses, the rate window and the counters. Each test builds its own
 * meter, so nothing carries over between them. The last test fills nearly everything first and
 * then shows which parts clear_progress leaves alone.
 */
#include "agent/report/progress.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

using Texts = std::vector<std::string>;

TEST(ProgressMeterTest, NoticesAreQueuedOnceInArrivalOrder) {
  ProgressMeter meter;
  queue_notices(meter, {"A", "B", "A"});
  queue_notices(meter, {"B", "C"});
  EXPECT_EQ(take_notices(meter), (Texts{"A", "B", "C"}));
  // Taking empties the queue, so a notice seen before is queued again.
  queue_notices(meter, {"A"});
  EXPECT_EQ(take_notices(meter), (Texts{"A"}));
  // The take above emptied the queue, so a second take in a row gives an empty list.
  EXPECT_EQ(take_notices(meter), Texts{});
}

TEST(ProgressMeterTest, AddressesAreNoneUntilSet) {
  ProgressMeter meter;
  EXPECT_EQ(own_pub_ip(meter), std::nullopt);
  EXPECT_EQ(peer_pub_ip(meter), std::nullopt);
  set_own_pub_ip(meter, "203.0.113.7");
  set_peer_pub_ip(meter, "2001:db8::1");
  EXPECT_EQ(own_pub_ip(meter), "203.0.113.7");
  EXPECT_EQ(peer_pub_ip(meter), "2001:db8::1");
  // A second set replaces the address instead of being ignored.
  set_own_pub_ip(meter, "198.51.100.2");
  EXPECT_EQ(own_pub_ip(meter), "198.51.100.2");
}

TEST(ProgressMeterTest, ResetStartsOrRemovesTheRateWindow) {
  ProgressMeter meter;
  // Taken before the reset, so the window's start cannot be earlier on this monotonic clock.
  const auto before = std::chrono::steady_clock::now();
  reset_progress(meter, 5);
  auto window = copy_rate_window(meter);
  ASSERT_TRUE(window.start.has_value());
  EXPECT_GE(*window.start, before);
  EXPECT_EQ(window.base_bytes, 5.0);
  EXPECT_EQ(window.last_bytes, 5.0);

  // A byte count of 0 takes the start away, unlike the 5 above.
  reset_progress(meter, 0);
  EXPECT_FALSE(copy_rate_window(meter).start.has_value());
}

TEST(ProgressMeterTest, ClearZeroesCountersAndLabelButKeepsNoticesAddressesAndWindow) {
  ProgressMeter meter;
  ProgressMeter::Counter* cleared[] = {
      &meter.done_bytes, &meter.total_bytes, &meter.session_bytes, &meter.transferred_bytes,
      &meter.done_chunks, &meter.total_chunks, &meter.resumed_bytes, &meter.read_ns, &meter.read_bytes,
      &meter.cpu_ns, &meter.hash_ns, &meter.compress_ns, &meter.compress_bytes, &meter.send_ns,
      &meter.send_bytes, &meter.verify_ns, &meter.write_ns, &meter.write_bytes, &meter.peer_write_bps,
      &meter.write_report_ms};
  // A value other than zero in each counter, so one that clear_progress misses still reads 42
  // below.
  for (auto* c : cleared) c->store(42);
  meter.active = 1;
  store_label(meter, "sending a.bin");
  queue_notices(meter, {"slow disk"});
  set_own_pub_ip(meter, "203.0.113.7");
  set_peer_pub_ip(meter, "198.51.100.2");
  // The 9 marks this window: if the clear also reset it, base_bytes would no longer read 9.
  reset_progress(meter, 9);

  clear_progress(meter);

  for (auto* c : cleared) EXPECT_EQ(c->load(), 0u);
  EXPECT_EQ(meter.active.load(), 0);
  EXPECT_EQ(copy_label(meter), "");
  EXPECT_EQ(own_pub_ip(meter), "203.0.113.7");
  EXPECT_EQ(peer_pub_ip(meter), "198.51.100.2");
  EXPECT_EQ(copy_rate_window(meter).base_bytes, 9.0);
  EXPECT_EQ(take_notices(meter), Texts{"slow disk"});
}

}  // namespace
}  // namespace quarn
