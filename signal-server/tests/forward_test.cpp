// Delivery to the other peer of a room and the relay fault injection, against the room table and
// real outbound queues.
#include "signal-server/signalling/forward.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/signalling/room.hpp"
#include "signal-server/tests/hub_test_util.hpp"

namespace quarn::hub {
namespace {

using testing::run;

class Forward : public ::testing::Test {
 protected:
  Forward() : hub_(std::make_shared<HubState>(HubConfig{}, AuthState{}, nullptr, DbHandle{}, default_budget_limits())) {}

  // Seats a fresh queue as the receiver of "room"; the test keeps the receiving end.
  OutboundReceiver seat_receiver(std::size_t capacity = OUTBOUND_CAPACITY) {
    auto [tx, rx] = make_outbound_queue(capacity);
    EXPECT_EQ(run(rt_, seat_peer(*hub_, "room", Role::Receiver, false, Seat{2, tx})).kind, SeatOutcome::Kind::Seated);
    return std::move(rx);
  }
  void forward(OutFrame f) { run(rt_, forward_to_peer(*hub_, "room", Role::Receiver, std::move(f))); }
  void chaos(OutFrame f, ChaosSettings s) { run(rt_, chaos_forward(hub_, "room", Role::Receiver, std::move(f), s, rng_)); }
  std::optional<OutFrame> next(OutboundReceiver& rx) { return run(rt_, rx.next()); }

  Runtime rt_{2};
  std::shared_ptr<HubState> hub_;
  std::uint64_t rng_ = next_chaos_seed();
};

TEST_F(Forward, ReachesOnlyASeatedPeerAndDropsWhenItsQueueIsFull) {
  forward(OutFrame::text("before anyone sat"));
  auto rx = seat_receiver(2);
  forward(OutFrame::text("a"));
  forward(OutFrame::binary("b"));
  forward(OutFrame::text("dropped"));
  run(rt_, forward_to_peer(*hub_, "other room", Role::Receiver, OutFrame::text("x")));
  run(rt_, forward_to_peer(*hub_, "room", Role::Sender, OutFrame::text("x")));
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(next(rx), OutFrame::text("a"));
  EXPECT_EQ(next(rx), OutFrame::binary("b"));
}

TEST_F(Forward, ChaosDuplicatesKeepingTheKindAndLosesWhenCertain) {
  auto rx = seat_receiver();
  chaos(OutFrame::binary("bin"), {0.0, 1.0, 0});
  chaos(OutFrame::text("lost"), {1.0, 0.0, 0});
  chaos(OutFrame::text("txt"), {0.0, 1.0, 0});
  EXPECT_EQ(next(rx), OutFrame::binary("bin"));
  EXPECT_EQ(next(rx), OutFrame::binary("bin"));
  EXPECT_EQ(next(rx), OutFrame::text("txt"));
  EXPECT_EQ(next(rx), OutFrame::text("txt"));
  EXPECT_EQ(rx.size(), 0u);
}

TEST_F(Forward, ADelayedFrameArrivesAfterItsDelay) {
  auto rx = seat_receiver();
  const auto start = std::chrono::steady_clock::now();
  chaos(OutFrame::text("late"), {0.0, 0.0, 20});
  EXPECT_EQ(next(rx), OutFrame::text("late"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST_F(Forward, LeavingTheRoomSaysByeAndRemovesAnEmptyRoom) {
  auto [tx, own_rx] = make_outbound_queue();
  ASSERT_EQ(run(rt_, seat_peer(*hub_, "room", Role::Sender, false, Seat{1, tx})).kind, SeatOutcome::Kind::Seated);
  auto rx = seat_receiver();
  // A second sender is refused while the seat is taken.
  auto [tx2, rx2] = make_outbound_queue();
  EXPECT_EQ(run(rt_, seat_peer(*hub_, "room", Role::Sender, false, Seat{3, tx2})).kind, SeatOutcome::Kind::InUse);
  // Leaving with a queue that is not the seat's own changes nothing and says nothing.
  run(rt_, leave_room(*hub_, "room", Role::Sender, tx2));
  EXPECT_EQ(rx.size(), 0u);
  run(rt_, leave_room(*hub_, "room", Role::Sender, tx));
  EXPECT_EQ(next(rx), OutFrame::text(R"({"type":"bye","code":"room"})"));
  EXPECT_EQ(hub_->rooms.rooms.size(), 1u);
  OutboundSender receiver_handle;
  {
    std::lock_guard lock(hub_->rooms.mutex);
    receiver_handle = hub_->rooms.rooms["room"]->receiver->queue;
  }
  run(rt_, leave_room(*hub_, "room", Role::Receiver, receiver_handle));
  EXPECT_TRUE(hub_->rooms.rooms.empty());
}

}  // namespace
}  // namespace quarn::hub
