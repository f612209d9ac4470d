// The room table on its own: seats, pairing notices, one-to-many sub-rooms, closed seats taken
// over, and leaving.
#include "signal-server/signalling/room.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <set>

#include "core/runtime.hpp"
#include "signal-server/signalling/frames.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/tests/hub_test_util.hpp"

namespace quarn::hub {
namespace {

using testing::is_sub_room_id;
using testing::room_of_assign;
using testing::run;

// One connection's queue: the handle the table keeps and the end the test reads.
struct Conn {
  // The two ends are held apart on purpose: a seat gets a copy of the queue handle, while the
  // inbox sits in an optional so that a test can destroy the reading end alone.
  explicit Conn(Runtime& runtime) : rt(runtime) {
    auto [tx, rx] = make_outbound_queue();
    queue = std::move(tx);
    inbox.emplace(std::move(rx));
  }
  // Checks the size before each read, so an empty queue ends the loop instead of leaving the test
  // waiting for a frame. An empty result therefore means that nothing was queued up to now.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (inbox->size() > 0) {
      auto f = run(rt, inbox->next());
      if (f) out.emplace_back(f->bytes());
    }
    return out;
  }
  // Drops only the reading end. The handle in the seat stays, which is how the table comes to hold
  // a closed seat.
  void close() { inbox.reset(); }
  Runtime& rt;
  OutboundSender queue;
  std::optional<OutboundReceiver> inbox;
};

class Rooms : public ::testing::Test {
 protected:
  // The id matters only where a test reads it back from the seat; leaving passes the queue, not
  // the id.
  SeatOutcome seat(const std::string& code, Role role, bool fanout, Conn& c, std::uint64_t id = 1) {
    return run(rt_, seat_peer(*hub_, code, role, fanout, Seat{id, c.queue}));
  }
  // A separate step after seating: the seat outcome only reports the other side, and the assign
  // frames are expected once this has run.
  bool adopt(const std::string& code, Conn& sender) {
    return run(rt_, adopt_waiting_receiver(*hub_, code, sender.queue));
  }
  void announce(const std::string& code) { run(rt_, announce_pair(*hub_, code)); }
  void leave(const std::string& code, Role role, Conn& c) { run(rt_, leave_room(*hub_, code, role, c.queue)); }

  Runtime rt_{2};
  std::shared_ptr<HubState> hub_ =
      std::make_shared<HubState>(HubConfig{}, AuthState{}, nullptr, DbHandle{}, default_budget_limits());
};

using K = SeatOutcome::Kind;

TEST_F(Rooms, PairsTheTwoRolesAndRefusesASecondOfEither) {
  Conn s{rt_}, r{rt_}, s2{rt_}, r2{rt_};
  // The second field tells whether the other role is already seated: false for the first arrival,
  // true for the next. The room id stays empty for an ordinary seat.
  EXPECT_EQ(seat("k", Role::Sender, false, s), (SeatOutcome{K::Seated, false, {}}));
  EXPECT_TRUE(s.drain().empty());
  EXPECT_EQ(seat("k", Role::Receiver, false, r), (SeatOutcome{K::Seated, true, {}}));
  // Both seats still have open queues, so neither can be taken, and asking for fan-out as a
  // receiver makes no difference.
  EXPECT_EQ(seat("k", Role::Sender, false, s2).kind, K::InUse);
  EXPECT_EQ(seat("k", Role::Receiver, true, r2).kind, K::InUse);
  announce("k");
  EXPECT_EQ(s.drain(), std::vector<std::string>{peer_joined_frame("k")});
  EXPECT_EQ(r.drain(), std::vector<std::string>{peer_joined_frame("k")});
}

TEST_F(Rooms, FanoutSenderAdoptsTheWaitingReceiver) {
  Conn r{rt_}, s{rt_};
  ASSERT_EQ(seat("f", Role::Receiver, false, r).kind, K::Seated);
  EXPECT_EQ(seat("f", Role::Sender, true, s), (SeatOutcome{K::Seated, true, {}}));
  EXPECT_TRUE(adopt("f", s));
  const auto got_r = r.drain();
  const auto got_s = s.drain();
  ASSERT_EQ(got_r.size(), 1u);
  // Both sides must get the identical frame, or they would go on to different sub-rooms.
  ASSERT_EQ(got_s, got_r);
  EXPECT_TRUE(is_sub_room_id(room_of_assign(got_r[0], "f"), "f")) << got_r[0];
  // The sender is alone again; the adopted receiver's later teardown changes nothing.
  leave("f", Role::Receiver, r);
  EXPECT_TRUE(s.drain().empty());
  EXPECT_FALSE(hub_->rooms.rooms.at("f")->receiver);
  ASSERT_TRUE(hub_->rooms.rooms.at("f")->sender);
}

TEST_F(Rooms, EachReceiverOfAFanoutRoomGetsItsOwnSubRoom) {
  Conn s{rt_};
  ASSERT_EQ(seat("m", Role::Sender, true, s).kind, K::Seated);
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // Each receiver is gone by the next round, yet its successor is assigned rather than refused,
    // because the shared room never keeps a receiver seat.
    Conn r{rt_};
    const auto out = seat("m", Role::Receiver, false, r);
    ASSERT_EQ(out.kind, K::FanoutAssigned);
    EXPECT_TRUE(r.drain().empty());  // the join path tells the receiver itself
    EXPECT_EQ(s.drain(), std::vector<std::string>{assign_frame("m", out.room_id)});
    // The one-letter code plus 33 more characters, 34 in all.
    EXPECT_EQ(out.room_id.size(), 1u + 33u);
    ids.insert(out.room_id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(hub_->rooms.rooms.at("m")->receiver);
}

TEST_F(Rooms, AClosedSeatIsTakenOverAndItsTeardownLeavesTheNewSeatAlone) {
  Conn old_sender{rt_}, r{rt_}, new_sender{rt_};
  ASSERT_EQ(seat("t", Role::Sender, false, old_sender, 1).kind, K::Seated);
  ASSERT_EQ(seat("t", Role::Receiver, false, r, 2).kind, K::Seated);
  old_sender.close();
  // The waiting receiver counts as present for the newcomer, so the outcome is the same as for a
  // first pairing.
  EXPECT_EQ(seat("t", Role::Sender, false, new_sender, 3), (SeatOutcome{K::Seated, true, {}}));
  // The late teardown carries the old queue, which no longer matches the seat: the receiver hears
  // no bye and session 3 stays seated.
  leave("t", Role::Sender, old_sender);
  EXPECT_TRUE(r.drain().empty());
  EXPECT_EQ(hub_->rooms.rooms.at("t")->sender->session_id, 3u);
  // A fan-out sender finding a closed receiver seat removes it and adopts nobody.
  Conn fr{rt_}, fs{rt_};
  ASSERT_EQ(seat("u", Role::Receiver, false, fr).kind, K::Seated);
  fr.close();
  // The outcome still says true for a receiver whose queue is closed. Only the result of the
  // adoption that follows shows whether there was anyone to pair with.
  ASSERT_EQ(seat("u", Role::Sender, true, fs), (SeatOutcome{K::Seated, true, {}}));
  EXPECT_FALSE(adopt("u", fs));
  EXPECT_FALSE(hub_->rooms.rooms.at("u")->receiver);
}

TEST_F(Rooms, LeavingSaysByeToThePeerAndTheLastOneRemovesTheRoom) {
  Conn s{rt_}, r{rt_}, s2{rt_};
  ASSERT_EQ(seat("b", Role::Sender, true, s).kind, K::Seated);
  // An assigned receiver holds no seat here, so the sender leaving is enough to empty the room.
  ASSERT_EQ(seat("b", Role::Receiver, false, r).kind, K::FanoutAssigned);
  (void)s.drain();
  leave("b", Role::Sender, s);
  // No seat left: the room and its fan-out flag are gone, so a receiver now takes a seat.
  EXPECT_TRUE(hub_->rooms.rooms.empty());
  ASSERT_EQ(seat("b", Role::Receiver, false, r).kind, K::Seated);
  ASSERT_EQ(seat("b", Role::Sender, false, s2).kind, K::Seated);
  leave("b", Role::Sender, s2);
  // Exactly one frame: seating alone queued no pairing notice, as nothing announced the pair.
  EXPECT_EQ(r.drain(), std::vector<std::string>{bye_frame("b")});
  ASSERT_EQ(seat("b", Role::Sender, false, s).kind, K::Seated);
  leave("b", Role::Receiver, r);
  leave("b", Role::Sender, s);
  EXPECT_TRUE(hub_->rooms.rooms.empty());
}

}  // namespace
}  // namespace quarn::hub
