// The speed-test page's run task against the project's hub program on loopback (its QUIC and TLS
// speed-test planes, and a hub without them), with the application's own runtime: runs to their
// end on both planes, a stop during the download, failures in the client's words, and the result
// card of a headless frame over them. The public-address lookup asks a closed loopback port.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "gui/pages/page_bodies.hpp"
#include "gui/pages/speedtest/speedtest_run.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/ports.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::RepaintRecorder;

// Nothing is started on the port it picks, so a request there should fail rather than be answered.
// Each call may pick another port, so a caller that needs the same address twice has to keep the
// string.
std::string closed_url() { return fmt::format("http://127.0.0.1:{}", quarn::testing::free_tcp_port()); }

// Runs one hub process as a child. It listens on port 0, meaning the system chooses, so the real
// port is known only from what the hub prints, and url() is of use only after the constructor has
// read it.
struct Hub {
  explicit Hub(bool planes) : child({"-addr", "127.0.0.1:0"}, env(planes)) {
    // Waiting for this listener keeps a run from starting before the TLS plane is up. A hub
    // without planes gets no address for it, so the wait is skipped and ready stays empty.
    if (planes) ready = child.wait_for_err("speedtest TCP listener on");
    // A banner without a readable port leaves 0, which the tests check for before they use url().
    port = hub::testing::banner_port(child.wait_for_err("quarn-signal listening on")).value_or(0);
  }
  // Static because the constructor calls it to build child, before the other members exist. The
  // empty map for a bare hub leaves the planes' addresses unset.
  static std::map<std::string, std::string> env(bool planes) {
    if (!planes) return {};
    return {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"},
            {"QUARN_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"},
            {"QUARN_SPEEDTEST_DAILY_BYTES", "1000000000000000"}};
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }
  hub::testing::HubChild child;
  std::string ready;
  std::uint16_t port = 0;
};

// The tests share one hub process, but each has its own GuiFrames and so its own app. History
// therefore starts empty in each test, which the exact row counts below depend on.
class SpeedtestHub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new Hub(true); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against port 0.
    ASSERT_NE(hub_->port, 0) << hub_->ready;
    GuiApp& a = app();
    a.speedtest_seams.ip_echo_url = closed_url();
    a.settings.speedtest_server = hub_->url();
    a.settings.speedtest_secs = 1;
    a.settings.speedtest_streams = 4;
    a.settings.speedtest_multiconnect = false;
  }

  GuiApp& app() { return frames_.app(); }
  SpeedtestSnapshot snap() { return speedtest_snapshot(app()); }

  // Starts a run and waits, on the task's repaint, until it has ended.
  SpeedtestSnapshot run_to_end(std::chrono::seconds bound = 90s) {
    // The recorder is in place before the start, so that repaints posted early in the run are
    // counted too.
    RepaintRecorder repaints(app().repaint);
    start_network_speedtest(app());
    return wait_end(repaints, bound);
  }
  SpeedtestSnapshot wait_end(RepaintRecorder& repaints, std::chrono::seconds bound = 90s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    // Starting from 0 makes a post that came before this call count as news. The 1 s limit on each
    // wait has the loop look at the phase again even when no post arrives.
    std::uint64_t seen = 0;
    while (snap().running() && std::chrono::steady_clock::now() < until) {
      repaints.wait_for_post_after(seen, 1s);
      seen = repaints.posts();
    }
    const auto end = std::chrono::steady_clock::now() + 10s;
    // A null speedtest_task counts as not ended yet. This wait has its own 10 s, apart from the
    // bound on the run.
    while (!(app().speedtest_task && app().speedtest_task->load()) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);  // the task's end handler runs right after its last step
    // A fatal ASSERT can't be used here, since the function returns a value.
    EXPECT_FALSE(snap().running()) << "the run did not end";
    return snap();
  }

  // The page's network tab in a window over the display.
  void frame() {
    frames_.run_frame_with([](GuiApp& a, Frame&) {
      // Emptied first, so that a later find() returning null means the item was not drawn in this
      // frame.
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("speedtest-hub", nullptr, ImGuiWindowFlags_NoDecoration);
      draw_speedtest_controls(a);
      draw_speedtest_history(a);
      ImGui::End();
    });
  }

  static Hub* hub_;
  GuiFrames frames_;
};
Hub* SpeedtestHub::hub_ = nullptr;

TEST_F(SpeedtestHub, BothPlanesFinishWithFiguresAndTheNewestRunFirst) {
  for (const char* transport : {"quic", "https"}) {
    SCOPED_TRACE(transport);
    app().settings.speedtest_transport = transport;
    app().settings.speedtest_server = "  " + hub_->url() + " \t";  // the client gets it trimmed
    // The app is kept across the loop, so this is 0 for the quic pass and 1 for the https pass.
    const std::size_t before = snap().history.size();
    const SpeedtestSnapshot done = run_to_end();
    ASSERT_EQ(done.phase, SPEEDTEST_DONE) << done.figures.error.value_or("");
    EXPECT_FALSE(done.figures.error);
    ASSERT_TRUE(done.figures.ping_ms);
    EXPECT_GT(*done.figures.ping_ms, 0);
    ASSERT_TRUE(done.figures.down_bps && done.figures.up_bps);
    EXPECT_GT(*done.figures.down_bps, 0);
    EXPECT_GT(*done.figures.up_bps, 0);
    EXPECT_EQ(done.live_bps, 0);
    ASSERT_EQ(done.history.size(), before + 1);
    const SpeedtestReport& newest = done.history.front();
    EXPECT_EQ(newest.https, std::string(transport) == "https");
    EXPECT_EQ(newest.down_bps, *done.figures.down_bps);
    EXPECT_EQ(newest.secs, 1u);
    if (newest.https) {
      EXPECT_EQ(newest.streams, 4u);
    }
    // The card shows the newest run.
    frame();
    EXPECT_NE(app().items.find("speedtest.download_gauge"), nullptr);
    EXPECT_NE(app().items.find("speedtest.run.0"), nullptr);
  }
  EXPECT_EQ(snap().history.size(), 2u);
  EXPECT_FALSE(snap().history[0].https == snap().history[1].https);
  EXPECT_TRUE(snap().history[0].https) << "the newer run at index 0";
}

TEST_F(SpeedtestHub, StopDuringTheDownloadIsNoFailureAndNoRow) {
  // Long enough for the download to be caught under way, and above the 15 s limit checked after
  // the stop.
  app().settings.speedtest_secs = 20;
  RepaintRecorder repaints(app().repaint);
  start_network_speedtest(app());
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Also leaves when the run ends early, so that the assertion below reports its error without
  // waiting out the minute.
  while (snap().phase != SPEEDTEST_DOWN && snap().running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);  // the client reports its stages through the record alone
  ASSERT_EQ(snap().phase, SPEEDTEST_DOWN) << snap().figures.error.value_or("");
  frame();
  ASSERT_NE(app().items.find("speedtest.stop"), nullptr);
  EXPECT_FALSE(app().items.find("speedtest.server_menu")->enabled) << "the controls are inert while running";
  // A copy, because the next frame() clears the items the pointer refers to.
  const KitItem stop = *app().items.find("speedtest.stop");
  // Hover, press and release each get a frame of their own, as ImGui takes in input per frame and
  // a button normally fires on release.
  frames_.move_mouse(stop.rect.x + stop.rect.width / 2, stop.rect.y + stop.rect.height / 2);
  frame();
  frames_.mouse_button(true);
  frame();
  frames_.mouse_button(false);
  frame();
  EXPECT_TRUE(app().speedtest_live->cancel.load());
  const auto started = std::chrono::steady_clock::now();
  const SpeedtestSnapshot stopped = wait_end(repaints);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the stop took effect well before the 20 s";
  EXPECT_EQ(stopped.phase, SPEEDTEST_IDLE);
  EXPECT_FALSE(stopped.figures.error);
  EXPECT_EQ(stopped.live_bps, 0);
  EXPECT_TRUE(stopped.history.empty());
  frame();
  EXPECT_NE(app().items.find("speedtest.start"), nullptr);
  EXPECT_EQ(app().items.find("speedtest.download_gauge"), nullptr);
  for (const std::string& t : app().items.texts()) EXPECT_EQ(t.find("Speed test failed"), std::string::npos) << t;
}

TEST_F(SpeedtestHub, NoServiceAndAClosedPortFailInTheClientsWordsOverAnOlderResult) {
  // This successful run leaves one row and a gauge, so the failures below have an older result to
  // replace and the history must stay at 1.
  app().settings.speedtest_transport = "quic";
  ASSERT_EQ(run_to_end().phase, SPEEDTEST_DONE);
  frame();
  ASSERT_NE(app().items.find("speedtest.download_gauge"), nullptr);

  Hub bare(false);
  ASSERT_NE(bare.port, 0);
  struct Case {
    std::string server;
    std::string error;  // exact, or the start when it ends in "…"
  };
  // Kept in a variable because the case table needs one fixed address.
  const std::string closed = closed_url();
  for (const Case& c : {Case{bare.url(), "this server has no speedtest service"}, Case{closed, "speedtest-info: …"}}) {
    SCOPED_TRACE(c.server);
    app().settings.speedtest_server = c.server;
    const SpeedtestSnapshot failed = run_to_end();
    EXPECT_EQ(failed.phase, SPEEDTEST_FAILED);
    ASSERT_TRUE(failed.figures.error);
    // The ellipsis takes three bytes in UTF-8, so "speedtest-info: …" is 19 bytes long and its
    // first 16 are compared.
    if (c.error.ends_with("…"))
      EXPECT_TRUE(failed.figures.error->starts_with(c.error.substr(0, c.error.size() - 3))) << *failed.figures.error;
    else
      EXPECT_EQ(*failed.figures.error, c.error);
    EXPECT_EQ(failed.history.size(), 1u) << "a failed run adds no row";
    frame();
    EXPECT_TRUE(app().items.has_text("Speed test failed: " + *failed.figures.error));
    EXPECT_EQ(app().items.find("speedtest.download_gauge"), nullptr) << "the failure replaces the old result";
  }
}

// Needs no hub, because it only builds the request from the settings and starts no run.
TEST(SpeedtestRequest, WhatAStartHandsTheClient) {
  GuiFrames frames;
  GuiApp& app = frames.app();
  app.settings.speedtest_server = " https://host ";
  app.settings.speedtest_transport = "https";
  app.settings.speedtest_streams = 5;
  app.settings.speedtest_secs = 3;
  app.settings.speedtest_multiconnect = true;
  // Only the plain IPv4 and IPv6 literals get through: the name "lo", the address with a %lo scope
  // and the empty entry are dropped.
  app.speedtest_ifaces = {"127.0.0.1", "::1", "lo", "fe80::1%lo", ""};
  SpeedtestRequest req = speedtest_request_for(app);
  EXPECT_EQ(req.server, "https://host");
  EXPECT_TRUE(req.https);
  EXPECT_EQ(req.streams, 5u);
  EXPECT_EQ(req.secs, 3u);
  EXPECT_TRUE(req.multiconnect);
  EXPECT_EQ(req.interfaces, (std::vector<std::string>{"127.0.0.1", "::1"}));

  app.settings.speedtest_multiconnect = false;
  app.settings.speedtest_transport = "quic";
  req = speedtest_request_for(app);
  EXPECT_FALSE(req.https);
  EXPECT_FALSE(req.multiconnect);
  EXPECT_TRUE(req.interfaces.empty()) << "the chosen links go only with multiconnect";
}

}  // namespace
}  // namespace quarn::gui
