// The status line on headless frames of the real application over a live session record, the
// transfer's meter and the frame's rate meter: what each state draws, the progress and rate lines,
// the durations, the bottleneck's threshold and verdicts, the link rows, the receivers block and
// the receiving side's connection events as the line shows them.
#include "gui/pages/transfer_status.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/report/progress.hpp"
#include "core/clock.hpp"
#include "gui/format/format.hpp"
#include "gui/transfer/session_updates.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;

// The line alone in a frame, its texts and items afresh.
void draw_line(GuiFrames& f) {
  f.run_frame_with([](GuiApp& app, Frame&) {
    // With the items emptied first, a test can also assert that the line drew nothing at all, as
    // WhatEachStateDraws does at its end.
    app.items.clear();
    draw_status_line(app);
  });
}

bool has_text_starting(const GuiApp& app, const std::string& prefix) {
  for (const std::string& t : app.items.texts())
    if (t.starts_with(prefix)) return true;
  return false;
}

// Gives the first text with the prefix, or an empty string. The tests use it in failure messages,
// to print the line that was drawn next to the one expected.
std::string text_starting(const GuiApp& app, const std::string& prefix) {
  for (const std::string& t : app.items.texts())
    if (t.starts_with(prefix)) return t;
  return {};
}

// Puts a state straight into the session record and the meters, with no transfer running, and
// draws the status line from them. The sending side is the default; tests of the other side change
// transfer_page.
class StatusLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app().security_level = SecurityProfile::Standard;
    app().transfer_page = PAGE_SEND;
  }
  GuiApp& app() { return f.app(); }
  void session(std::uint8_t state, std::string text = {}) {
    // The text is replaced along with the state, so a call without one also clears what an earlier
    // call left.
    app().transfer.with([&](SessionStatus& s) {
      s.state = state;
      s.status_text = std::move(text);
    });
  }
  // The counts as the job sampled them.
  void meter(std::uint64_t total, std::uint64_t done) {
    // These counts belong to the session record and are separate from the ProgressMeter in
    // app().progress, which holds the time and bytes of each stage. A test that wants a bottleneck
    // verdict has to fill in both.
    app().transfer.with([&](SessionStatus& s) {
      s.counts.total_bytes = total;
      s.counts.done_bytes = done;
    });
  }
  GuiFrames f;
};

TEST(StatusDuration, Formats) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Fractions are cut off and not rounded, so 3599.9 stays at 59:59 instead of becoming an hour.
  // Hours appear from 3600 on, with the minutes then padded: 3723 is 1:02:03. Negative values read
  // as zero, and infinity and NaN as a dash. 1e30 is held at 2^64 - 1 seconds, which is
  // 5124095576030431 hours and 15 seconds.
  const std::vector<Case> cases = {
      {3599.9, "59:59"},
      {3600, "1:00:00"},
      {65, "1:05"},
      {0, "0:00"},
      {-5, "0:00"},
      {3723, "1:02:03"},
      {245, "4:05"},
      {std::numeric_limits<double>::infinity(), "\xE2\x80\x94"},
      {std::numeric_limits<double>::quiet_NaN(), "\xE2\x80\x94"},
      {1e30, "5124095576030431:00:15"},  // the largest whole number of seconds
  };
  for (const Case& c : cases) EXPECT_EQ(status_duration(c.seconds), c.text) << c.seconds;
}

TEST_F(StatusLineTest, ProgressAndRateLines) {
  session(SESSION_CONNECTED);
  meter(1000, 479);
  app().transfer.with([](SessionStatus& s) {
    s.counts.done_chunks = 3;
    s.counts.total_chunks = 7;
  });
  // The rate and the start time are set by hand, so the expected ETA and elapsed time follow from
  // known numbers and not from a measured transfer.
  app().rate_meter.rate_ewma = 100;
  app().rate_meter.rate_started_at = app_clock().mono_now() - 65s;
  draw_line(f);
  const KitItem* bar = app().items.find("status.progress_bar");
  ASSERT_TRUE(bar);
  // 479 of 1000 bytes is 47.9 percent, and the label cuts the fraction off.
  EXPECT_EQ(bar->label, "47%");
  EXPECT_FLOAT_EQ(bar->rect.width, PROGRESS_BAR_PT);
  EXPECT_TRUE(app().items.has_text(format_bytes(479) + " / " + format_bytes(1000) + "  (3 / 7 chunks)"));
  // 521 bytes left at 100 B/s; 65 s since the meter started (plus the frame's own 16 ms).
  EXPECT_TRUE(app().items.has_text(format_rate(100) + "   \xC2\xB7   ETA 0:05   \xC2\xB7   elapsed 1:05"))
      << text_starting(app(), format_rate(100));
  // Only 479 bytes have moved, far below the 64 MiB a verdict needs.
  EXPECT_FALSE(has_text_starting(app(), "Likely bottleneck"));

  // Exactly 1 byte per second: no time left, and no verdict however much moved.
  meter(200ull << 20, 100ull << 20);
  // 100 s of reading for 100 MB, with 100 MiB moved, is past the amount a verdict needs. What
  // holds it back here is the rate of 1 byte per second.
  app().progress->read_ns = 100'000'000'000;
  app().progress->read_bytes = 100'000'000;
  app().rate_meter.rate_ewma = 1.0;
  // Without a start time the line still shows an elapsed time, as 0:00.
  app().rate_meter.rate_started_at.reset();
  draw_line(f);
  EXPECT_TRUE(app().items.has_text(format_rate(1.0) + "   \xC2\xB7   ETA \xE2\x80\x94   \xC2\xB7   elapsed 0:00"))
      << text_starting(app(), format_rate(1.0));
  EXPECT_FALSE(has_text_starting(app(), "Likely bottleneck"));
}

TEST_F(StatusLineTest, BottleneckThresholdAndVerdicts) {
  // Bytes already there when the transfer resumed. They must not count as moved: in the first case
  // done_bytes is 4096 + 67,108,863, more than 64 MiB in total, yet there is no verdict, because
  // one byte of newly moved data is lacking.
  constexpr std::uint64_t baseline = 4096;
  constexpr double rate = 1e6;
  struct Counters {
    std::uint64_t read_ns = 0, cpu_ns = 0, send_ns = 0, send_bytes = 0, verify_ns = 0, write_ns = 0, write_bytes = 0,
                  peer_write_bps = 0;
  };
  struct Case {
    const char* name;
    std::uint8_t side;
    Counters counters;
    std::uint64_t moved;
    const char* line;  // null: none
  };
  constexpr std::uint64_t S = 100'000'000'000;  // 100 s of a stage
  constexpr std::uint64_t B = 100'000'000;      // at 1 MB/s
  // A stage is named when its own speed is close to the transfer's rate. 100 MB in 100 s is 1
  // MB/s, exactly the rate, so that stage is the limit. With S / 10 verifying runs at 10 MB/s, ten
  // times the rate, so the receiver is not what holds it up and the verdict goes to the network or
  // the sender. The two cases with equal send counters differ only in peer_write_bps: a peer
  // writing no faster than the rate moves the blame from the network to the receiver's side.
  const std::vector<Case> cases = {
      {"one byte short of 64 MiB", PAGE_SEND, {.read_ns = S}, 67'108'863, nullptr},
      {"source disk", PAGE_SEND, {.read_ns = S}, 67'108'864, "Likely bottleneck: source disk (read)"},
      {"sender CPU", PAGE_SEND, {.cpu_ns = S}, 67'108'864, "Likely bottleneck: sender CPU (hash/compress)"},
      {"network", PAGE_SEND, {.send_ns = S, .send_bytes = B}, 67'108'864, "Likely bottleneck: network"},
      {"the receiver's side", PAGE_SEND, {.send_ns = S, .send_bytes = B, .peer_write_bps = 1'000'000}, 67'108'864,
       "Likely bottleneck: the receiver's side (its disk/CPU)"},
      {"destination disk", PAGE_RECEIVE, {.write_ns = S, .write_bytes = B}, 67'108'864,
       "Likely bottleneck: destination disk (write)"},
      {"receiver CPU", PAGE_RECEIVE, {.verify_ns = S, .write_bytes = B}, 67'108'864,
       "Likely bottleneck: receiver CPU (verify)"},
      {"the network or the sender", PAGE_RECEIVE, {.verify_ns = S / 10, .write_bytes = B}, 67'108'864,
       "Likely bottleneck: the network or the sender's side"},
      {"no stage stands out", PAGE_SEND, {}, 67'108'864, nullptr},
  };
  session(SESSION_CONNECTED);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<ProgressMeter>();
    m->total_bytes = 1ull << 30;
    m->resumed_bytes = baseline;
    m->done_bytes = baseline + c.moved;
    // Set in every case, so it is the time spent reading, not the bytes read, that makes the
    // source disk the verdict.
    m->read_bytes = B;
    m->read_ns = c.counters.read_ns;
    m->cpu_ns = c.counters.cpu_ns;
    m->send_ns = c.counters.send_ns;
    m->send_bytes = c.counters.send_bytes;
    m->verify_ns = c.counters.verify_ns;
    m->write_ns = c.counters.write_ns;
    m->write_bytes = c.counters.write_bytes;
    m->peer_write_bps = c.counters.peer_write_bps;
    app().progress = m;
    // The session's counts are kept equal to the new meter's, as they would be after a sample of
    // it.
    meter(m->total_bytes.load(), m->done_bytes.load());
    // The side decides which stages are considered: reading, hashing and sending for the sender,
    // verifying and writing for the receiver.
    app().transfer_page = c.side;
    app().rate_meter.rate_ewma = rate;
    draw_line(f);
    if (c.line)
      EXPECT_TRUE(app().items.has_text(c.line)) << text_starting(app(), "Likely");
    else
      EXPECT_FALSE(has_text_starting(app(), "Likely bottleneck"));
  }
}

TEST_F(StatusLineTest, WhatEachStateDraws) {
  ReceiverRow receiver;
  receiver.tag = "room#r1";
  // One flag shared by all the cases and never cleared, so where the warning is absent it is the
  // session's state that hides it.
  auto relay = std::make_shared<std::atomic<bool>>(true);
  struct Case {
    const char* name;
    std::uint8_t state;
    std::string status_text;
    std::uint8_t transfer_page, page;
    bool fanout;
    std::vector<ReceiverRow> receivers;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  const std::string waiting = "Waiting for receivers to join with this code\xE2\x80\xA6";
  const std::string warning = "\xE2\x9A\xA0 relay limited (~1 MiB/s)";
  // The links and the relay warning are drawn only while connected. The receivers block also needs
  // fan-out to be on and the transfer not to be a receiving one: with transfer_page set to Send it
  // shows even though the Receive page is viewed, and with Receive set it stays away even on the
  // Send page.
  const std::vector<Case> cases = {
      {"a host waiting for its first receiver: no progress, links and receivers drawn", SESSION_CONNECTED, "", PAGE_SEND,
       PAGE_RECEIVE, true, {receiver}, {warning, "  eth0", "Receivers (1)", "#r1"}, {waiting}},
      {"fan-out with no receivers", SESSION_CONNECTED, "", PAGE_NONE, PAGE_SEND, true, {}, {"Receivers (0)", waiting}, {}},
      {"the receiving side has no receivers block", SESSION_CONNECTED, "", PAGE_RECEIVE, PAGE_SEND, true, {receiver},
       {"  eth0"}, {"Receivers (1)", "#r1"}},
      {"fan-out off has none either", SESSION_CONNECTED, "", PAGE_SEND, PAGE_SEND, false, {receiver}, {"  eth0"},
       {"Receivers (1)"}},
      {"ended: the flag left set shows no warning", SESSION_DONE, "", PAGE_SEND, PAGE_SEND, true, {receiver}, {},
       {warning, "  eth0", "Receivers (1)"}},
      {"failed with its text", SESSION_FAILED, "the peer went away", PAGE_SEND, PAGE_SEND, true, {}, {"the peer went away"},
       {warning, "Receivers (0)"}},
      {"connecting again: its text, no links", SESSION_CONNECTING, "reconnecting\xE2\x80\xA6", PAGE_SEND, PAGE_SEND,
       true, {}, {"reconnecting\xE2\x80\xA6"}, {warning, "  eth0", "Receivers (0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app().transfer.with([&](SessionStatus& s) {
      s.state = c.state;
      s.status_text = c.status_text;
      s.links = {{"eth0", 5e6}};
      s.receivers = c.receivers;
      s.relay_limited = relay;
    });
    app().transfer_page = c.transfer_page;
    app().page = c.page;
    app().settings.allow_fanout = c.fanout;
    // A total of zero is what keeps the progress bar and the byte line out of every case, the
    // connected ones included.
    meter(0, 0);
    draw_line(f);
    EXPECT_EQ(app().items.find("status.progress_bar"), nullptr);
    EXPECT_FALSE(has_text_starting(app(), format_bytes(0) + " / "));
    for (const std::string& t : c.shown) EXPECT_TRUE(app().items.has_text(t)) << t;
    for (const std::string& t : c.absent) EXPECT_FALSE(app().items.has_text(t)) << t;
  }

  // Failed with no text: nothing at all.
  session(SESSION_FAILED);
  // The counts are not zero this time, so it is the failed state, not an empty total, that leaves
  // the line blank.
  meter(100, 50);
  draw_line(f);
  EXPECT_TRUE(app().items.texts().empty());
  EXPECT_TRUE(app().items.items().empty());
}

// The receiving side's connection events, as its driver sends them, reach the line on the Receive
// page and in the Activity view, once each: the first attempts keep the text, a retry shows its
// reason, a later attempt the bare text, and the connection clears it.
TEST_F(StatusLineTest, ConnectionEventsReachTheLine) {
  const std::string bare = "reconnecting\xE2\x80\xA6";
  const std::string with_reason = bare + " (hub gone)";
  ConnectionHook hook;
  // The hook writes to the same session record that the line reads, under the epoch that record
  // has now. That is how an event sent below reaches the next frame.
  hook.status = app().transfer;
  hook.epoch = app().transfer.copy().epoch;
  hook.meter = app().progress;
  // Does nothing, so that the connected events start no address lookup.
  hook.lookup_address = [](std::shared_ptr<ProgressMeter>) {};
  struct Case {
    const char* name;
    ConnectionEvent event;
    std::string shown;  // empty: neither text
  };
  // The cases form one sequence and cannot be reordered: each starts from the text the one before
  // it left. That is why attempt 1 expects nothing near the top but the reason after the
  // connection was lost, since in both places it leaves the text as it was.
  const std::vector<Case> cases = {
      {"the first attempt", ConnectionAttempt{0}, ""},
      {"attempt 1", ConnectionAttempt{1}, ""},
      {"connected", ConnectionConnected{"quic-direct", nullptr, false, 1, false}, ""},
      {"the connection lost", ConnectionRetry{1s, "hub gone"}, with_reason},
      {"attempt 1 keeps the reason", ConnectionAttempt{1}, with_reason},
      {"attempt 2", ConnectionAttempt{2}, bare},
      {"a retry of that", ConnectionRetry{2s, "hub gone"}, with_reason},
      {"attempt 3", ConnectionAttempt{3}, bare},
      {"connected again", ConnectionConnected{"quic-direct", nullptr, false, 1, false}, ""},
  };
  // Whole texts are compared, so the line with its reason is not also counted as the bare one it
  // begins with.
  const auto count = [&](const std::string& text) {
    return std::ranges::count(app().items.texts(), text);
  };
  app().transfer_page = PAGE_RECEIVE;
  app().room_code = "1234-apple-river";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_connection_event(hook, c.event);
    // The event is sent once and then both views are drawn, so each has to take the text from the
    // session record without using it up.
    for (const bool activity : {false, true}) {
      SCOPED_TRACE(activity ? "activity" : "receive page");
      app().page = PAGE_RECEIVE;
      app().show_start = false;
      app().show_activity = activity;
      // A whole frame and not draw_line(), so a second copy of the text anywhere else on the page
      // would be counted as well.
      f.run_frame();
      for (const std::string& t : {bare, with_reason})
        EXPECT_EQ(count(t), t == c.shown ? 1 : 0) << t;
    }
  }
}

TEST_F(StatusLineTest, LinkRowsFromOneBytePerSecond) {
  session(SESSION_CONNECTED);
  // One byte per second is the lowest rate that gets a row: 1.0 is drawn, 0.5 and 0 are not.
  app().transfer.with([](SessionStatus& s) { s.links = {{"slow", 0.5}, {"edge", 1.0}, {"", 5e6}, {"idle", 0}}; });
  draw_line(f);
  EXPECT_FALSE(app().items.has_text("  slow"));
  EXPECT_FALSE(app().items.has_text("  idle"));
  EXPECT_EQ(app().items.find("status.link.0"), nullptr);
  EXPECT_TRUE(app().items.has_text("  edge"));
  EXPECT_TRUE(app().items.has_text(format_rate(1.0)));
  EXPECT_TRUE(app().items.has_text("  "));  // the unnamed link: only the spaces, then its rate
  EXPECT_TRUE(app().items.has_text(format_rate(5e6)));
  // The ids keep the link's place in the session's list. "slow" at 0 is skipped, yet "edge" is
  // still 1 and the unnamed link 2.
  const KitItem* edge = app().items.find("status.link.1");
  const KitItem* unnamed = app().items.find("status.link.2");
  ASSERT_TRUE(edge && unnamed);
  EXPECT_GT(unnamed->rect.y, edge->rect.y);  // in list order, one row each
}

// A link's name can come from the peer: an override shows as its escape, a plain name as it is.
TEST_F(StatusLineTest, LinkNamesShowOverridesAsTheirEscapes) {
  session(SESSION_CONNECTED);
  app().transfer.with([](SessionStatus& s) { s.links = {{"bob\u202egnp.exe", 5e6}, {"eth0", 5e6}}; });
  draw_line(f);
  EXPECT_TRUE(app().items.has_text("  bob\\u{202e}gnp.exe"));
  EXPECT_FALSE(app().items.has_text("  bob\u202egnp.exe"));
  EXPECT_TRUE(app().items.has_text("  eth0"));
}

TEST_F(StatusLineTest, ReceiverRows) {
  session(SESSION_CONNECTED);
  app().settings.allow_fanout = true;
  ReceiverRow a;
  a.tag = "code#sub#4f2a";
  a.sas = "12345678";
  a.relayed = true;
  ReceiverRow b;
  b.tag = "plain-label";
  b.sas = "87654321";
  b.total_bytes = 1000;
  b.done_bytes = 250;
  b.bytes_per_sec = 2e6;
  // A receiver names itself: a direction override in its label shows as its escape.
  ReceiverRow c;
  c.tag = "code#bob\u202egnp.exe";
  c.sas = "11223344";
  app().transfer.with([&](SessionStatus& s) { s.receivers = {a, b, c}; });
  draw_line(f);
  // A reference into the items of this one drawing; another draw_line() would change the list
  // under the iterators taken below.
  const std::vector<std::string>& t = app().items.texts();
  // The idle receiver: its identity after the last "#", the code, relayed, idle.
  const std::vector<std::string> first = {"#4f2a", "SAS:", "12345678", "(via relay)", "idle"};
  const auto at = std::find(t.begin(), t.end(), "#4f2a");
  ASSERT_NE(at, t.end());
  // The texts are compared from the label onwards, one after the other, so this checks their order
  // and that nothing is drawn between them, not just that each is present.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), at));
  // The moving one: the whole label, no relay note, its rate after the bar.
  const std::vector<std::string> second = {"#plain-label", "SAS:", "87654321", format_rate(2e6)};
  const auto bt = std::find(t.begin(), t.end(), "#plain-label");
  ASSERT_NE(bt, t.end());
  // The rate directly after the code shows that a receiver that is not relayed has no note in
  // between.
  EXPECT_TRUE(std::equal(second.begin(), second.end(), bt));
  EXPECT_NE(std::find(t.begin(), t.end(), "#bob\\u{202e}gnp.exe"), t.end());
  // The first and the third receiver have no rate and so read as idle; only the first one is
  // relayed.
  EXPECT_EQ(std::count(t.begin(), t.end(), "idle"), 2);
  EXPECT_EQ(std::count(t.begin(), t.end(), "(via relay)"), 1);
}

}  // namespace
}  // namespace quarn::gui
