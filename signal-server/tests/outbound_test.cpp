// The outbound queue: bounded without waiting, in order, ended by its last sender, closed by its
// receiver.
#include "signal-server/signalling/outbound.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"

namespace quarn::hub {
namespace {

std::optional<OutFrame> next(Runtime& rt, OutboundReceiver& rx) {
  auto f = boost::asio::co_spawn(rt.executor(), rx.next(), boost::asio::use_future);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return f.get();
}

TEST(Outbound, BoundedInOrderAndEndedByTheLastSender) {
  Runtime rt(2);
  auto [tx, rx] = make_outbound_queue(4);
  OutboundSender second = tx;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(try_queue_frame(tx, OutFrame::text(std::to_string(i))), QueueOutcome::Queued);
  EXPECT_EQ(try_queue_frame(second, OutFrame::binary("x")), QueueOutcome::Full);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(next(rt, rx), OutFrame::text(std::to_string(i)));
  EXPECT_EQ(try_queue_frame(second, OutFrame::binary("late")), QueueOutcome::Queued);
  tx.reset();
  second.reset();
  // What was queued before the last sender left still comes out, then the end.
  EXPECT_EQ(next(rt, rx), OutFrame::binary("late"));
  EXPECT_EQ(next(rt, rx), std::nullopt);
}

// The writer takes a burst in one go; what it holds but has not written still counts as waiting.
TEST(Outbound, FramesTakenButNotYetHandedOutCountAgainstTheCapacity) {
  Runtime rt(2);
  auto [tx, rx] = make_outbound_queue(3);
  const auto shared = std::make_shared<const std::string>("one frame, many queues");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(try_queue_frame(tx, OutFrame::shared_text(shared)), QueueOutcome::Queued);
  EXPECT_EQ(next(rt, rx), OutFrame::text("one frame, many queues"));
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(try_queue_frame(tx, OutFrame::text("fits")), QueueOutcome::Queued);
  EXPECT_EQ(try_queue_frame(tx, OutFrame::text("over")), QueueOutcome::Full);
  EXPECT_EQ(next(rt, rx)->bytes(), *shared);
  EXPECT_EQ(next(rt, rx)->bytes(), *shared);
  EXPECT_EQ(next(rt, rx), OutFrame::text("fits"));
  EXPECT_EQ(rx.size(), 0u);
}

TEST(Outbound, AWaitingReceiverWakesForAFrameFromAnotherThread) {
  Runtime rt(2);
  auto [tx, rx] = make_outbound_queue();
  auto f = boost::asio::co_spawn(rt.executor(), rx.next(), boost::asio::use_future);
  std::thread t([tx = tx] { EXPECT_EQ(try_queue_frame(tx, OutFrame::text("hi")), QueueOutcome::Queued); });
  t.join();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get(), OutFrame::text("hi"));
}

TEST(Outbound, ClosedOnceTheReceiverIsGone) {
  auto [tx, rx] = make_outbound_queue();
  EXPECT_FALSE(tx.closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.closed());
  EXPECT_EQ(try_queue_frame(tx, OutFrame::text("x")), QueueOutcome::Closed);
  EXPECT_EQ(try_queue_frame(OutboundSender{}, OutFrame::text("x")), QueueOutcome::Closed);
}

}  // namespace
}  // namespace quarn::hub
