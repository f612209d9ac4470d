// A job's board: each event moves only the members it changes, a poll gives exactly the members
// newer than its cursor, and the cancellation and code-answer slots hand one value from a front end
// to the waiting job.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "core/jobs/job_handle.hpp"
#include "core/jobs/job_snapshot.hpp"

namespace quarn::jobs {
namespace {

namespace asio = boost::asio;

// Leaves chunks, links, the relay limit and the address at the defaults of Progress; a test that
// needs them sets them on the returned sample.
Progress progress_of(std::uint64_t done, std::uint64_t total, std::string file, double rate = 0) {
  Progress p;
  p.done_bytes = done;
  p.total_bytes = total;
  p.file = std::move(file);
  p.bytes_per_sec = rate;
  return p;
}

// Which members a delta carries, by name, for a table of expectations.
std::vector<std::string> members(const SnapshotDelta& d) {
  // Names ten of the delta's members and leaves out code, sas, files, notices and the rest. A step
  // that also moves one of those shows only the names listed here, so the table below lists
  // "route" alone for a route that brings a code with it.
  std::vector<std::string> out;
  if (d.state) out.push_back("state");
  if (d.attempt) out.push_back("attempt");
  if (d.route) out.push_back("route");
  if (d.done_bytes) out.push_back("done_bytes");
  if (d.total_bytes) out.push_back("total_bytes");
  if (d.bytes_per_sec) out.push_back("bytes_per_sec");
  if (d.file) out.push_back("file");
  if (d.files_done) out.push_back("files_done");
  if (d.last_notice) out.push_back("last_notice");
  if (d.error) out.push_back("error");
  return out;
}

// All steps run on one board and the cursor moves along with them, so each expected list depends
// on the state the earlier steps left. Inserting or reordering a step can change what the later
// ones should report.
TEST(JobBoard, PollGivesOnlyWhatChangedSinceTheCursor) {
  struct Step {
    JobEvent event;
    std::vector<std::string> changed;
  };
  RouteReached route{RouteTransport::Quic, false, false, true, "12345678"};
  // The first sample lists done_bytes and bytes_per_sec although both are 0, the same as the
  // snapshot's defaults: a member's first setting counts as a change. From then on only a
  // different value counts, so the sample of 40 bytes moves two members and its repeat moves none.
  const std::vector<Step> steps = {
      {Connecting{1}, {"state", "attempt"}},
      {Connecting{1}, {}},  // the same again changes nothing
      {route, {"route"}},
      {SecurityCodePrompt{"12345678", "code", "fp", false, false}, {"state"}},
      {progress_of(0, 100, "a.bin"), {"state", "done_bytes", "total_bytes", "bytes_per_sec", "file"}},
      {progress_of(40, 100, "a.bin", 5.5), {"done_bytes", "bytes_per_sec"}},
      {progress_of(40, 100, "a.bin", 5.5), {}},
      {FileDone{"a.bin", "/in/a.bin", 100}, {"files_done"}},
      {FileStarted{"b.bin"}, {"file"}},
      {Notice{"resuming b.bin"}, {"last_notice"}},
      {ConnectionLost{1, "lost", 1.0, true, {}}, {"state"}},
      {Connecting{2}, {"state", "attempt"}},
      // A measuring job's stages move its state alone: connecting stays connecting, a measurement runs.
      {Measuring{MeasureStage::Connecting, "hub", {}}, {}},
      {Measuring{MeasureStage::Download, "hub", 1.5}, {"state"}},
      {Finished{fail(ErrorKind::Cancelled, "interrupted")}, {"state", "error"}},
  };
  JobBoard board;
  std::uint64_t cursor = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    board.apply(steps[i].event);
    const SnapshotDelta d = board.poll(cursor);
    EXPECT_EQ(members(d), steps[i].changed) << "step " << i << " (" << event_name(steps[i].event) << ")";
    // Checked apart from the names because empty() answers for the whole delta: on a step that
    // expects nothing, a change in a member that members() does not name would still fail here.
    EXPECT_EQ(d.empty(), steps[i].changed.empty()) << "step " << i;
    // Equality is allowed since an event that changes nothing need not advance the cursor.
    EXPECT_GE(d.cursor, cursor);
    cursor = d.cursor;
    // Polling again with the cursor just returned must give nothing, or a front end would receive
    // the same change twice.
    EXPECT_TRUE(board.poll(cursor).empty()) << "step " << i;
  }
  // The lost connection and the second attempt reset neither the count of finished files nor the
  // last file name, and the route is still there after the failure. The Cancelled error kind is
  // what turns Finished into the state Cancelled rather than Failed.
  const JobSnapshot s = board.snapshot();
  EXPECT_EQ(s.state, JobState::Cancelled);
  EXPECT_EQ(s.attempt, 2u);
  EXPECT_EQ(s.files_done, 1u);
  EXPECT_EQ(s.file, "b.bin");
  ASSERT_TRUE(s.route);
  EXPECT_EQ(s.route->sas, "12345678");
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->message, "interrupted");
}

TEST(JobBoard, AFirstPollGivesEverythingSetAndASlowPollerGetsTheLatestValues) {
  JobBoard board;
  board.apply(Connecting{1});
  // Taken after the attempt was set and before any progress, so a poll from here must leave the
  // attempt out.
  const std::uint64_t early = board.poll(0).cursor;
  board.apply(progress_of(10, 100, "x"));
  board.apply(progress_of(90, 100, "y"));
  board.apply(Finished{{}});

  const SnapshotDelta all = board.poll(0);
  // No error is listed: the job finished without one, so that member was never set and even cursor
  // 0 does not report it.
  EXPECT_EQ(members(all), (std::vector<std::string>{"state", "attempt", "done_bytes", "total_bytes", "bytes_per_sec",
                                                    "file"}));
  // The two samples fold into one delta holding the last values, 90 bytes and "y"; the 10 bytes
  // and "x" in between are lost to a slow poller. State is reported once, as Succeeded, though it
  // passed through other values.
  const SnapshotDelta later = board.poll(early);
  EXPECT_EQ(members(later), (std::vector<std::string>{"state", "done_bytes", "total_bytes", "bytes_per_sec", "file"}));
  EXPECT_EQ(*later.state, JobState::Succeeded);
  EXPECT_EQ(*later.done_bytes, 90u);
  EXPECT_EQ(*later.file, "y");
}

// What a front end shows beside the counts: the code and where it stands, each file's state, the
// paths' rates, every notice once per poll, and a host's receiver leaving.
TEST(JobBoard, TheSnapshotCarriesWhatAFrontEndShows) {
  JobBoard board;
  board.apply(Connecting{1});
  board.apply(RouteReached{RouteTransport::Https, true, false, false, "1234", "https relay"});
  EXPECT_EQ(board.snapshot().code, CodeState::Shown);
  EXPECT_EQ(route_word(*board.snapshot().route), "https-relay");
  board.apply(SecurityCodePrompt{"1234", "code", "fp", true, false});
  EXPECT_EQ(board.snapshot().code, CodeState::Asked);

  // This cursor lies after the prompt, so the delta taken below holds only what the file, notice
  // and progress events bring, including the code's step from Asked to Compared.
  const std::uint64_t before = board.poll(0).cursor;
  board.apply(FileStarted{"a.bin"});
  board.apply(Notice{"resuming a.bin"});
  board.apply(Notice{"resuming a.bin"});  // the same line again is news again
  Progress p = progress_of(10, 100, "a.bin", 2.0);
  p.done_chunks = 1;
  p.total_chunks = 10;
  p.links = {LinkRate{"eth0", 1.5}};
  p.relay_limited = true;
  p.public_address = "203.0.113.7";
  p.bottleneck = "network";
  board.apply(p);
  board.apply(FileDone{"a.bin", "/in/a.bin", 100});
  board.apply(FileStarted{"b.bin"});

  const SnapshotDelta d = board.poll(before);
  // Notices are a log, not a value: two equal lines both arrive, where last_notice would show just
  // one.
  EXPECT_EQ(d.notices, (std::vector<std::string>{"resuming a.bin", "resuming a.bin"}));
  ASSERT_TRUE(d.files);
  // The whole list comes back, with b.bin at its defaults: moving, 0 bytes, no path.
  EXPECT_EQ(*d.files, (std::vector<FileStatus>{{"a.bin", FileState::Done, 100, "/in/a.bin"}, {"b.bin"}}));
  EXPECT_EQ(d.code, std::optional(CodeState::Compared));
  EXPECT_EQ(d.links, std::optional(std::vector<LinkRate>{{"eth0", 1.5}}));
  EXPECT_EQ(d.relay_limited, std::optional(true));
  // The outer optional says whether the member changed, the inner one is its value, so a member
  // that was cleared can be told from one that did not move.
  EXPECT_EQ(d.public_address, std::optional<std::optional<std::string>>("203.0.113.7"));
  EXPECT_EQ(d.bottleneck, std::optional<std::optional<std::string>>("network"));
  EXPECT_EQ(d.total_chunks, std::optional<std::uint64_t>(10));
  EXPECT_TRUE(board.poll(d.cursor).notices.empty());

  // An idle sample after the receiver left keeps the state; the route and code go with it.
  board.apply(PeerLeft{true});
  board.apply(Progress{});
  // A default sample overwrites links and total_chunks with empty and 0, yet an absent public
  // address does not erase the known one. PeerLeft{true} is what counted the receiver as served.
  const JobSnapshot s = board.snapshot();
  EXPECT_EQ(s.state, JobState::Running);
  EXPECT_FALSE(s.route);
  EXPECT_EQ(s.sas, "");
  EXPECT_EQ(s.code, CodeState::None);
  EXPECT_TRUE(s.links.empty());
  EXPECT_EQ(s.peers_served, 1u);
  EXPECT_EQ(s.total_chunks, 0u);
  EXPECT_EQ(s.public_address, std::optional<std::string>("203.0.113.7"));  // an idle sample keeps it
}

TEST(JobReporter, AnEventReachesTheBoardBeforeTheListener) {
  std::vector<std::string> seen;
  // The listener needs the reporter it is passed to, so it reaches it through this pointer, which
  // is set after construction and before the first emit.
  JobReporter* self = nullptr;
  JobReporter reporter([&](const JobEvent& e) {
    seen.emplace_back(event_name(e));
    // Runs inside emit: on the first event the attempt must already be 3, which holds only if the
    // board is updated before the listener is called.
    EXPECT_EQ(self->board().snapshot().attempt, 3u);
  });
  self = &reporter;
  reporter.emit(Connecting{3});
  reporter.emit(Notice{"x"});
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "notice"}));
}

TEST(CancelSlot, HooksRunOnceAndOnlyWhileTheirTokenLives) {
  CancelSlot slot;
  int kept = 0, dropped = 0, late = 0;
  // The token must stay in scope, since destroying it withdraws the hook, as the next registration
  // shows.
  auto token = slot.on_cancel([&] { ++kept; });
  { auto gone = slot.on_cancel([&] { ++dropped; }); }
  EXPECT_FALSE(slot.cancelled());
  slot.cancel();
  // A second cancel must not run the hook again; kept stays 1.
  slot.cancel();
  EXPECT_TRUE(slot.cancelled());
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  // Registering after the cancellation runs the hook at once, so a late registrant does not miss
  // it.
  auto after = slot.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);

  asio::io_context io;
  // Waiting on a slot that is already cancelled must complete by itself; nothing else is queued
  // that could wake it.
  auto waited = asio::co_spawn(io, slot.wait(), asio::use_future);
  io.run();
  EXPECT_TRUE(waited.get());
}

TEST(CodeAnswer, TheAnswerReachesTheWaiterOnceAndOnlyWhileAPromptIsOpen) {
  CodeAnswer answer;
  EXPECT_FALSE(answer.answer(true));  // no prompt yet
  answer.open();
  EXPECT_TRUE(answer.waiting());
  asio::io_context io;
  // Nothing runs before io.run(), so the wait is queued ahead of the answer posted below.
  auto waited = asio::co_spawn(io, answer.wait(), asio::use_future);
  asio::post(io, [&] { EXPECT_TRUE(answer.answer(false)); });
  io.run();
  // An optional holding false is a refusal, distinct from an empty optional, which holds no
  // answer.
  EXPECT_EQ(waited.get(), std::optional<bool>(false));
  EXPECT_FALSE(answer.waiting());
  EXPECT_FALSE(answer.answer(true));  // answered already
}

TEST(JobEvents, EachKindHasItsName) {
  // Default-constructed events suffice because the name depends on the kind alone, not on its
  // contents.
  const std::vector<std::pair<JobEvent, std::string>> cases = {
      {Connecting{}, "connecting"},   {RouteReached{}, "route"},      {ConnectionLost{}, "lost"},
      {SecurityCodePrompt{}, "security-code"}, {Progress{}, "progress"}, {FileStarted{}, "file-started"},
      {FileDone{}, "file-done"},      {Notice{}, "notice"},           {Measuring{}, "measuring"},
      {PeerLeft{}, "peer-left"},      {Finished{}, "finished"},
  };
  for (const auto& [event, name] : cases) EXPECT_EQ(event_name(event), name);
  EXPECT_EQ(job_state_name(JobState::WaitingForCode), "waiting-for-code");
  EXPECT_TRUE(job_state_final(JobState::Cancelled));
  EXPECT_FALSE(job_state_final(JobState::Paused));
}

}  // namespace
}  // namespace quarn::jobs
