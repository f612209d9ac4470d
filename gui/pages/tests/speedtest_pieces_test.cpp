// The small drawing pieces of the settings page, the speed-test page and the peer speed-test
// window: the identifiers and faces they show (tables), and a few of them on headless frames.
#include <gtest/gtest.h>
#include <imgui.h>

#include <string>
#include <vector>

#include "gui/format/format.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/settings_general.hpp"
#include "gui/pages/settings_pieces.hpp"
#include "gui/pages/speedtest/speedtest_pieces.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// Checks the small speed-test and settings pieces in two ways. Functions that turn stored values
// into identifiers, labels and lines are compared with tables and fixed texts. The drawing
// functions run on headless frames with local variables lent to them, and the test reads those
// variables after its clicks to see what was reported. State such as the open tab or the codec
// therefore lives with the caller from one frame to the next.
TEST(SpeedtestPieces, IdentifiersAndFacesOfTheStoredValues) {
  struct Case {
    std::uint8_t value;
    std::string_view speed, storage, codec;
    std::string level, order;
  };
  // Values past the known ones, here 3 and 255, still give a usable answer. Units, codec and order
  // fall back to what 0 gives, but the level falls to "max", the same as 2. Codec values 0 and 1
  // share the face "zstd".
  const Case cases[] = {
      {0, "mbps", "mb", "zstd", "fast", "Default order"},
      {1, "mbs", "gb", "zstd", "default", "By speed"},
      {2, "mbps", "mib", "lz4", "max", "By name"},
      {3, "mbps", "mb", "zstd", "max", "Default order"},
      {255, "mbps", "mb", "zstd", "max", "Default order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.value));
    EXPECT_EQ(speed_units_id(c.value), c.speed);
    EXPECT_EQ(storage_units_id(c.value), c.storage);
    EXPECT_EQ(codec_face(c.value), c.codec);
    EXPECT_EQ(level_face(c.value), c.level);
    EXPECT_EQ(bench_order_face(c.value), c.order);
  }
}

TEST(SpeedtestPieces, PeerEndpointAndResultLines) {
  // A missing name becomes a dash, and two spaces follow the name in every case; the dot is added
  // only with an address.
  EXPECT_EQ(peer_endpoint_text({}), "\u2014  ");
  EXPECT_EQ(peer_endpoint_text({.name = "alice", .address = "198.51.100.4"}), "alice  \u00b7 198.51.100.4");
  EXPECT_EQ(peer_endpoint_text({.address = "::1"}), "\u2014  \u00b7 ::1");
  EXPECT_EQ(peer_endpoint_text({.name = "bob"}), "bob  ");
  EXPECT_EQ(peer_rtt_text(std::nullopt), "\u2014");
  EXPECT_EQ(peer_rtt_text(12), "12 ms");

  EXPECT_TRUE(speedtest_result_lines({}).empty()) << "no time, addresses or links: no line";
  // The server's label alone makes no line: one of the two addresses has to be known.
  EXPECT_TRUE(speedtest_result_lines({.server_label = "hub"}).empty());
  ResultDetails d;
  d.rtt_ms = 12.34;
  d.from = "203.0.113.7";
  d.server_label = "Frankfurt";
  d.links = {{"eth0", 1e6, 2e6}};
  EXPECT_EQ(speedtest_result_lines(d),
            (std::vector<std::string>{"Ping (RTT) 12.3 ms", "203.0.113.7 \u2192 Frankfurt",
                                      "eth0   \u2193 " + format_rate(1e6) + "   \u2191 " + format_rate(2e6)}));
  // The address in `to` wins over the label, and the unknown near end becomes a dash.
  EXPECT_EQ(speedtest_result_lines({.to = "198.51.100.1", .server_label = "x"}),
            (std::vector<std::string>{"\u2014 \u2192 198.51.100.1"}));
}

TEST(SpeedtestPieces, OnFramesTheyReportThroughWhatTheyAreLent) {
  GuiFrames frames;
  GuiApp& app = frames.app();
  bool finished = false, close = false, changed = false, compress_on = false;
  // These start values show as "lz4" and "fast" in the pickers below.
  std::uint8_t codec = 2, level = 0;
  std::optional<std::uint8_t> tab;
  const auto frame = [&] {
    frames.run_frame_with([&](GuiApp& a, Frame&) {
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("pieces", nullptr, ImGuiWindowFlags_NoDecoration);
      speedtest_tabs(a.items, false, tab);
      speedtest_result_details(a.items, {});
      compression_pickers(a.items, compress_on, codec, level, changed);
      peer_speedtest_close_button(a.items, finished, close);
      ImGui::End();
    });
  };
  frame();
  const std::size_t texts = app.items.texts().size();
  ASSERT_NE(app.items.find("peer_speedtest.close"), nullptr);
  EXPECT_EQ(app.items.find("peer_speedtest.close")->label, "Cancel");
  // Sizes are given in points and multiplied by the scale, so the checks hold on a scaled display
  // too.
  EXPECT_GE(app.items.find("peer_speedtest.close")->rect.width, 140 * pt_scale());
  EXPECT_GE(app.items.find("peer_speedtest.close")->rect.height, 32 * pt_scale());
  EXPECT_EQ(app.items.find("settings.compress_codec")->label, "lz4");
  EXPECT_EQ(app.items.find("settings.compress_level")->label, "fast");
  EXPECT_FALSE(app.items.find("settings.compress_codec")->enabled) << "greyed while compression is off";
  EXPECT_EQ(app.items.find("settings.compress_codec")->rect.width, 90 * pt_scale());
  // The click is given this test's own frame function, so that the frames it runs draw these
  // pieces.
  ASSERT_TRUE(frames.click("peer_speedtest.close", frame));
  EXPECT_TRUE(close);
  // The caller tells the button that the test is over; the same key then reads "OK" instead of
  // "Cancel".
  finished = true;
  frame();
  EXPECT_EQ(app.items.find("peer_speedtest.close")->label, "OK");
  ASSERT_TRUE(frames.click("speedtest.tab_hardware", frame));
  EXPECT_EQ(tab, 1);
  EXPECT_EQ(app.items.texts().size(), texts) << "an empty result adds no line";

  // With compression on, a choice in the codec list marks the settings changed.
  compress_on = true;
  frame();
  ASSERT_TRUE(frames.click("settings.compress_codec", frame));
  frame();
  ASSERT_NE(app.items.find("settings.compress_codec.0"), nullptr) << "the list is open";
  ASSERT_TRUE(frames.click("settings.compress_codec.0", frame));
  // The row's position is not the stored value: row 0 stores 1.
  EXPECT_EQ(codec, 1);
  EXPECT_TRUE(changed);
}

}  // namespace
}  // namespace quarn::gui
