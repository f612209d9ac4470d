// The frame's upkeep near its end: the rate meter over a session's byte counter, the interface list
// every 2 s and the account picture on a changed address.
#include "gui/app/rate_meter.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/report/progress.hpp"
#include "core/clock.hpp"
#include "gui/format/format.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;

// One frame of the meter: the session's state and counters at an offset from the start.
struct Sample {
  // Offset from the case's start instant. Steps are fed in rising order, and gaps of 30 s cost no
  // waiting because the time is passed in.
  std::chrono::milliseconds at;
  std::uint8_t state;
  // In the table a total of 0 keeps the meter from starting, and a total that falls to 0 clears
  // one that runs.
  std::uint64_t total;
  std::uint64_t done;
};

// What the meter must hold after a case's last frame; the frames before it are not checked one by
// one. final_secs stays empty and average stays 0 until a started session has ended.
struct MeterAfter {
  double ewma;
  bool started;
  std::optional<double> final_secs;
  double average;
  std::size_t samples;
};

// The speed is the bytes between the oldest kept sample and the newest, divided by the time
// between them. The first speed is taken as it is; later ones weigh 0.2 against 0.8 of the old
// figure. The average is separate: it runs from the starting count to the first ended frame, so
// 100 to 900 bytes in 0.8 s gives 1000 although no smoothed speed exists yet.
TEST(RateMeterSteps, SmoothsStartsResetsAndFreezes) {
  struct Case {
    const char* name;
    std::vector<Sample> frames;
    MeterAfter after;
  };
  constexpr std::uint8_t C = SESSION_CONNECTED, DONE = SESSION_DONE, FAIL = SESSION_FAILED;
  const std::vector<Case> cases = {
      {"under 1 s of samples", {{0ms, C, 9000, 0}, {500ms, C, 9000, 500}, {999ms, C, 9000, 999}}, {0, true, {}, 0, 3}},
      {"1 s of samples gives the speed itself",
       {{0ms, C, 9000, 0}, {500ms, C, 9000, 1000}, {1000ms, C, 9000, 2000}},
       {2000, true, {}, 0, 3}},
      // 0.8 × 2000 + 0.2 × (6000 / 2 s).
      {"later speeds are smoothed",
       {{0ms, C, 9000, 0}, {1000ms, C, 9000, 2000}, {2000ms, C, 9000, 6000}},
       {2200, true, {}, 0, 3}},
      {"a counter that went back counts as 0",
       {{0ms, C, 9000, 5000}, {1000ms, C, 9000, 1000}},
       {0, true, {}, 0, 2}},
      {"a transfer ending in its first second",
       {{0ms, C, 9000, 100}, {500ms, C, 9000, 600}, {800ms, DONE, 9000, 900}},
       {0, true, 0.8, 1000, 2}},
      {"the first ended frame freezes the figures",
       {{0ms, C, 9000, 0}, {2000ms, FAIL, 9000, 4000}, {6000ms, FAIL, 9000, 9000}},
       {0, true, 2.0, 2000, 1}},
      {"a total staying 0 never starts it", {{0ms, C, 0, 0}, {5000ms, C, 0, 0}, {6000ms, DONE, 0, 0}}, {0, false, {}, 0, 0}},
      {"a total falling to 0 starts it over",
       {{0ms, C, 9000, 0}, {1000ms, C, 9000, 3000}, {2000ms, C, 0, 0}},
       {0, false, {}, 0, 0}},
      {"connecting and idle change nothing",
       {{0ms, SESSION_CONNECTING, 9000, 10}, {5000ms, SESSION_IDLE, 9000, 20}},
       {0, false, {}, 0, 0}},
      // t=0 and t=1 s are both past the window at 30 s; two samples always stay.
      {"old samples dropped, two kept",
       {{0ms, C, 9000, 0}, {1000ms, C, 9000, 1000}, {30000ms, C, 9000, 30000}},
       {0.8 * 1000 + 0.2 * (29000.0 / 29), true, {}, 0, 2}},
      // At 7 s the window still holds the moving seconds; at 12 s it holds none.
      {"a stop reaches 0 once nothing moved for the window",
       {{0ms, C, 9000, 0}, {1000ms, C, 9000, 1000}, {2000ms, C, 9000, 2000}, {7000ms, C, 9000, 2000},
        {12001ms, C, 9000, 2000}},
       {0, true, {}, 0, 2}},
  };
  // The instant itself does not matter, since the steps depend on differences from it.
  const Instant t0 = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateMeter m;
    for (const Sample& s : c.frames) step_rate_meter(m, s.state, s.total, s.done, t0 + s.at);
    EXPECT_DOUBLE_EQ(m.rate_ewma, c.after.ewma);
    EXPECT_EQ(m.rate_started_at.has_value(), c.after.started);
    // Stops the case on a mismatch, because the comparison below reads both values; when both are
    // empty there is nothing more to compare.
    ASSERT_EQ(m.rate_final_secs.has_value(), c.after.final_secs.has_value());
    if (c.after.final_secs) {
      EXPECT_DOUBLE_EQ(*m.rate_final_secs, *c.after.final_secs);
    }
    EXPECT_DOUBLE_EQ(m.rate_average, c.after.average);
    // An ended frame adds no sample: the failed case still holds the single one from 0 ms after
    // two more frames.
    EXPECT_EQ(m.rate_samples.size(), c.after.samples);
  }
}

// The table pins how many samples survive; this pins which. At 30 s both earlier samples are out
// of the window, but dropping stops at two, so 0 ms goes and 1000 ms stays as the base for the
// next speed.
TEST(RateMeterSteps, OldestKeptSampleIsTheNewerOfTheOldOnes) {
  const Instant t0 = std::chrono::steady_clock::now();
  RateMeter m;
  // The counter stands still at 1, so time alone decides what is dropped.
  for (auto at : {0ms, 1000ms, 30000ms}) step_rate_meter(m, SESSION_CONNECTED, 9000, 1, t0 + at);
  ASSERT_EQ(m.rate_samples.size(), 2u);
  EXPECT_EQ(m.rate_samples.front().first, t0 + 1000ms);
}

// The frame's step reads the session's state and the counts its job sampled at the app clock.
TEST(RateMeterFrames, FollowTheSessionsMeter) {
  GuiFrames f;
  GuiApp& app = f.app();
  app.transfer.with([](SessionStatus& s) {
    s.state = SESSION_CONNECTED;
    s.counts.total_bytes = 10'000'000;
  });
  // The counter is written before the frame runs, so that frame already samples it; dt moves the
  // app clock.
  const auto frame = [&](std::chrono::milliseconds dt, std::uint64_t done) {
    app.transfer.with([&](SessionStatus& s) { s.counts.done_bytes = done; });
    f.run_frame(dt);
  };
  // The first connected frame with a total starts the meter at that frame's time, so these 16 ms
  // are not part of the duration checked at the end.
  frame(16ms, 0);
  ASSERT_TRUE(app.rate_meter.rate_started_at);
  EXPECT_EQ(*app.rate_meter.rate_started_at, app_clock().mono_now());
  // Half a second of samples is too short for a speed, so the figure is still 0.
  frame(500ms, 500'000);
  EXPECT_EQ(app.rate_meter.rate_ewma, 0);
  // Exactly 1 s after the first sample: 1,000,000 bytes / 1.0 s, taken unsmoothed as the first
  // speed.
  frame(500ms, 1'000'000);
  EXPECT_DOUBLE_EQ(app.rate_meter.rate_ewma, 1'000'000);
  app.transfer.with([](SessionStatus& s) { s.state = SESSION_DONE; });
  // The ended frame still counts its bytes and time: 2,000,000 bytes over 0.5 + 0.5 + 1.0 s is the
  // average of 1,000,000.
  frame(1000ms, 2'000'000);
  ASSERT_TRUE(app.rate_meter.rate_final_secs);
  EXPECT_DOUBLE_EQ(*app.rate_meter.rate_final_secs, 2.0);
  EXPECT_DOUBLE_EQ(app.rate_meter.rate_average, 1'000'000);
}

// A fan-out host leaves its own record unfed: what it delivers to all of its receivers is its rate,
// on the meter and in the status bar's up rate, and its average once the hosting stops.
TEST(RateMeterFrames, AFanOutHostCountsWhatItDeliversToAll) {
  GuiFrames f;
  GuiApp& app = f.app();
  app.security_level = SecurityProfile::Standard;
  app.show_start = false;
  app.transfer_page = PAGE_SEND;
  // Sets only the state and the delivered bytes; the session's own total and done counts stay 0,
  // which for an ordinary transfer would keep the meter off.
  const auto frame = [&](std::chrono::milliseconds dt, std::uint64_t delivered, std::uint8_t state = SESSION_CONNECTED) {
    app.transfer.with([&](SessionStatus& s) {
      s.state = state;
      s.fanout_bytes = delivered;
    });
    f.run_frame(dt);
  };
  // Gives an empty label when the status bar did not list the item in the last frame, instead of
  // reading through a null pointer.
  const auto up_label = [&] {
    const KitItem* item = app.items.find("statusbar.up_rate");
    return item ? item->label : "";
  };
  frame(16ms, 0);  // waiting for receivers
  EXPECT_FALSE(app.rate_meter.rate_started_at);
  EXPECT_EQ(up_label(), format_rate(0));
  // The first delivered bytes start the meter, and the 800,000 already there become its base
  // rather than part of the speed.
  frame(400ms, 800'000);
  ASSERT_TRUE(app.rate_meter.rate_started_at);
  frame(400ms, 1'600'000);
  // 1.0 s after that base: (2,800,000 − 800,000) / 1.0 s = 2,000,000. The frame before it, at 0.4
  // s, was too early for a speed.
  frame(600ms, 2'800'000);
  EXPECT_EQ(app.transfer.copy().counts.total_bytes, 0u);
  EXPECT_DOUBLE_EQ(app.rate_meter.rate_ewma, 2'000'000);
  EXPECT_DOUBLE_EQ(app.status.up_rate, 2'000'000);
  EXPECT_EQ(app.status.down_rate, 0);
  EXPECT_EQ(up_label(), format_rate(2'000'000));
  // Nothing more is delivered in the last second, yet it counts: 2,000,000 bytes over 2.0 s halves
  // the average to 1,000,000.
  frame(1000ms, 2'800'000, SESSION_DONE);
  ASSERT_TRUE(app.rate_meter.rate_final_secs);
  EXPECT_DOUBLE_EQ(*app.rate_meter.rate_final_secs, 2.0);
  EXPECT_DOUBLE_EQ(app.rate_meter.rate_average, 1'000'000);
}

TEST(InterfaceList, RefreshedEveryTwoSeconds) {
  GuiFrames f;
  GuiApp& app = f.app();
  int reads = 0;
  NetInterface eth;
  eth.name = "eth-test";
  // Replaces the machine's interfaces with one fixed entry and counts how often the list is read.
  app.interface_source = [&] {
    ++reads;
    return std::vector<NetInterface>{eth};
  };
  const auto refresh = [](GuiApp& a, Frame& fr) { refresh_interfaces(a, fr); };
  // Marks the list as just read without moving the clock, so the 2 s run from a known instant.
  f.run_frame_with([](GuiApp& a, Frame&) { a.interfaces_refreshed_at = app_clock().mono_now(); }, 0ms);
  f.run_frame_with(refresh, 1900ms);
  EXPECT_EQ(reads, 0);
  EXPECT_NE(app.interfaces, std::vector<NetInterface>{eth});
  f.run_frame_with(refresh, 100ms);  // 2.0 s
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(app.interfaces, std::vector<NetInterface>{eth});
  // The interval runs from the last read: 1999 ms later is still too early, and 1 ms more reaches
  // the limit, which is inclusive.
  f.run_frame_with(refresh, 1999ms);
  EXPECT_EQ(reads, 1);
  f.run_frame_with(refresh, 1ms);
  EXPECT_EQ(reads, 2);
}

// avatar_url remembers the address last handled, and reload_avatar acts when the account's address
// differs from it. A change drops the held texture at once, so the old picture is not shown for
// the new address, and a non-empty address also starts a download.
TEST(Avatar, FollowsThePictureAddress) {
  GuiFrames f;
  GuiApp& app = f.app();
  std::vector<std::string> started;
  // Stands in for the download: it notes the address and fetches nothing.
  const auto recorder = [&](std::string url) { started.push_back(std::move(url)); };
  const auto picture = [&](const char* url) { app.sign_in.with([&](SignInState& s) { s.picture_url = url; }); };
  const auto texture_held = [&] { return app.avatar_texture.copy().has_value(); };
  // A single pixel put in place by hand, as a finished download would leave one.
  const auto hold_texture = [&] { app.avatar_texture.set(AvatarImage{1, 1, {0, 0, 0, 255}}); };

  picture("https://pictures.example/a.png");
  hold_texture();
  reload_avatar(app, recorder);
  EXPECT_EQ(started, std::vector<std::string>{"https://pictures.example/a.png"});
  EXPECT_FALSE(texture_held());
  EXPECT_EQ(app.avatar_url.copy(), std::optional<std::string>("https://pictures.example/a.png"));

  // Same address again: no second download, and the picture that arrived must survive the call.
  hold_texture();  // the download's picture
  reload_avatar(app, recorder);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_TRUE(texture_held());

  picture("https://pictures.example/b.png");
  reload_avatar(app, recorder);
  EXPECT_EQ(started, (std::vector<std::string>{"https://pictures.example/a.png", "https://pictures.example/b.png"}));
  EXPECT_FALSE(texture_held());

  hold_texture();
  // An empty address drops the texture and forgets the remembered address without starting a
  // download; a repeated call changes nothing more.
  picture("");  // signed out
  reload_avatar(app, recorder);
  EXPECT_EQ(started.size(), 2u);
  EXPECT_FALSE(texture_held());
  EXPECT_EQ(app.avatar_url.copy(), std::nullopt);
  reload_avatar(app, recorder);
  EXPECT_EQ(started.size(), 2u);
}

}  // namespace
}  // namespace quarn::gui
