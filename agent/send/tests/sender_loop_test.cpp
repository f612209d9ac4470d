// The sender's session loop between files, event by event, on plain values: which action each
// control frame and each look at the local watch leads to.

#include "agent/send/sender_loop.hpp"

#include <gtest/gtest.h>

#include "signal/message.hpp"

namespace quarn {
namespace {

// Copies the body bytes into a vector the frame owns, so the result stays usable after the
// temporary string a caller passes as body is gone.
ControlRead frame_of(std::uint8_t kind, std::string_view body) {
  return ControlRead{ControlFrame{kind, std::vector<std::uint8_t>(body.begin(), body.end())}};
}

// Feeds one frame or failed read at a time to sender_step, checking the chosen action and whether
// the loop carries on. The table compares the variant index, so reordering the alternatives of
// SenderAction changes the expected numbers. The second half opens the chosen alternatives and
// checks what they carry.
TEST(SenderLoopStep, FramesTable) {
  Select some;
  some.indices = {2, 0};
  some.features = {"cv"};
  struct Case {
    const char* what;
    ControlRead read;
    std::size_t action;  // index in SenderAction
    bool goes_on;        // reads the next frame and looks at the watch again
  };
  const Case cases[] = {
      {"pause between files", frame_of(FRAME_PROTO_ERROR, R"({"code":"paused","message":""})"), 0, true},
      {"selection after a pause", frame_of(FRAME_SELECT, encode_select(some)), 3, true},
      {"speed test", frame_of(FRAME_SPEED_TEST, encode_speed_test(SpeedTest{1000, 2})), 4, true},
      {"undecodable speed test", frame_of(FRAME_SPEED_TEST, "{}"), 0, true},
      {"peer address", frame_of(FRAME_PEER_INFO, encode_pub_ip("192.0.2.7")), 5, true},
      {"peer address with a port", frame_of(FRAME_PEER_INFO, encode_pub_ip("192.0.2.7:80")), 0, true},
      {"unknown frame", frame_of(200, "x"), 0, true},
      {"peer error", frame_of(FRAME_PROTO_ERROR, R"({"code":"io_error","message":"disk full"})"), 6, false},
      {"undecodable selection", frame_of(FRAME_SELECT, "{"), 6, false},
      {"peer closed", ControlRead{io_fail(IoErrorKind::ConnectionReset, "reset")}, 6, false},
  };
  for (const Case& c : cases) {
    // A fresh state for each row keeps the cases independent of their order.
    SenderLoopState st;
    // An invitation and an address are both waiting here. A step that let a frame serve the watch
    // would therefore show up as action 1 or 2, or as note_sent being set.
    SenderStep step = sender_step(st, c.read, WatchFacts{true, true, "198.51.100.1"});
    EXPECT_EQ(step.action.index(), c.action) << c.what;
    EXPECT_EQ(step.read_next, c.goes_on) << c.what;
    EXPECT_EQ(step.look_again, c.goes_on) << c.what;
    EXPECT_FALSE(st.note_sent) << c.what;  // a frame never takes the watch's turn
  }

  // From here one state serves several steps in a row. The watch facts are left at their defaults,
  // and std::get throws if the step chose another alternative, which fails the test.
  SenderLoopState st;
  auto batch = sender_step(st, frame_of(FRAME_SELECT, encode_select(some)), {});
  EXPECT_EQ(std::get<RunBatch>(batch.action).select, some);
  auto test = sender_step(st, frame_of(FRAME_SPEED_TEST, encode_speed_test(SpeedTest{1000, 2})), {});
  EXPECT_EQ(std::get<RunSpeedTest>(test.action).request, (SpeedTest{1000, 2}));
  auto peer = sender_step(st, frame_of(FRAME_PEER_INFO, encode_pub_ip("2001:db8::1")), {});
  EXPECT_EQ(std::get<NotePeerAddress>(peer.action).address, "2001:db8::1");

  // The receiver going away ends the call normally; its error and a bad selection end it failed.
  auto closed = sender_step(st, ControlRead{io_fail(IoErrorKind::UnexpectedEof, "eof")}, {});
  // The table gives every ending the same index 6, so only the result inside EndCall tells a
  // normal end from a failed one.
  EXPECT_TRUE(std::get<EndCall>(closed.action).result);
  auto refused = sender_step(st, frame_of(FRAME_PROTO_ERROR, R"({"code":"io_error","message":"disk full"})"), {});
  const Result<void>& failed = std::get<EndCall>(refused.action).result;
  // An assertion that stops the test, because error() may not be read from a result that holds
  // success.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "peer error: io_error disk full");
  auto bad = sender_step(st, frame_of(FRAME_SELECT, "{"), {});
  ASSERT_FALSE(std::get<EndCall>(bad.action).result);
  EXPECT_EQ(std::get<EndCall>(bad.action).result.error().kind, ErrorKind::Invalid);
}

// Covers the other source of work, a look at the local watch. The three facts in each row are
// whether an invitation waits, whether the receiver can take one, and the local address if known.
TEST(SenderLoopStep, WatchInvitesOnlyWhenTakenAndNotesTheAddressOnce) {
  struct Case {
    const char* what;
    WatchFacts watch;
    bool note_sent;
    std::size_t action;
    bool look_again;
  };
  // The invitation goes before the address: with both present the step gives action 1 and asks for
  // another look, which leaves the address for a later tick. An invitation the receiver cannot
  // take yields no action but still asks for another look, while a row with nothing left to do
  // does not.
  const Case cases[] = {
      {"nothing to do", {false, true, std::nullopt}, false, 0, false},
      {"invitation", {true, true, "198.51.100.1"}, false, 1, true},
      {"invitation the receiver cannot take", {true, false, std::nullopt}, false, 0, true},
      {"address note", {false, true, "198.51.100.1"}, false, 2, true},
      {"address already noted", {false, true, "198.51.100.1"}, true, 0, false},
      {"address note to a receiver that takes no invitations", {false, false, "198.51.100.1"}, false, 0, false},
  };
  for (const Case& c : cases) {
    SenderLoopState st;
    st.note_sent = c.note_sent;
    SenderStep step = sender_step(st, WatchTick{}, c.watch);
    EXPECT_EQ(step.action.index(), c.action) << c.what;
    EXPECT_EQ(step.look_again, c.look_again) << c.what;
    EXPECT_FALSE(step.read_next) << c.what;  // the read in flight goes on
  }

  // The table sets note_sent by hand; here the step has to set it itself. The first tick sends the
  // note and sets the flag, so the second tick with identical facts gives action 0.
  SenderLoopState st;
  auto note = sender_step(st, WatchTick{}, WatchFacts{false, true, "198.51.100.1"});
  EXPECT_EQ(std::get<SendAddressNote>(note.action).address, "198.51.100.1");
  EXPECT_TRUE(st.note_sent);
  EXPECT_EQ(sender_step(st, WatchTick{}, WatchFacts{false, true, "198.51.100.1"}).action.index(), 0u);
}

// Cancellation ends the call with an error of its own kind, unlike a peer that closes, which ends
// it successfully.
TEST(SenderLoopStep, CancellationEndsTheCallAsCancelled) {
  SenderLoopState st;
  SenderStep step = sender_step(st, SenderCancelled{}, {});
  const Result<void>& ended = std::get<EndCall>(step.action).result;
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, ErrorKind::Cancelled);
  EXPECT_FALSE(step.read_next);
}

}  // namespace
}  // namespace quarn
