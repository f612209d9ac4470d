// The speed-test page's network tab on headless frames: the streams control only for HTTPS, the
// built-in server's label and the custom URL field, the drag values' limits, and the history's
// selection (a row clicked while idle is shown; Start clears it), the lines under a result's gauges,
// and the folding "Previous runs" section.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "agent/speedtest/speedtest_info.hpp"
#include "gui/format/format.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/speedtest/speedtest_detail.hpp"
#include "gui/pages/speedtest/speedtest_page.hpp"
#include "gui/pages/speedtest/speedtest_run.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/ports.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// Draws the speed-test page's controls and history together on headless frames and drives them as
// a user would, with clicks and drags. Each test changes the application's settings or history,
// draws a frame and reads back the items and texts which that frame recorded. The setup fixes the
// stored settings, so a test starts on QUIC with six streams against the built-in server. Clicks
// and drags take their position from the item table, so a frame must have been drawn before them.
class SpeedtestPage : public ::testing::Test {
 protected:
  void SetUp() override {
    app().settings.speedtest_server = default_speedtest_server();
    app().settings.speedtest_transport = "quic";
    app().settings.speedtest_streams = 6;
    app().settings.speedtest_secs = 10;
    app().settings.speedtest_multiconnect = false;
  }
  GuiApp& app() { return frames_.app(); }
  // The item table is emptied before drawing, so a key that is found was drawn in this frame and a
  // null result means the page left it out. The window starts at the origin and fills the display,
  // so that the mouse positions taken from item rectangles fall inside it.
  void frame() {
    frames_.run_frame_with([](GuiApp& a, Frame&) {
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("speedtest-page", nullptr, ImGuiWindowFlags_NoDecoration);
      draw_speedtest_controls(a);
      draw_speedtest_history(a);
      ImGui::End();
    });
  }
  const KitItem* item(std::string_view key) { return app().items.find(key); }
  // Hover, press and release each get a frame of their own, so that ImGui sees them one after the
  // other over the same item. The ASSERT leaves only this helper: with a missing key the failure
  // is recorded and the calling test goes on.
  void click(std::string_view key) {
    const KitItem* it = item(key);
    ASSERT_NE(it, nullptr) << key;
    frames_.move_mouse(it->rect.x + it->rect.width / 2, it->rect.y + it->rect.height / 2);
    frame();
    frames_.mouse_button(true);
    frame();
    frames_.mouse_button(false);
    frame();
    frame();  // what the click chose shows from the next frame
  }
  // Drags the item's centre `dx` pixels sideways.
  void drag(std::string_view key, float dx) {
    const KitItem* it = item(key);
    ASSERT_NE(it, nullptr) << key;
    // The centre is copied out because the item belongs to the table that the next frame empties;
    // `it` must not be used after that.
    const float x = it->rect.x + it->rect.width / 2, y = it->rect.y + it->rect.height / 2;
    frames_.move_mouse(x, y);
    frame();
    frames_.mouse_button(true);
    frame();
    // Ten steps with a frame after each: a drag of -400 moves to -40, -80 and so on down to -400,
    // so the widget sees a movement and not one jump.
    for (int step = 1; step <= 10; ++step) {
      frames_.move_mouse(x + dx * step / 10, y);
      frame();
    }
    frames_.mouse_button(false);
    frame();
    // ImGui's default double-click time is 0.3 s, so a second of idle time makes the next press a
    // new single click. This body clears nothing, which lets a following drag still look up its
    // item.
    frames_.run_frame_with([](GuiApp&, Frame&) {}, std::chrono::milliseconds(1000));  // no double click next
  }
  GuiFrames frames_;
};

TEST_F(SpeedtestPage, StreamsOnlyForHttpsWithTheStoredValue) {
  frame();
  EXPECT_EQ(item("speedtest.streams"), nullptr);
  EXPECT_NE(item("speedtest.seconds"), nullptr);
  click("speedtest.https");
  EXPECT_EQ(app().settings.speedtest_transport, "https");
  ASSERT_NE(item("speedtest.streams"), nullptr);
  // The 6 comes from the setup: the control shows the stored count as soon as the transport makes
  // it appear.
  EXPECT_EQ(item("speedtest.streams")->label, "6");
  click("speedtest.quic");
  EXPECT_EQ(item("speedtest.streams"), nullptr);
}

// The URL field has two separate reasons to show: the custom flag, even while the stored server is
// still the built-in one, or a stored server that differs from the built-in one, even with the
// flag off. The two halves of the test take one reason each.
TEST_F(SpeedtestPage, TheBuiltInServerShowsItsLabelAndTheFieldOnlyForACustomUrl) {
  frame();
  ASSERT_NE(item("speedtest.server_menu"), nullptr);
  EXPECT_EQ(item("speedtest.server_menu")->label, default_speedtest_label());
  EXPECT_EQ(item("speedtest.server_url"), nullptr);
  click("speedtest.server_menu");
  ASSERT_NE(item("speedtest.custom_url"), nullptr) << "the menu is open";
  click("speedtest.custom_url");
  EXPECT_TRUE(app().speedtest_custom_server);
  EXPECT_NE(item("speedtest.server_url"), nullptr);
  // Choosing a custom URL has not replaced the stored server yet, so the menu goes on naming the
  // built-in one.
  EXPECT_EQ(item("speedtest.server_menu")->label, default_speedtest_label());

  app().speedtest_custom_server = false;
  app().settings.speedtest_server = "https://st.example";
  frame();
  EXPECT_EQ(item("speedtest.server_menu")->label, "https://st.example");
  EXPECT_NE(item("speedtest.server_url"), nullptr);
}

TEST_F(SpeedtestPage, DragValuesStopAtTheirLimits) {
  // Under QUIC there would be no streams item to drag.
  app().settings.speedtest_transport = "https";
  frame();
  // The limits are 1 to 16 streams and 1 to 20 seconds. Each upward drag starts from the 1 that
  // the drag before it left, so its 400 pixels must cover the whole range.
  drag("speedtest.streams", -400);
  EXPECT_EQ(app().settings.speedtest_streams, 1u);
  drag("speedtest.streams", 400);
  EXPECT_EQ(app().settings.speedtest_streams, 16u);
  drag("speedtest.seconds", -400);
  EXPECT_EQ(app().settings.speedtest_secs, 1u);
  drag("speedtest.seconds", 400);
  EXPECT_EQ(app().settings.speedtest_secs, 20u);
}

// Upload is half of download, so a run of 50e6 has an upload rate of 25e6; the tests below rely on
// this to find the upload gauge's text.
SpeedtestReport run_of(double down, std::uint64_t when_ms, bool https) {
  SpeedtestReport r;
  r.server_name = "st";
  r.down_bps = down;
  r.up_bps = down / 2;
  r.when_ms = when_ms;
  r.secs = 1;
  r.streams = 4;
  r.https = https;
  return r;
}

TEST_F(SpeedtestPage, AHistoryRowClickedWhileIdleIsShownAndStartClearsIt) {
  frame();
  EXPECT_TRUE(app().items.has_text("No runs yet \u2014 start a speed test above."));
  EXPECT_EQ(item("speedtest.filter"), nullptr);
  // The later run comes first: row 0 is the HTTPS run, and row 1 the QUIC run from 100 seconds
  // earlier.
  app().speedtest_history.set({run_of(50e6, 1'700'000'100'000, true), run_of(20e6, 1'700'000'000'000, false)});
  frame();
  EXPECT_EQ(item("speedtest.download_gauge"), nullptr) << "idle without a selection shows no run";
  // The number in a row's key is the run's index in the history, so this selects the QUIC run and
  // the gauge shows its 20e6.
  click("speedtest.run.1");
  EXPECT_EQ(app().speedtest_selected, 1u);
  ASSERT_NE(item("speedtest.download_gauge"), nullptr);
  EXPECT_EQ(item("speedtest.download_gauge")->label, format_rate(20e6));

  // The filter button is a toggle: the first click keeps the QUIC runs (1), the second goes back
  // to no filter (0).
  click("speedtest.filter_quic");
  EXPECT_EQ(app().speedtest_filter_transport, 1);
  EXPECT_EQ(item("speedtest.run.0"), nullptr) << "the HTTPS run is filtered out";
  click("speedtest.filter_quic");
  EXPECT_EQ(app().speedtest_filter_transport, 0);

  // A start (to a closed port, so it ends at once) clears the selection.
  app().speedtest_seams.ip_echo_url = fmt::format("http://127.0.0.1:{}", quarn::testing::free_tcp_port());
  app().settings.speedtest_server = fmt::format("http://127.0.0.1:{}", quarn::testing::free_tcp_port());
  click("speedtest.start");
  // Empty means no selection; 0 would be the first run.
  EXPECT_FALSE(app().speedtest_selected);
}

// The first `n` texts drawn after the upload gauge's rate `rate`.
std::vector<std::string> texts_after_upload(const ItemTable& items, const std::string& rate, std::size_t n) {
  // The search goes to the "Upload" label first and looks for the rate only from there, so an
  // equal rate drawn earlier is not taken by mistake. If either is missing the result is empty,
  // and the caller's comparison fails.
  const auto& texts = items.texts();
  auto at = std::find(texts.begin(), texts.end(), "Upload");
  if (at != texts.end()) at = std::find(at, texts.end(), rate);
  if (at == texts.end()) return {};
  ++at;
  // The count is cut to what is left: with three texts remaining, asking for five gives three.
  return {at, at + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, static_cast<std::size_t>(texts.end() - at)))};
}

TEST_F(SpeedtestPage, UnderTheGaugesThePingTheEndsAndTheLinksThenTheRunsDetailLine) {
  SpeedtestReport bonded = run_of(80e6, 1'700'000'100'000, false);
  bonded.ping_ms = 12.34;
  bonded.my_geo = "Berlin, DE";
  bonded.server_name = "Frankfurt";
  // The links add up to the run's totals: 50e6 + 30e6 is the 80e6 down, and 30e6 + 10e6 the 40e6
  // up.
  bonded.links = {{"eth0", 50e6, 30e6}, {"wlan0", 30e6, 10e6}};
  bonded.multiconnect = true;
  // The address is known as well, but the expected line below names the location in its place.
  bonded.my_ip = "203.0.113.7";
  SpeedtestReport bare = run_of(20e6, 1'700'000'000'000, true);
  bare.server_name = "Paris";
  app().speedtest_history.set({bonded, bare});
  app().speedtest_selected = 0;
  frame();
  EXPECT_EQ(texts_after_upload(app().items, format_rate(40e6), 5),
            (std::vector<std::string>{"Ping (RTT) 12.3 ms", "Berlin, DE \u2192 Frankfurt",
                                      "eth0   \u2193 " + format_rate(50e6) + "   \u2191 " + format_rate(30e6),
                                      "wlan0   \u2193 " + format_rate(30e6) + "   \u2191 " + format_rate(10e6),
                                      speedtest_detail_text(bonded)}));
  // The server's location, when known, in place of its name.
  bonded.server_geo = "Frankfurt am Main, DE";
  // The history was given a copy, so the changed run has to be set again. The selection is an
  // index and still points at it.
  app().speedtest_history.set({bonded, bare});
  frame();
  EXPECT_TRUE(app().items.has_text("Berlin, DE \u2192 Frankfurt am Main, DE"));

  // A run without ping, locations or links: the detail line straight under the gauges.
  app().speedtest_selected = 1;
  frame();
  // 10e6 is half of this run's 20e6. Its server has a name, but with nothing known about this end
  // there is no line for the two ends.
  EXPECT_EQ(texts_after_upload(app().items, format_rate(10e6), 1),
            (std::vector<std::string>{speedtest_detail_text(bare)}));
}

TEST_F(SpeedtestPage, PreviousRunsFoldAndUnfoldWithTheirExportsFilterAndTable) {
  app().speedtest_history.set({run_of(50e6, 1'700'000'100'000, true)});
  frame();
  ASSERT_NE(item("speedtest.history"), nullptr);
  EXPECT_EQ(item("speedtest.history")->label, "Previous runs");
  for (const char* key : {"speedtest.export_html", "speedtest.export", "speedtest.filter", "speedtest.run.0"})
    EXPECT_NE(item(key), nullptr) << key << " open at first";
  click("speedtest.history");
  for (const char* key : {"speedtest.export_html", "speedtest.export", "speedtest.filter", "speedtest.run.0"})
    EXPECT_EQ(item(key), nullptr) << key << " folded away";
  click("speedtest.history");
  EXPECT_NE(item("speedtest.run.0"), nullptr);
}

}  // namespace
}  // namespace quarn::gui
