/*
 * Turns a rate into a position on a logarithmic dial and paints that dial with Dear ImGui. A rate
 * becomes a display number, then a fraction of the track, then an angle; the ticks and the needle
 * share the same angle rule, so they agree at every full scale. The full scale is the caller's
 * argument: painting does not work it out from the rate. The ticks sit at fixed places from 0 to
 * 1000, and the full scale changes only their labels.
 */
#include "gui/pages/speedtest/speed_gauge.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/core.h>
#include <imgui.h>

#include "gui/format/format.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {
namespace {

// ln(1000 + 1): the top tick, 1000, lands on fraction 1, and the + 1 puts 0 on fraction 0.
constexpr float LN_1001 = 6.908755f;
constexpr float START_RAD = 3.6651914f;  // 210 degrees
constexpr float SWEEP_RAD = 4.1887903f;  // 240 degrees
constexpr int TRACK_POINTS = 65;
constexpr std::array<float, 9> TICKS{0, 1, 5, 10, 50, 100, 250, 500, 1000};

ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Screen y grows downwards, so the sine is subtracted: angles run counter-clockwise and 90 degrees
// is straight up.
ImVec2 at_angle(ImVec2 centre, float radius, float theta) {
  return ImVec2(centre.x + radius * std::cos(theta), centre.y - radius * std::sin(theta));
}

// The open polyline from 210 degrees to `end_t` along the track, 64 even steps and its end point.
void arc(ImDrawList* dl, ImVec2 centre, float radius, float end_t, ImVec2 end_point, ImU32 colour, float width) {
  std::array<ImVec2, TRACK_POINTS> points;
  for (int i = 0; i < TRACK_POINTS - 1; ++i) points[i] = at_angle(centre, radius, gauge_angle(end_t * i / 64.0f));
  // Taken from the caller, not computed again, so the line stops exactly at the centre of the
  // round cap drawn there.
  points[TRACK_POINTS - 1] = end_point;
  dl->AddPolyline(points.data(), TRACK_POINTS, colour, ImDrawFlags_None, width);
}

}  // namespace

double gauge_display_value(double bytes_per_sec, bool bytes_mode) {
  return (bytes_mode ? bytes_per_sec : bytes_per_sec * 8) / 1'000'000;
}

double gauge_full_scale(double bytes_per_sec, bool bytes_mode) {
  const double v = gauge_display_value(bytes_per_sec, bytes_mode);
  // The comparison below is strict: 980 stays on 1,000, while 5,000 moves to 10,000, whose limit
  // is 9,800. A NaN fails it at once and keeps 1,000.
  double full = 1000;
  while (full < 1'000'000 && v > full * 98 / 100) full *= 10;
  return full;
}

float gauge_fraction(double bytes_per_sec, float full_scale, bool bytes_mode) {
  // Brings the value back to the ticks' 0 to 1000: 5,000 on a 10,000 scale becomes 500, and ln 501
  // / ln 1001 is about 0.90.
  const float value = static_cast<float>(gauge_display_value(bytes_per_sec, bytes_mode) / (full_scale / 1000.0));
  const float t = std::log(std::max(value, 0.0f) + 1) / LN_1001;
  // A NaN gets through both std::max and std::clamp, so it is turned into 0 here before it can
  // reach the drawing coordinates.
  return std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
}

float gauge_angle(float t) { return START_RAD - SWEEP_RAD * t; }

std::string gauge_tick_label(float v, float full_scale) {
  // Under 10,000 the tick 5 reads "50" and the tick 250 reads "2.5k".
  const float shown = v * full_scale / 1000;
  if (shown == 0) return "0";
  if (shown < 1000) return fmt::format("{}", static_cast<long long>(std::lround(shown)));
  const float k = shown / 1000;
  if (k == std::floor(k)) return fmt::format("{}k", static_cast<long long>(k));
  return fmt::format("{:.1f}k", k);
}

float result_gauge_size(float available_pt) {
  const float w = std::max(available_pt - 60, 240.0f);
  // 400 points give 340 / 2 - 24 = 146; from 408 on the result stays at 150, below 308 at 100.
  return std::clamp(w / 2 - 24, 100.0f, 150.0f);
}

void paint_speed_gauge(double bytes_per_sec, float size, float full_scale, bool active, bool show_value) {
  const Palette& p = current_palette();
  const float pt = pt_scale();
  const float s = size * pt / 300;
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  const ImVec2 box(size * pt, 210 * s);
  // Reserves the rectangle in the layout; the painting after it uses screen coordinates and moves
  // no cursor. ImGui asserts on a zero size, so `size` must be above 0.
  ImGui::InvisibleButton("##speed_gauge", box, ImGuiButtonFlags_None);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 centre(top_left.x + box.x / 2, top_left.y + 130 * s);
  const float r = 105 * s;
  const bool bytes = rate_in_bytes();
  const float t = gauge_fraction(bytes_per_sec, full_scale, bytes);

  const ImU32 track = col(p.inactive.bg_fill);
  const ImU32 accent = col(p.selection_bg);
  const ImU32 ticks = col(weak_text_colour());
  const ImU32 needle = active ? accent : col(p.text);
  const ImVec2 start_point(centre.x - 0.8660254f * r, centre.y + 0.49999997f * r);
  const ImVec2 end_point(centre.x + 0.8660253f * r, centre.y + 0.5000001f * r);

  arc(dl, centre, r, 1.0f, end_point, track, 11 * s);
  // Circles of half the line width, 5.5 of 11, round the ends of the track.
  dl->AddCircleFilled(start_point, 5.5f * s, track);
  dl->AddCircleFilled(end_point, 5.5f * s, track);

  if (t > 0.005f) {
    const ImVec2 arc_end = at_angle(centre, r, gauge_angle(t));
    arc(dl, centre, r, t, arc_end, accent, 11 * s);
    dl->AddCircleFilled(start_point, 5.5f * s, accent);
    dl->AddCircleFilled(arc_end, 5.5f * s, accent);
  }

  ImFont* font = ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault : ImGui::GetFont();
  // Labels shrink with the dial only down to 8 points; a 150-point dial would give 5.5.
  const float label_px = std::max(11 * size / 300, 8.0f) * pt;
  for (float v : TICKS) {
    const float theta = gauge_angle(std::clamp(std::log(v + 1) / LN_1001, 0.0f, 1.0f));
    dl->AddLine(at_angle(centre, 97 * s, theta), at_angle(centre, 112.5f * s, theta), ticks, 1.5f * pt);
    const std::string label = gauge_tick_label(v, full_scale);
    const ImVec2 extent = font->CalcTextSizeA(label_px, 1e9f, 0, label.c_str());
    const ImVec2 mid = at_angle(centre, 83 * s, theta);
    dl->AddText(font, label_px, ImVec2(mid.x - extent.x / 2, mid.y - extent.y / 2), ticks, label.c_str());
  }

  const float theta = gauge_angle(t);
  // Half the needle's base, at a right angle to its direction, with y negated as in at_angle. The
  // hub covers the base, and the tip ends at 75 units, short of the labels at 83.
  const ImVec2 side(3.5f * s * std::cos(theta + 1.5707964f), -3.5f * s * std::sin(theta + 1.5707964f));
  dl->AddTriangleFilled(ImVec2(centre.x + side.x, centre.y + side.y), ImVec2(centre.x - side.x, centre.y - side.y),
                        at_angle(centre, r - 30 * s, theta), needle);
  dl->AddCircleFilled(centre, 7 * s, needle);
  dl->AddCircleFilled(centre, 2.6f * s, col(p.panel_fill));

  if (show_value) {
    const std::string text = format_rate(std::max(bytes_per_sec, 0.0));
    const float px = std::max(24 * size / 300, 13.0f) * pt;
    const ImVec2 extent = font->CalcTextSizeA(px, 1e9f, 0, text.c_str());
    dl->AddText(font, px, ImVec2(centre.x - extent.x / 2, top_left.y + box.y - 14 * s - extent.y / 2), col(p.text),
                text.c_str());
  }
}

}  // namespace quarn::gui
