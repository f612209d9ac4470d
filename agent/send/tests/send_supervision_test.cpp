// The supervision of one file's send, event by event, on plain values: what each control frame,
// worker end, tick and cancellation does to the state and what the loop is asked to do.

#include "agent/send/send_supervision.hpp"

#include <gtest/gtest.h>

#include "agent/control/control_records.hpp"
#include "agent/send/send_file.hpp"
#include "core/proto.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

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
  // A failed worker with re-dials left is replaced after the back-off, quietly.
  SupervisionState st = running(2, 1);
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  SupervisionStep step = supervise(st, WorkerEnded{true}, SupervisionFacts{5, 2, std::nullopt, t0});
  EXPECT_EQ(step.start_workers, 0u);
  EXPECT_TRUE(step.lines.empty());
  EXPECT_EQ(st.active, 2u);
  EXPECT_EQ(st.budget, 0u);
  EXPECT_FALSE(step.end);
  EXPECT_FALSE(step.read_next);  // the control read in flight goes on
  EXPECT_EQ(supervise(st, SupervisionTick{}, SupervisionFacts{5, 2, std::nullopt, t0 + 499ms}).start_workers, 0u);
  EXPECT_EQ(supervise(st, SupervisionTick{}, SupervisionFacts{5, 2, std::nullopt, t0 + 500ms}).start_workers, 1u);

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

// Lost streams (the peer stopped them, as it does before it reports a failure) are re-dialed in
// one burst after a wait that doubles with each burst in a row, 0.5 s up to 16 s, back to 0.5 s
// after an acknowledgement; a failure frame in the meantime ends the file with none re-dialed.
// A lost subflow other than the control one prints one plain line, once.
TEST(SendSupervisionStep, LostStreamsAreReplacedAfterABackOffAndALostSubflowSaysSoOnce) {
  EXPECT_EQ(redial_delay(0), 500ms);
  EXPECT_EQ(redial_delay(1), 1000ms);
  EXPECT_EQ(redial_delay(5), 16000ms);
  EXPECT_EQ(redial_delay(40), 16000ms);

  const auto t0 = std::chrono::steady_clock::time_point(100s);
  SupervisionState st = running(4, 10);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(supervise(st, WorkerEnded{true, false, 1}, SupervisionFacts{9, 2, std::nullopt, t0}).lines.empty());
  EXPECT_EQ(st.pending, 3u);
  EXPECT_EQ(st.active, 4u);
  EXPECT_EQ(supervise(st, SupervisionTick{}, SupervisionFacts{9, 2, std::nullopt, t0 + 500ms}).start_workers, 3u);
  // The next burst waits twice as long.
  supervise(st, WorkerEnded{true, false, 1}, SupervisionFacts{9, 2, std::nullopt, t0 + 1s});
  EXPECT_EQ(supervise(st, SupervisionTick{}, SupervisionFacts{9, 2, std::nullopt, t0 + 1999ms}).start_workers, 0u);
  EXPECT_EQ(supervise(st, SupervisionTick{}, SupervisionFacts{9, 2, std::nullopt, t0 + 2s}).start_workers, 1u);
  // An acknowledgement starts the doubling over.
  supervise(st, frame_of(FRAME_ACK, R"({"index":3,"highWater":4})"), {});
  EXPECT_EQ(st.streak, 0u);

  // Streams stopped ahead of the peer's failure report: the report ends the file, nothing re-dialed.
  SupervisionState peer = running(4, 10);
  for (int i = 0; i < 4; ++i) supervise(peer, WorkerEnded{true, false, 1}, SupervisionFacts{9, 2, std::nullopt, t0});
  SupervisionStep failed = supervise(peer, frame_of(FRAME_PROTO_ERROR, R"({"code":"hash_mismatch","message":"chunk 1"})"),
                                     SupervisionFacts{9, 2, std::nullopt, t0 + 10ms});
  ASSERT_TRUE(failed.end);
  EXPECT_TRUE(failed.lines.empty());
  EXPECT_EQ(failed.start_workers, 0u);

  // Subflow 1 lost by two workers: one line; the control subflow's loss prints none here.
  SupervisionState bond = running(4, 10);
  auto a = supervise(bond, WorkerEnded{true, true, 1}, SupervisionFacts{9, 2, std::nullopt, t0});
  auto b = supervise(bond, WorkerEnded{true, true, 1}, SupervisionFacts{9, 2, std::nullopt, t0});
  auto c = supervise(bond, WorkerEnded{true, true, 0}, SupervisionFacts{9, 2, std::nullopt, t0});
  ASSERT_EQ(a.lines, std::vector<std::string>{std::string(SUBFLOW_LOST_LINE)});
  EXPECT_LE(a.lines[0].size(), 80u);
  EXPECT_TRUE(b.lines.empty());
  EXPECT_TRUE(c.lines.empty());

  // A stream given up as stopped is replaced like a lost one, within the budget.
  SupervisionState stopped = running(4, 1);
  SupervisionFacts tick{9, 2, std::nullopt, t0};
  tick.abandoned = 2;
  supervise(stopped, SupervisionTick{}, tick);
  EXPECT_EQ(stopped.pending, 1u);
  EXPECT_EQ(stopped.active, 5u);
  EXPECT_EQ(stopped.budget, 0u);
}

TEST(SendSupervisionStep, TicksRestripeOntoNewSubflowsOnce) {
  struct Case {
    const char* what;
    bool has_nonce;
    bool debug;
    std::size_t subflows;
    std::uint32_t started;
    std::size_t lines;    // the debug switch's
    std::size_t details;  // the re-striping's, for a verbose run
  };
  const Case cases[] = {
      {"no new subflow", true, true, 2, 0, 0, 0},
      {"one more", true, false, 3, 4, 0, 1},
      {"one more, debug", true, true, 3, 4, 1, 1},
      {"without a nonce", false, false, 3, 0, 0, 0},
      {"two more, up to the cap", true, false, 4, 6, 0, 1},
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
    EXPECT_EQ(step.details.size(), c.details) << c.what;
    EXPECT_FALSE(step.end) << c.what;
    EXPECT_FALSE(step.read_next) << c.what;
    // The next tick on the same bond adds nothing.
    SupervisionStep again = supervise(st, SupervisionTick{}, SupervisionFacts{100, c.subflows, std::nullopt});
    EXPECT_EQ(again.start_workers, 0u) << c.what;
  }
  SupervisionState st = running(10);
  st.debug = true;
  auto step = supervise(st, SupervisionTick{}, SupervisionFacts{100, 3, std::nullopt});
  EXPECT_EQ(step.lines, std::vector<std::string>{"[mc-debug] bond detected: subflows 2\u21923 remaining=100 alive=10"});
  const std::string restriped =
      "[multiconnect] a subflow bonded mid-file \u2014 re-striped 4 more data stream(s) onto the bond";
  EXPECT_EQ(step.details, std::vector<std::string>{restriped});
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
