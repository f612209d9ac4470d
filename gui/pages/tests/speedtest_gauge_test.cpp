// The speed-test page's pure parts: the gauge scale, the tick labels, the result gauges' size, the
// detail line, and the dial's geometry read back from the draw list of a headless frame (without
// anti-aliasing, so every shape's points are its own vertices).
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gui/format/format.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/speedtest/speed_gauge.hpp"
#include "gui/pages/speedtest/speedtest_detail.hpp"
#include "gui/widgets/palette.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

TEST(SpeedGaugeScale, TenfoldStepsAboveNinetyEightPercent) {
  struct Case {
    bool bytes;
    double rate;
    double full;
  };
  const Case cases[] = {
      {false, 0, 1000},
      {false, -5e9, 1000},
      {false, 122'500'000, 1000},    // 980 Mbit/s
      {false, 122'500'001, 10'000},  // a byte more: float rounding would keep 1000
      {false, 123'000'000, 10'000},  // 984 Mbit/s
      {false, 1'225'000'000, 10'000},
      {false, 9'900.0 * 1e6 / 8, 100'000},  // 9,900 Mbit/s is above 0.98 of 10,000
      {false, 1e15, 1'000'000},
      {true, 980'000'000, 1000},
      {true, 981'000'000, 10'000},
  };
  for (const Case& c : cases) EXPECT_EQ(gauge_full_scale(c.rate, c.bytes), c.full) << c.rate << " bytes=" << c.bytes;
}

TEST(SpeedGaugeScale, DisplayValueAndFraction) {
  EXPECT_DOUBLE_EQ(gauge_display_value(1'000'000, true), 1);
  EXPECT_DOUBLE_EQ(gauge_display_value(1'000'000, false), 8);
  EXPECT_FLOAT_EQ(gauge_fraction(125'000'000, 1000, false), 1);   // 1000 Mbit/s is the end
  EXPECT_FLOAT_EQ(gauge_fraction(500'000'000, 1000, false), 1);   // beyond stays there
  EXPECT_FLOAT_EQ(gauge_fraction(-1, 1000, false), 0);
  EXPECT_FLOAT_EQ(gauge_fraction(std::nan(""), 1000, false), 0);
  EXPECT_NEAR(gauge_fraction(1'250'000'000, 10'000, false), 1, 1e-6);
}

TEST(SpeedGaugeTicks, LabelsFollowTheFullScale) {
  const float ticks[] = {0, 1, 5, 10, 50, 100, 250, 500, 1000};
  std::vector<std::string> at_1000, at_10000;
  for (float v : ticks) {
    at_1000.push_back(gauge_tick_label(v, 1000));
    at_10000.push_back(gauge_tick_label(v, 10'000));
  }
  EXPECT_EQ(at_1000, (std::vector<std::string>{"0", "1", "5", "10", "50", "100", "250", "500", "1k"}));
  EXPECT_EQ(at_10000, (std::vector<std::string>{"0", "10", "50", "100", "500", "1k", "2.5k", "5k", "10k"}));
  EXPECT_EQ(gauge_tick_label(1000, 1'000'000), "1000k");
}

TEST(SpeedGaugeSize, ResultGaugesFromTheAvailableWidth) {
  const std::pair<float, float> cases[] = {{0, 100}, {300, 100}, {400, 146}, {408, 150}, {2000, 150}};
  for (const auto& [available, size] : cases) EXPECT_FLOAT_EQ(result_gauge_size(available), size) << available;
}

TEST(SpeedtestDetailLine, TransportLinksTimeAndAddress) {
  SpeedtestReport r;
  r.server_name = "Frankfurt";
  r.secs = 10;
  r.when_ms = 1'700'000'000'000;
  r.streams = 8;
  const std::string when = short_local_time(1'700'000'000'000);
  ASSERT_FALSE(when.empty());

  r.multiconnect = true;  // no links reported: one link with every stream
  EXPECT_EQ(speedtest_transport_label(r), "QUIC \u00b7 1\u00d78");
  EXPECT_EQ(speedtest_detail_text(r), "Frankfurt \u00b7 QUIC \u00b7 1\u00d78 \u00b7 10 s \u00b7 " + when);

  r.links.resize(3);
  r.my_ip = "203.0.113.7";
  EXPECT_EQ(speedtest_detail_text(r), "Frankfurt \u00b7 QUIC \u00b7 3\u00d72 \u00b7 10 s \u00b7 " + when + " \u00b7 IP 203.0.113.7");

  r.streams = 2;  // fewer streams than links: still one per link
  EXPECT_EQ(speedtest_transport_label(r), "QUIC \u00b7 3\u00d71");

  r.multiconnect = false;
  r.https = true;
  r.streams = 4;
  EXPECT_EQ(speedtest_transport_label(r), "HTTPS \u00d74");
}

// The vertices one call of the painter added, with the centre of its dial.
struct Painted {
  std::vector<ImDrawVert> verts;
  ImVec2 centre;
  float s = 0;  // pixels per point of the dial's own scale
};

class GaugeGeometry : public ::testing::Test {
 protected:
  void SetUp() override {
    set_rate_in_bytes(false);
    // Shapes without their anti-aliasing fringe; it takes effect from the next frame.
    frames_.run_frame_with([](GuiApp&, Frame&) {
      ImGuiStyle& style = ImGui::GetStyle();
      style.AntiAliasedFill = false;
      style.AntiAliasedLines = false;
      style.AntiAliasedLinesUseTex = false;
    });
  }

  Painted paint(double rate, float full_scale, bool active) {
    Painted out;
    frames_.run_frame_with([&](GuiApp&, Frame&) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(600, 500));
      ImGui::Begin("gauge-test", nullptr, ImGuiWindowFlags_NoDecoration);
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const int before = dl->VtxBuffer.Size;
      paint_speed_gauge(rate, 300, full_scale, active, false);
      const ImVec2 min = ImGui::GetItemRectMin();
      out.s = 300 * pt_scale() / 300;
      out.centre = ImVec2(min.x + ImGui::GetItemRectSize().x / 2, min.y + 130 * out.s);
      out.verts.assign(dl->VtxBuffer.Data + before, dl->VtxBuffer.Data + dl->VtxBuffer.Size);
      ImGui::End();
    });
    return out;
  }

  static ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
  static std::vector<ImVec2> coloured(const Painted& p, Rgba c) {
    std::vector<ImVec2> out;
    for (const ImDrawVert& v : p.verts)
      if (v.col == col(c)) out.push_back(v.pos);
    return out;
  }
  // The needle's tip: the text-coloured vertex farthest from the centre (the needle and its hub
  // are the only shapes in the text colour while the dial is not active).
  static std::pair<float, float> tip(const Painted& p) {
    float best = -1, angle = 0;
    for (const ImVec2& v : coloured(p, current_palette().text)) {
      const float dx = v.x - p.centre.x, dy = p.centre.y - v.y;
      const float d = std::hypot(dx, dy);
      if (d > best) {
        best = d;
        angle = std::atan2(dy, dx);
      }
    }
    return {best, angle};
  }
  static bool near_point(const std::vector<ImVec2>& pts, ImVec2 at, float within) {
    for (const ImVec2& v : pts)
      if (std::hypot(v.x - at.x, v.y - at.y) <= within) return true;
    return false;
  }

  GuiFrames frames_;
};

constexpr float DEG = 3.14159265f / 180;

TEST_F(GaugeGeometry, RestAndNegativeRatesPointAt210WithoutAnArc) {
  for (double rate : {0.0, -1e9}) {
    const Painted p = paint(rate, 1000, false);
    const auto [length, angle] = tip(p);
    EXPECT_NEAR(length, 75 * p.s, 0.6f) << rate;
    EXPECT_NEAR(angle, 210 * DEG - 2 * 3.14159265f, 0.01f) << rate;  // atan2 gives -150 degrees
    EXPECT_TRUE(coloured(p, current_palette().selection_bg).empty()) << rate;
    EXPECT_FALSE(coloured(p, current_palette().inactive.bg_fill).empty()) << "the track is drawn";
  }
}

TEST_F(GaugeGeometry, FullScaleEndsAtMinus30WithTheWholeTrackFilled) {
  for (double rate : {125'000'000.0, 1e12}) {
    const Painted p = paint(rate, 1000, false);
    const auto [length, angle] = tip(p);
    EXPECT_NEAR(length, 75 * p.s, 0.6f);
    EXPECT_NEAR(angle, -30 * DEG, 0.01f);
    const std::vector<ImVec2> arc = coloured(p, current_palette().selection_bg);
    const float r = 105 * p.s;
    EXPECT_TRUE(near_point(arc, ImVec2(p.centre.x - 0.8660254f * r, p.centre.y + 0.5f * r), 6 * p.s)) << "start cap";
    EXPECT_TRUE(near_point(arc, ImVec2(p.centre.x + 0.8660254f * r, p.centre.y + 0.5f * r), 6 * p.s)) << "end cap";
    EXPECT_TRUE(near_point(arc, ImVec2(p.centre.x, p.centre.y - r), 6 * p.s)) << "over the top";
  }
}

TEST_F(GaugeGeometry, TheArcStartsAboveFiveThousandths) {
  // 0.035 Mbit/s sits at 0.00498 of the track, 0.036 at 0.00512 (bytes per second are an eighth).
  const Painted below = paint(0.035e6 / 8, 1000, false);
  EXPECT_TRUE(coloured(below, current_palette().selection_bg).empty());
  EXPECT_LT(tip(below).second, 210 * DEG - 2 * 3.14159265f) << "the needle still moves";
  const Painted above = paint(0.036e6 / 8, 1000, false);
  EXPECT_FALSE(coloured(above, current_palette().selection_bg).empty());
}

TEST_F(GaugeGeometry, ActiveNeedleTakesTheAccentAndTheScaleMovesIt) {
  const Painted active = paint(0, 1000, true);
  EXPECT_FALSE(coloured(active, current_palette().selection_bg).empty()) << "needle and hub in the accent";
  // 1,000 Mbit/s is the end of a 1,000 scale but a tenth of a 10,000 one: ln(101) / ln(1001).
  const Painted tenfold = paint(125'000'000, 10'000, false);
  const float t = std::log(101.0f) / std::log(1001.0f);
  EXPECT_NEAR(tip(tenfold).second, gauge_angle(t), 0.01f);
}

}  // namespace
}  // namespace quarn::gui
