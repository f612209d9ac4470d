// The speed-test and account windows on headless frames of the real application with its fake
// clock: the never-started notice after 6 s and never once the run was seen, the final rate taken
// at the first frame after the end, Escape during a run asking it to stop once, the peer gauge's
// status line, the endpoint grid beside it and the one close button, and the account window's
// per-transfer limit.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <chrono>

#include "core/clock.hpp"
#include "gui/app/info_windows.hpp"
#include "gui/pages/speedtest/peer_speedtest.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;

// Opens the speed-test window in the state a started run leaves it in, with no data seen yet.
// Tests then change the progress fields and either ask for the window's values at a chosen time or
// run real frames.
class SpeedtestWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the first-run dialog away, which would otherwise share the frames and the Escape key
    // with this window.
    app().security_level = SecurityProfile::Standard;
    frames_.settle();
    app().speedtest_window = SpeedtestWindow::Running;
    app().speedtest_opened_at = app_clock().mono_now();
    // The counter at opening is the baseline: a later value that differs from it, with the run no
    // longer active, marks the end. An equal value means just a pause.
    app().speedtest_baseline = app().progress->speedtest_bps.load();
  }
  GuiApp& app() { return frames_.app(); }
  // Works out the values at a time counted from the opening, without moving the clock or drawing.
  // It is not a pure query: the call also records that a run was seen and moves the window to
  // Finished, so the order of calls matters.
  SpeedtestWindowValues at(std::chrono::milliseconds after_open) {
    return speedtest_window_values(app(), *app().speedtest_opened_at + after_open);
  }
  bool shows(std::string_view text) { return app().items.has_text(text); }
  GuiFrames frames_;
};

TEST_F(SpeedtestWindowTest, NoStartOnlyPastSixSecondsAndNeverOnceSeenRunning) {
  EXPECT_FALSE(at(0ms).no_start);
  // The limit must be passed and not just reached, so 6000 ms gives no notice and 6001 ms does.
  EXPECT_FALSE(at(6000ms).no_start) << "exactly 6 s is not enough";
  EXPECT_TRUE(at(6001ms).no_start);
  EXPECT_EQ(app().speedtest_window, SpeedtestWindow::Running);

  app().progress->speedtest_running = true;
  // This call is what makes the window remember the run. Without it, the flag would go up and down
  // unseen and the notice would return below.
  EXPECT_FALSE(at(7000ms).no_start);
  app().progress->speedtest_running = false;  // a pause in the data: the counter has not moved
  EXPECT_FALSE(at(60'000ms).no_start);
  EXPECT_EQ(app().speedtest_window, SpeedtestWindow::Running);
}

TEST_F(SpeedtestWindowTest, TheFinalRateIsTheCounterAtTheFirstFrameAfterTheEnd) {
  app().progress->speedtest_running = true;
  app().rate_meter.rate_ewma = 5e6;
  // While the run is active the window shows the smoothed rate, not the counter.
  EXPECT_EQ(at(100ms).value, 5e6);
  app().progress->speedtest_running = false;
  app().progress->speedtest_bps = 1'234'567;
  // The counter has left its baseline and the run is inactive, so this call takes 1,234,567 as the
  // final rate and finishes the window.
  const SpeedtestWindowValues ended = at(200ms);
  EXPECT_EQ(ended.value, 1'234'567);
  EXPECT_EQ(app().speedtest_window, SpeedtestWindow::Finished);
  // Both sources change after the end, so the next check would catch a window that still reads
  // either of them.
  app().progress->speedtest_bps = 99;
  app().rate_meter.rate_ewma = 7e6;
  EXPECT_EQ(at(300ms).value, 1'234'567) << "the window keeps the final rate";
  frames_.run_frame();
  EXPECT_TRUE(shows("average"));
}

TEST_F(SpeedtestWindowTest, TheFramesShowTheSpinnerThenTheNoticeAndEscapeStopsTheRunOnce) {
  frames_.run_frame();
  EXPECT_TRUE(shows("Measuring\u2026"));
  // Moves the fake clock past the 6-second limit, so the notice is reached without real waiting.
  frames_.clock().advance(6001ms);
  frames_.run_frame();
  EXPECT_TRUE(shows("The other side's quarn is too old for a host-started test \u2014 ask them to press Speedtest, "
                    "or update their quarn."));
  EXPECT_FALSE(shows("Measuring\u2026"));

  app().progress->speedtest_running = true;
  // The run has to be seen by a frame before it pauses, as seeing it is what rules out the notice
  // for good.
  frames_.run_frame();
  EXPECT_TRUE(shows("Measuring\u2026"));
  app().progress->speedtest_running = false;
  // The counter still equals its baseline, so this long pause is neither an end nor a failed
  // start.
  frames_.clock().advance(30s);
  frames_.run_frame();
  EXPECT_TRUE(shows("Measuring\u2026")) << "once data flowed a pause never brings the notice back";

  app().progress->speedtest_running = true;
  // Cleared first, so a true value after the key press can come only from Escape.
  app().progress->speedtest_cancel = false;
  frames_.press(GLFW_KEY_ESCAPE);
  frames_.run_frame();
  EXPECT_TRUE(app().progress->speedtest_cancel.load());
  EXPECT_FALSE(app().speedtest_window) << "gone in the same frame";
  // Clearing the flag once more shows whether a later frame would set it again. That would cancel
  // a run the user started afterwards.
  app().progress->speedtest_cancel = false;
  frames_.run_frame();
  EXPECT_FALSE(app().progress->speedtest_cancel.load()) << "asked once";
  EXPECT_FALSE(shows("Measuring\u2026"));
}

// The first condition that holds decides: a finished run shows its average even if the peer seemed
// too old, and flowing data also outweighs that suspicion.
TEST(PeerGaugeStatus, FinishedThenFlowingThenTooOld) {
  struct Case {
    bool finished, flowing, too_old;
    PeerGaugeStatus want;
  };
  const Case cases[] = {
      {true, false, true, PeerGaugeStatus::Average},      {false, true, true, PeerGaugeStatus::Measuring},
      {false, false, false, PeerGaugeStatus::Measuring},  {false, false, true, PeerGaugeStatus::PeerTooOld},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_gauge_status(c.finished, c.flowing, c.too_old), c.want);
}

// The host row belongs to the side that started the test, so changing started_here alone swaps the
// two endpoints.
TEST(PeerPanel, TheStarterIsTheHostAndThePingIsInWholeMilliseconds) {
  PeerPanelInput in;
  in.own = {.name = "203.0.113.7", .address = "Berlin, DE"};
  in.peer = {.name = "198.51.100.4"};
  in.rtt_ms = 12;
  in.started_here = true;
  PeerEndpoints e = peer_panel_endpoints(in);
  EXPECT_EQ(peer_endpoint_text(e.host), "203.0.113.7  \u00b7 Berlin, DE");
  // An endpoint without an address keeps the two spaces after its name, and the grid test below
  // looks for this exact text.
  EXPECT_EQ(peer_endpoint_text(e.client), "198.51.100.4  ");
  EXPECT_EQ(e.rtt_ms, 12u);
  in.started_here = false;
  e = peer_panel_endpoints(in);
  EXPECT_EQ(e.host.name, "198.51.100.4");
  EXPECT_EQ(e.client.address, "Berlin, DE");

  struct Case {
    std::uint64_t ns;
    std::uint32_t ms;
  };
  // Nanoseconds are rounded to the nearest millisecond with halves going up: 499,999 gives 0,
  // 500,000 gives 1 and 12,500,000 gives 13. A result too large for 32 bits is held at the maximum
  // instead of wrapping round.
  for (const Case c : {Case{0, 0}, Case{499'999, 0}, Case{500'000, 1}, Case{12'345'678, 12}, Case{12'500'000, 13},
                       Case{UINT64_MAX, UINT32_MAX}})
    EXPECT_EQ(peer_rtt_ms(c.ns), c.ms) << c.ns;
}

// Goes through both lives of the one button: Cancel while the test runs, then OK once it has
// finished.
TEST_F(SpeedtestWindowTest, TheGridBesideTheGaugeAndOneButtonCancelWhileRunningOkAfter) {
  // The details of this side come from the test info, while the label set below names the other
  // side.
  app().peer_test_info.emplace();
  app().peer_test_info->public_ip.set("203.0.113.7");
  app().peer_test_info->location.set("Berlin, DE");
  app().speedtest_label = "198.51.100.4";
  app().transfer_page = PAGE_SEND;
  app().progress->speedtest_running = true;
  // The window fits its content over its first frames.
  for (int i = 0; i < 3; ++i) frames_.run_frame();
  EXPECT_TRUE(shows("203.0.113.7  \u00b7 Berlin, DE")) << "this side started: the host row";
  EXPECT_TRUE(shows("198.51.100.4  "));
  EXPECT_TRUE(shows("\u2014")) << "no connection: no ping";
  // These point into the item list of the last frame, so their rectangles are compared before the
  // click runs further frames.
  const auto* gauge = app().items.find("speedtest.peer_gauge");
  const auto* close = app().items.find("peer_speedtest.close");
  ASSERT_TRUE(gauge && close);
  EXPECT_EQ(close->label, "Cancel");
  EXPECT_EQ(app().items.find("common.ok"), nullptr) << "one button";
  EXPECT_GE(close->rect.y, gauge->rect.y + gauge->rect.height) << "the button under the gauge";
  const auto* grid = app().items.find("peer_speedtest.endpoints");
  ASSERT_TRUE(grid);
  EXPECT_GE(grid->rect.x, gauge->rect.x + gauge->rect.width) << "the grid beside the gauge";
  // The grid starts right of the gauge, and its top lies above the gauge's bottom, so the two
  // share a row.
  EXPECT_LT(grid->rect.y, gauge->rect.y + gauge->rect.height);

  // Cancel during a run asks it to stop and closes the window.
  app().progress->speedtest_cancel = false;
  ASSERT_TRUE(frames_.click("peer_speedtest.close"));
  EXPECT_TRUE(app().progress->speedtest_cancel.load());
  EXPECT_FALSE(app().speedtest_window);

  // Once finished the button reads OK and closes without asking anything to stop.
  app().progress->speedtest_running = false;
  app().progress->speedtest_cancel = false;
  // The window is put straight into Finished, since the click above closed it and no run leads up
  // to this half of the test.
  app().speedtest_window = SpeedtestWindow::Finished;
  app().speedtest_opened_at = app_clock().mono_now();
  for (int i = 0; i < 3; ++i) frames_.run_frame();
  ASSERT_NE(app().items.find("peer_speedtest.close"), nullptr);
  EXPECT_EQ(app().items.find("peer_speedtest.close")->label, "OK");
  ASSERT_TRUE(frames_.click("peer_speedtest.close"));
  EXPECT_FALSE(app().speedtest_window);
  // The flag was cleared before the click, so it shows that closing a finished window sends no
  // stop request.
  EXPECT_FALSE(app().progress->speedtest_cancel.load());
}

// A limit from the hub is used first, and 0 there means no limit. Without one the plan name
// decides, whatever its letter case, and an empty or unknown name gives no text instead of a
// guess.
TEST(AccountWindow, LimitTextFromTheHubElseThePlanName) {
  EXPECT_EQ(account_limit_text(std::nullopt, "PREMIUM"), "unlimited");
  EXPECT_EQ(account_limit_text(std::nullopt, "Basic"), "unlimited");
  EXPECT_EQ(account_limit_text(std::nullopt, "max"), "unlimited");
  EXPECT_EQ(account_limit_text(std::nullopt, "free"), "500 MB");
  EXPECT_EQ(account_limit_text(std::nullopt, ""), std::nullopt);
  EXPECT_EQ(account_limit_text(std::nullopt, "team"), std::nullopt);
  EXPECT_EQ(account_limit_text(0, "free"), "unlimited") << "the hub's limits win";
}

TEST(AccountWindow, OpensAsAModalAndEscapeClosesIt) {
  GuiFrames frames;
  GuiApp& app = frames.app();
  app.security_level = SecurityProfile::Standard;
  // The state names a plan but sets no limit, so the text below comes from the plan name.
  app.sign_in.set(SignInState{.account_id = "sub-1", .name = "Ada", .plan = "PREMIUM"});
  app.account_window_open = true;
  frames.settle();
  EXPECT_TRUE(app.items.has_text("\u00b7 Max file size: unlimited"));
  // The window has been drawn by now, so the key reaches an open modal and one frame is enough to
  // close it.
  frames.press(GLFW_KEY_ESCAPE);
  frames.run_frame();
  EXPECT_FALSE(app.account_window_open);
}

}  // namespace
}  // namespace quarn::gui
