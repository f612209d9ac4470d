// The frame prologue's window fit, benchmark hand-over and toast, in headless frames on a fake
// clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "gui/app/frame_start.hpp"
#include "gui/settings/settings_bridge.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "transport/cipher.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;

// Builds the frame input that the fit tests pass on. The rectangles are a position followed by a
// size, and their difference is the window's decoration: inner {0, 30} with height 940 inside
// outer height 970 leaves a 30-unit title bar.
Frame window(std::optional<ScreenSize> monitor, ScreenRect inner, ScreenRect outer, float scale = 1) {
  Frame f;
  f.monitor_size = monitor;
  f.inner = inner;
  f.outer = outer;
  f.content_scale = scale;
  return f;
}

// The fit leaves 8 units of the monitor's width and 44 of its height free, besides the decoration.
// A 1280 by 800 monitor with a 30-unit title bar gives 1280 - 8 = 1272 and 800 - 30 - 44 = 726.
// Positions follow the same margins: 1920 - 800 - 8 = 1112 and 1080 - 630 - 44 = 406. At scale 2
// the monitor is halved first, so 2560 by 1600 gives the same 1272 by 726.
TEST(FrameStart, WindowFit) {
  // A window size that is not a number must still count as decided and must ask for neither a size
  // nor a position.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    Frame frame;
    bool decided;
    std::optional<ScreenSize> size;
    std::optional<ScreenPoint> pos;
  };
  const Case cases[] = {
      {"a 150-pixel monitor", window(ScreenSize{1920, 150}, {{0, 0}, {800, 100}}, {{0, 0}, {800, 130}}), false, {}, {}},
      {"no monitor yet", window(std::nullopt, {{0, 0}, {800, 600}}, {{0, 0}, {800, 630}}), false, {}, {}},
      {"already fits", window(ScreenSize{1920, 1080}, {{100, 130}, {900, 600}}, {{100, 100}, {900, 630}}), true, {}, {}},
      {"too tall and wide", window(ScreenSize{1280, 800}, {{0, 30}, {1280, 940}}, {{0, 0}, {1280, 970}}), true,
       ScreenSize{1272, 726}, {}},
      {"corner off the monitor", window(ScreenSize{1920, 1080}, {{1800, 930}, {800, 600}}, {{1800, 900}, {800, 630}}),
       true, {}, ScreenPoint{1112, 406}},
      {"corner above and left", window(ScreenSize{1920, 1080}, {{-50, -20}, {800, 600}}, {{-50, -50}, {800, 630}}), true,
       {}, ScreenPoint{0, 0}},
      {"at scale 2", window(ScreenSize{2560, 1600}, {{0, 30}, {1280, 940}}, {{0, 0}, {1280, 970}}, 2), true,
       ScreenSize{1272, 726}, {}},
      {"an unknown inner size", window(ScreenSize{1280, 800}, {{0, 0}, {nan, nan}}, {{0, 0}, {nan, nan}}), true, {}, {}},
  };
  for (const Case& c : cases) {
    const WindowFit fit = window_fit(c.frame);
    // Undecided differs from decided with nothing to change: the first lets a later frame try
    // again, the second ends the fitting.
    EXPECT_EQ(fit.decided, c.decided) << c.what;
    EXPECT_EQ(fit.inner_size, c.size) << c.what;
    EXPECT_EQ(fit.outer_position, c.pos) << c.what;
  }
}

TEST(FrameStart, TheWindowIsFittedOnceAtTheFirstCompleteFrame) {
  GuiFrames frames;
  GuiApp& app = frames.app();
  // The window is the same in both frames and the monitor alone differs, so the waiting below
  // comes from the 150-pixel monitor.
  const Frame small_monitor = window(ScreenSize{1920, 150}, {{0, 30}, {1280, 940}}, {{0, 0}, {1280, 970}});
  const Frame too_big = window(ScreenSize{1280, 800}, {{0, 30}, {1280, 940}}, {{0, 0}, {1280, 970}});
  for (int i = 0; i < 3; ++i) {
    // A fresh copy per round keeps a request written into one frame from showing up in the next.
    Frame f = small_monitor;
    fit_window(app, f);
    EXPECT_FALSE(f.set_inner_size);
    EXPECT_FALSE(app.window_fitted);
  }
  Frame first = too_big;
  fit_window(app, first);
  EXPECT_TRUE(app.window_fitted);
  EXPECT_EQ(first.set_inner_size, (ScreenSize{1272, 726}));
  // The same oversized window comes back, so a missing request here can come only from
  // window_fitted.
  Frame later = too_big;
  fit_window(app, later);
  EXPECT_FALSE(later.set_inner_size);
  EXPECT_FALSE(later.set_outer_position);
}

TEST(FrameStart, ToastFades) {
  struct Case {
    std::chrono::milliseconds elapsed;
    std::optional<float> alpha;
  };
  // Full strength lasts through 1400 ms, then alpha falls in a straight line to zero at 1800 ms:
  // at 1500 ms it is (1800 - 1500) / 400 = 0.75. The end itself still has a value, and one
  // millisecond later there is none.
  const Case cases[] = {{0ms, 1.0f}, {1400ms, 1.0f}, {1500ms, 0.75f}, {1700ms, 0.25f}, {1800ms, 0.0f}, {1801ms, std::nullopt}};
  for (const Case& c : cases) {
    const auto a = toast_alpha(c.elapsed);
    ASSERT_EQ(a.has_value(), c.alpha.has_value()) << c.elapsed.count();
    if (a) {
      EXPECT_NEAR(*a, *c.alpha, 1e-4) << c.elapsed.count();
    }
  }

  GuiFrames frames;
  GuiApp& app = frames.app();
  testing::RepaintRecorder repaint(app.repaint);
  app.toast = std::pair(std::string("Tag copied to clipboard"), frames.clock().mono_now());
  frames.run_frame_with(draw_toast, 1500ms);
  ASSERT_TRUE(app.toast);
  // During the fade the toast has to ask for its own next frame, 50 ms on, since nothing else
  // would redraw the window.
  EXPECT_EQ(repaint.deadline_from(frames.clock().mono_now()), 50ms);
  // 1500 + 301 = 1801 ms, the first age without an alpha, so drawing also removes the toast.
  frames.run_frame_with(draw_toast, 301ms);
  EXPECT_FALSE(app.toast);
}

// The next transfer's cipher policy carries the report's rates.
TEST(FrameStart, ABenchmarkReportPublishesItsCipherRates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double aes;
    std::optional<double> chacha;
    double want_aes, want_chacha;
  };
  // The two rates are published as a pair or not at all: one that is absent, zero or not a number
  // turns both into 0.
  const Case cases[] = {
      {4e9, 2e9, 4e9, 2e9},
      {7e9, std::nullopt, 0, 0},  // a report from before the ChaCha20 stage gives no rates
      {4e9, 0.0, 0, 0},
      {nan, 2e9, 0, 0},
      {0, 2e9, 0, 0},
  };
  GuiFrames frames;
  GuiApp& app = frames.app();
  // The cases share one app, so the rates of the first would show in the second if a report did
  // not replace the one before it.
  for (const Case& c : cases) {
    app.bench_error = "old";
    app.bench_result.set(BenchReport{.crypto_bps = c.aes, .crypto_chacha_bps = c.chacha});
    frames.run_frame_with(take_bench_result);
    // Taking the result empties the slot, so one report is handled once.
    EXPECT_FALSE(app.bench_result.copy());
    EXPECT_FALSE(app.bench_error);
    ASSERT_TRUE(app.last_bench);
    const CipherPolicy policy = window_cipher_policy(app);
    EXPECT_EQ(policy.aes_gcm_bps, c.want_aes) << c.aes;
    EXPECT_EQ(policy.chacha_bps, c.want_chacha) << c.aes;
  }
}

TEST(FrameStart, ABenchmarkFailureEndsTheRunWithItsTextAndKeepsTheReport) {
  GuiFrames frames;
  GuiApp& app = frames.app();
  // The odd hash rate of 7 marks this report, so the check below can tell it was kept and not
  // rebuilt.
  app.last_bench = BenchReport{.mib = 1024, .hash_bps = 7};
  app.bench_running = true;
  app.bench_result.set(Result<BenchReport>(fail(ErrorKind::Io, "create /x: Read-only file system")));
  frames.run_frame_with(take_bench_result);
  EXPECT_FALSE(app.bench_running);
  EXPECT_EQ(app.bench_error, "create /x: Read-only file system");
  ASSERT_TRUE(app.last_bench);
  EXPECT_EQ(app.last_bench->hash_bps, 7);
  // Nothing new: nothing changes.
  app.bench_running = true;
  // The slot was emptied by the frame before, so a run started since then must not be ended by the
  // old failure.
  frames.run_frame_with(take_bench_result);
  EXPECT_TRUE(app.bench_running);
}

}  // namespace
}  // namespace quarn::gui
