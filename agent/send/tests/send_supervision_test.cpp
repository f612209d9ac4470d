// The supervision of one file's send, event by event, on plain values: what each control frame,
// worker end, tick and cancellation does to the state and what the loop is asked to do.

#include "agent/send/send_supervision.hpp"

#include <gtest/gtest.h>

#include "agent/send/send_file.hpp"
#include "agent/send/send_records.hpp"
#include "core/proto.hpp"

namespace quarn {
namespace {

ControlRead frame_of(std::uint8_t kind, std::string_view body) {
  return ControlRead{ControlFrame{kind, std::vector<std::uint8_t>(body.begin(), body.end())}};
}

SupervisionState running(std::uint32_t active, std::uint32_t budget = 0) {
  SupervisionState st;
  st.streams_per_subflow = 4;
  st.cap = 16;
  st.has_nonce = true;
  st.active = active;
  st.budget = budget;
  st.last_subflows = 2;
  return st;
}

std::string done_of(bool ok) {
  Done d;
  d.ok = ok;
  return encode_done(d);
}

TEST(SendSupervisionStep, ControlFramesTable) {
  struct Case {
    const char* what;
    ControlRead read;
    bool read_next;
    std::optional<ErrorKind> kind;  // of the end; none for success or no end
    bool ends;
    std::string message_start;
  };
  const Case cases[] = {
      {"ack", frame_of(FRAME_ACK, R"({"index":3,"highWater":4})"), true, {}, false, ""},
      {"undecodable ack", frame_of(FRAME_ACK, "{}"), true, {}, false, ""},
      {"other frame", frame_of(FRAME_SELECT, "{}"), true, {}, false, ""},
      {"done", frame_of(FRAME_DONE, done_of(true)), false, {}, true, ""},
      {"root mismatch", frame_of(FRAME_DONE, done_of(false)), false, ErrorKind::Invalid, true,
       "receiver reported root-hash mismatch"},
      {"bad done", frame_of(FRAME_DONE, "{}"), false, ErrorKind::Invalid, true, "bad Done from peer: "},
      {"pause", frame_of(FRAME_PROTO_ERROR, R"({"code":"paused","message":"later"})"), false, ErrorKind::Paused, true,
       "peer error: paused later"},
      {"peer cancelled", frame_of(FRAME_PROTO_ERROR, R"({"code":"bye","message":""})"), false, ErrorKind::Cancelled,
       true, std::string(PEER_CANCELLED_TEXT)},
      {"peer closed", ControlRead{io_fail(IoErrorKind::UnexpectedEof, "early eof")}, false, ErrorKind::ConnectionLost,
       true, "control closed: early eof"},
  };
  for (const Case& c : cases) {
    SupervisionState st = running(3);
    const SupervisionState before = st;
    SupervisionStep step = supervise(st, c.read, SupervisionFacts{10, 2, std::nullopt});
    EXPECT_EQ(step.read_next, c.read_next) << c.what;
    EXPECT_EQ(step.start_workers, 0u) << c.what;
    EXPECT_TRUE(step.lines.empty()) << c.what;
    EXPECT_EQ(st.active, before.active) << c.what;
    ASSERT_EQ(step.end.has_value(), c.ends) << c.what;
    if (!c.ends) continue;
    if (!c.kind) {
      EXPECT_TRUE(*step.end) << c.what;
      continue;
    }
    ASSERT_FALSE(*step.end) << c.what;
    EXPECT_EQ(step.end->error().kind, *c.kind) << c.what;
    EXPECT_TRUE(step.end->error().message.starts_with(c.message_start)) << c.what << ": " << step.end->error().message;
  }

  SupervisionState st = running(3);
  SupervisionStep ack = supervise(st, frame_of(FRAME_ACK, R"({"index":3,"highWater":4,"dwBps":9})"), {});
  EXPECT_EQ(ack.ack, (Ack{3, 4, 9}));
  SupervisionStep mismatch = supervise(st, frame_of(FRAME_DONE, done_of(false)), {});
  EXPECT_EQ(mismatch.end->error().wire, WireErrorKind::HashMismatch);
}

TEST(SendSupervisionStep, WorkerEndsRedialUntilTheBudgetThenTheFileFailsWithTheBestReason) {
  // A failed worker with re-dials left is replaced at once.
  SupervisionState st = running(2, 1);
  SupervisionStep step = supervise(st, WorkerEnded{true}, SupervisionFacts{5, 2, std::nullopt});
  EXPECT_EQ(step.start_workers, 1u);
  ASSERT_EQ(step.lines.size(), 1u);
  EXPECT_NE(step.lines[0].find("(Phase-5; 0 re-dials left)"), std::string::npos) << step.lines[0];
  EXPECT_EQ(st.active, 2u);
  EXPECT_EQ(st.budget, 0u);
  EXPECT_FALSE(step.end);
  EXPECT_FALSE(step.read_next);  // the control read in flight goes on

  // Out of re-dials, the others go on; the last one gone with chunks left ends the file.
  step = supervise(st, WorkerEnded{true}, SupervisionFacts{5, 2, std::nullopt});
  EXPECT_EQ(step.start_workers, 0u);
  EXPECT_FALSE(step.end);
  EXPECT_EQ(st.active, 1u);
  SupervisionState last = st;
  step = supervise(last, WorkerEnded{false}, SupervisionFacts{5, 2, std::nullopt});
  ASSERT_TRUE(step.end);
  ASSERT_FALSE(*step.end);
  EXPECT_EQ(step.end->error().kind, ErrorKind::ConnectionLost);
  EXPECT_EQ(step.end->error().message, LOST_ALL_SUBFLOWS);

  // A chunk that could not be read is the reason given, with its own kind.
  last = st;
  step = supervise(last, WorkerEnded{false},
                   SupervisionFacts{5, 2, Error(ErrorKind::NotFound, "read chunk 3: gone")});
  ASSERT_TRUE(step.end);
  EXPECT_EQ(step.end->error().kind, ErrorKind::NotFound);
  EXPECT_EQ(step.end->error().message, "read chunk 3: gone");

  // With nothing left the last worker's end is no failure: the Done is on its way.
  last = st;
  EXPECT_FALSE(supervise(last, WorkerEnded{false}, SupervisionFacts{0, 2, std::nullopt}).end);
}

TEST(SendSupervisionStep, TicksRestripeOntoNewSubflowsOnce) {
  struct Case {
    const char* what;
    bool has_nonce;
    bool debug;
    std::size_t subflows;
    std::uint32_t started;
    std::size_t lines;
  };
  const Case cases[] = {
      {"no new subflow", true, true, 2, 0, 0},
      {"one more", true, false, 3, 4, 1},
      {"one more, debug", true, true, 3, 4, 2},
      {"without a nonce", false, false, 3, 0, 0},
      {"two more, up to the cap", true, false, 4, 6, 1},
  };
  for (const Case& c : cases) {
    SupervisionState st = running(10);
    st.has_nonce = c.has_nonce;
    st.debug = c.debug;
    SupervisionStep step = supervise(st, SupervisionTick{}, SupervisionFacts{100, c.subflows, std::nullopt});
    EXPECT_EQ(step.start_workers, c.started) << c.what;
    EXPECT_EQ(st.active, 10 + c.started) << c.what;
    EXPECT_EQ(st.last_subflows, c.subflows) << c.what;
    EXPECT_EQ(step.lines.size(), c.lines) << c.what;
    EXPECT_FALSE(step.end) << c.what;
    EXPECT_FALSE(step.read_next) << c.what;
    // The next tick on the same bond adds nothing.
    SupervisionStep again = supervise(st, SupervisionTick{}, SupervisionFacts{100, c.subflows, std::nullopt});
    EXPECT_EQ(again.start_workers, 0u) << c.what;
  }
  SupervisionState st = running(10);
  st.debug = true;
  auto step = supervise(st, SupervisionTick{}, SupervisionFacts{100, 3, std::nullopt});
  ASSERT_EQ(step.lines.size(), 2u);
  EXPECT_EQ(step.lines[0], "[mc-debug] bond detected: subflows 2\u21923 remaining=100 alive=10");
  EXPECT_EQ(step.lines[1],
            "[multiconnect] a subflow bonded mid-file \u2014 re-striped 4 more data stream(s) onto the bond");
}

TEST(SendSupervisionStep, CancellationEndsTheFileAsCancelled) {
  SupervisionState st = running(3, 2);
  SupervisionStep step = supervise(st, SupervisionCancelled{}, SupervisionFacts{5, 2, std::nullopt});
  ASSERT_TRUE(step.end);
  ASSERT_FALSE(*step.end);
  EXPECT_EQ(step.end->error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(step.start_workers, 0u);
  EXPECT_FALSE(step.read_next);
}

}  // namespace
}  // namespace quarn
