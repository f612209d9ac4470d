/*
 * Runs the usage reporter against a test hub inside the process and checks the frames it sends.
 * The fixture's start spawns a reporter, accepts its connection and consumes the join, after which
 * a test reads reports and ends the reporter by firing or dropping the done signal. Tests that
 * expect no reporter, or an unreachable hub, call spawn_usage_report directly. The sharing
 * switches are global to the process, so the fixture turns them back on after each test.
 */
#include "agent/report/usage.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "signal/message.hpp"
#include "signal/tests/test_hub.hpp"
#include "tests/support/ports.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// One frame from the hub's side; stats is set only when the frame is a Stats message whose payload
// could be read.
struct UsageFrame {
  Envelope envelope;
  std::optional<Stats> stats;
};

UsageFrame read_envelope(testing::HubConnection& conn) {
  const auto text = conn.read_text();
  auto envelope = decode_envelope(text);
  EXPECT_TRUE(envelope) << "not an envelope: " << text;
  // The failure is already recorded, so an empty frame is returned instead of dereferencing a
  // missing envelope.
  if (!envelope) return {};
  UsageFrame seen{*envelope, std::nullopt};
  if (envelope->type == MsgKind::Stats && envelope->payload) {
    auto stats = read_stats(*envelope->payload);
    EXPECT_TRUE(stats) << text;
    if (stats) seen.stats = *stats;
  }
  return seen;
}

// Everything the reporter sends after its join, up to and including bye.
std::vector<UsageFrame> read_until_bye(testing::HubConnection& conn) {
  std::vector<UsageFrame> out;
  // The bound stops the loop if reports keep coming and bye never does.
  for (int i = 0; i < 10000; ++i) {
    auto seen = read_envelope(conn);
    if (seen.envelope.type == MsgKind::Join) ADD_FAILURE() << "second join";
    // Stored before the bye check, so bye is the last element of the result.
    out.push_back(seen);
    if (seen.envelope.type == MsgKind::Bye) break;
    if (!seen.stats) {
      ADD_FAILURE() << "unexpected message " << msg_kind_name(seen.envelope.type);
      break;
    }
  }
  return out;
}

class UsageTest : public ::testing::Test {
 protected:
  // A test that switches sharing off would otherwise change the ones that run after it.
  void TearDown() override {
    set_usage_sharing(true);
    set_diagnostics_sharing(true);
  }
  // Starts a reporter on the hub, accepts its connection and reads its join.
  void start(Role role, std::string label, std::vector<RungOutcome> rungs, UsageReportOptions options = {}) {
    handle = spawn_usage_report(rt.executor(), hub.url(), role, std::move(label), meter, std::move(rungs),
                                std::move(options));
    // A failed ASSERT only leaves this helper, not the test, so callers wrap start in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(handle);
    conn = hub.accept();
    ASSERT_TRUE(conn);
    join = read_envelope(*conn);
    EXPECT_EQ(join.envelope.type, MsgKind::Join);
  }

  // Members are destroyed in reverse order, so the handle goes, and fires its signal, while the
  // runtime and the hub still exist.
  Runtime rt{2};
  testing::TestHub hub;
  std::shared_ptr<ProgressMeter> meter = std::make_shared<ProgressMeter>();
  std::optional<UsageReportHandle> handle;
  std::unique_ptr<testing::HubConnection> conn;
  UsageFrame join;
};

// Twelve attempts exceed the eight that a report carries, and the first error text is longer than
// its 24-byte limit.
std::vector<RungOutcome> twelve_rungs() {
  std::vector<RungOutcome> rungs;
  for (int i = 0; i < 12; ++i) rungs.push_back({"ice", 10u + i, ""});
  // 23 ASCII bytes, then a two-byte character across the 24-byte cut, then more: 40 bytes in all.
  rungs[0].err = std::string(23, 'e') + "\xC3\xA9" + std::string(15, 'x');
  return rungs;
}

TEST_F(UsageTest, JoinsALiveRoomReportsAtOnceAndEndsWithBye) {
  UsageReportOptions options;
  options.period = 1h;  // only the first tick, due at once
  // A fixed number makes the room code predictable.
  options.random = [] { return std::uint64_t{0xab}; };
  ASSERT_NO_FATAL_FAILURE(start(Role::Sender, "quic-turn", twelve_rungs(), options));
  EXPECT_EQ(join.envelope.code, "live-00000000000000ab");
  EXPECT_EQ(join.envelope.role, Role::Sender);

  auto first = read_envelope(*conn);
  ASSERT_TRUE(first.stats);
  EXPECT_EQ(first.stats->transport, "quic-turn");
  ASSERT_EQ(first.stats->rungs.size(), 8u);
  // A cut at byte 24 would split the two-byte character, so the text ends one byte earlier, at 23.
  EXPECT_EQ(first.stats->rungs[0].err, std::string(23, 'e'));
  // Times run from 10, so index 7 holding 17 shows that the first eight attempts are kept in
  // order.
  EXPECT_EQ(first.stats->rungs[7].ms, 17u);
  auto second = read_envelope(*conn);  // the first tick
  ASSERT_TRUE(second.stats);
  // The route attempts went out with the first report and are not repeated.
  EXPECT_TRUE(second.stats->rungs.empty());

  handle->done.fire();
  auto rest = read_until_bye(*conn);
  ASSERT_EQ(rest.size(), 2u);  // the final report, then bye
  EXPECT_TRUE(rest[0].stats);
  EXPECT_EQ(rest[1].envelope.code, "live-00000000000000ab");
  EXPECT_EQ(rest[1].envelope.role, Role::Sender);
  json::Object bye_payload;
  bye_payload.set("message", json::Value(""));
  EXPECT_EQ(rest[1].envelope.payload, json::Value(bye_payload));
  // The bounded wait makes a reporter that hangs a test failure instead of a test that never ends.
  ASSERT_EQ(handle->task.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(handle->task.get());
}

TEST_F(UsageTest, SwitchedOffSharingStartsNothing) {
  set_usage_sharing(false);
  EXPECT_FALSE(spawn_usage_report(rt.executor(), hub.url(), Role::Receiver, "ws-relay", meter, twelve_rungs()));
}

TEST_F(UsageTest, NoHubStartsNothing) {
  EXPECT_FALSE(spawn_usage_report(rt.executor(), "", Role::Sender, "quic-direct", meter, twelve_rungs()));
}

TEST_F(UsageTest, WithoutDiagnosticsNoReportCarriesRungs) {
  set_diagnostics_sharing(false);
  ASSERT_NO_FATAL_FAILURE(start(Role::Receiver, "ws-relay", twelve_rungs()));
  // Fired at once, so the number of reports before bye may vary; the loop checks whichever arrive.
  handle->done.fire();
  for (const auto& seen : read_until_bye(*conn)) {
    if (seen.stats) {
      EXPECT_TRUE(seen.stats->rungs.empty());
    }
  }
}

TEST_F(UsageTest, BytesAddUpToWhatMovedAndAResetReportsNothingUntilTheOldMaximumIsPassed) {
  // Set before the spawn, so it becomes the baseline and is never reported.
  meter->session_bytes = 5000;  // moved before the reporter existed
  UsageReportOptions options;
  options.period = 10ms;
  ASSERT_NO_FATAL_FAILURE(start(Role::Sender, "quic-direct", {}, options));

  std::uint64_t sum = 0;
  std::vector<std::uint64_t> nonzero;
  // Adds up the reported bytes and keeps the nonzero ones apart, because most of the 10 ms ticks
  // report 0.
  auto note = [&](const UsageFrame& seen) {
    ASSERT_TRUE(seen.stats);
    sum += seen.stats->bytes;
    if (seen.stats->bytes != 0) nonzero.push_back(seen.stats->bytes);
  };
  meter->session_bytes = 6000;
  while (sum < 1000) note(read_envelope(*conn));
  // A counter reset, then growth that stays below the old maximum, then past it.
  meter->session_bytes = 100;
  note(read_envelope(*conn));
  // Still below the old maximum of 6000, so no bytes are reported although the counter grew from
  // 100.
  meter->session_bytes = 5900;
  note(read_envelope(*conn));
  meter->session_bytes = 6500;
  // The final report goes out after the signal, so the step to 6500 is counted even if no tick
  // comes in between.
  handle->done.fire();
  for (const auto& seen : read_until_bye(*conn))
    if (seen.envelope.type != MsgKind::Bye) note(seen);

  // From the baseline of 5000 to the highest count of 6500 is 1500, reported as 1000 up to 6000
  // and then 500.
  EXPECT_EQ(sum, 1500u);
  EXPECT_EQ(nonzero, (std::vector<std::uint64_t>{1000, 500}));
}

TEST_F(UsageTest, DroppingTheDoneSignalEndsTheReporterLikeFiringIt) {
  // While this flag is set, reports say "speedtest" in place of the route label given to start.
  meter->speedtest_running = true;
  UsageReportOptions options;
  options.period = 1h;
  ASSERT_NO_FATAL_FAILURE(start(Role::Receiver, "quic-direct", {}, options));
  // The report sent right after the join and the first tick, which is due at once; the next tick
  // is an hour away.
  for (int i = 0; i < 2; ++i) {
    auto seen = read_envelope(*conn);
    ASSERT_TRUE(seen.stats);
    EXPECT_EQ(seen.stats->transport, "speedtest");
  }
  // Copied first, because resetting the handle destroys its own future.
  auto task = handle->task;
  handle.reset();  // drops the sending half without firing it
  auto rest = read_until_bye(*conn);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].stats->transport, "speedtest");
  EXPECT_EQ(rest[1].envelope.type, MsgKind::Bye);
  ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(task.get());
}

TEST_F(UsageTest, UnreachableHubEndsTheReporterQuietly) {
  // The port was free when asked for, so nothing is expected to listen there and the join fails.
  const auto url = "ws://127.0.0.1:" + std::to_string(testing::free_tcp_port()) + "/ws";
  meter->session_bytes = 77;
  handle = spawn_usage_report(rt.executor(), url, Role::Sender, "quic-direct", meter, twelve_rungs());
  ASSERT_TRUE(handle);
  ASSERT_EQ(handle->task.wait_for(20s), std::future_status::ready);
  // A failed join still counts as a normal end, not as an error.
  EXPECT_TRUE(handle->task.get());
  handle->done.fire();  // after the end: nothing to wake, nothing breaks
  // The reporter only reads this counter.
  EXPECT_EQ(meter->session_bytes.load(), 77u);
}

}  // namespace
}  // namespace quarn
