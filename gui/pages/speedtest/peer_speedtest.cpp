/*
 * Draws the speed test between two machines: a gauge with a status under it, the endpoint figures
 * beside it and one button below. draw_peer_speedtest_panel lays out the whole view and calls
 * draw_peer_speedtest_gauge for its left column. The gauge takes its status from
 * peer_gauge_status, and the figures take their order from peer_panel_endpoints. No state is kept
 * here: the rate, flags and endpoints are passed in on each call.
 */
#include "gui/pages/speedtest/peer_speedtest.hpp"

#include <algorithm>
#include <cstdint>

#include <imgui.h>

#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/speedtest/speed_gauge.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

constexpr float GAUGE_PT = 300;
constexpr float COLUMN_GAP_PT = 16;
constexpr float FIGURES_TOP_PT = 70;

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

void centred_label(ItemTable& items, const std::string& text, float column_px) {
  // In a column of 300 a text 80 wide is moved in by 110. A text wider than the column starts at
  // its left edge.
  const float pad = (column_px - ImGui::CalcTextSize(text.c_str()).x) / 2;
  if (pad > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + pad);
  kit_label(items, text);
}

}  // namespace

PeerGaugeStatus peer_gauge_status(bool finished, bool data_flowing, bool peer_too_old) {
  if (finished) return PeerGaugeStatus::Average;
  // Flowing data outweighs the too-old flag: a test that delivers data is shown as measuring
  // whatever the peer's version, and the notice appears only while nothing flows.
  if (data_flowing || !peer_too_old) return PeerGaugeStatus::Measuring;
  return PeerGaugeStatus::PeerTooOld;
}

void draw_peer_speedtest_gauge(ItemTable& items, double rate, bool finished, bool data_flowing, bool peer_too_old,
                               const RepaintHandle* repaint) {
  const float pt = pt_scale();
  const float column = GAUGE_PT * pt;
  ImGui::BeginGroup();
  const double full = gauge_full_scale(rate, rate_in_bytes());
  paint_speed_gauge(rate, GAUGE_PT, static_cast<float>(full), finished, true);
  {
    // Must directly follow the gauge, whose rectangle is read here as that of the last item.
    const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
    items.add_item({"speedtest.peer_gauge", "", format_rate(rate), {min.x, min.y, size.x, size.y}, true});
  }
  switch (peer_gauge_status(finished, data_flowing, peer_too_old)) {
    case PeerGaugeStatus::Average:
      centred_label(items, translate_or("speedtest.avg", "average"), column);
      break;
    case PeerGaugeStatus::Measuring: {
      // Spinner and label start 60 points left of the column's centre, 150 - 60 = 90 points in.
      // The label is not measured, so the spinner stays in place whatever the translation's
      // length.
      const float pad = column / 2 - 60 * pt;
      if (pad > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + pad);
      spinner(14, repaint);
      ImGui::SameLine();
      kit_label(items, translate_or("speedtest.running", "Measuring\u2026"));
      break;
    }
    case PeerGaugeStatus::PeerTooOld:
      // Wraps at the column's right edge; at the window's edge the notice would widen the group
      // and push the figures aside.
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column);
      ImGui::TextWrapped("%s", translate_or("speedtest.peer_old",
                                            "The other side's quarn is too old for a host-started test \u2014 ask "
                                            "them to press Speedtest, or update their quarn.")
                                   .c_str());
      ImGui::PopTextWrapPos();
      items.add_text(translate_or("speedtest.peer_old",
                                  "The other side's quarn is too old for a host-started test \u2014 ask them to "
                                  "press Speedtest, or update their quarn."));
      break;
  }
  ImGui::EndGroup();
}

std::uint32_t peer_rtt_ms(std::uint64_t rtt_ns) {
  // Rounds half up from the remainder: 1499999 ns give 1 ms and 1500000 give 2. Adding half a
  // millisecond before dividing could overflow near the top of the range.
  const std::uint64_t ms = rtt_ns / 1'000'000 + (rtt_ns % 1'000'000 >= 500'000 ? 1 : 0);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, UINT32_MAX));
}

PeerEndpoints peer_panel_endpoints(const PeerPanelInput& in) {
  return {.host = in.started_here ? in.own : in.peer, .client = in.started_here ? in.peer : in.own,
          .rtt_ms = in.rtt_ms};
}

void draw_peer_speedtest_panel(ItemTable& items, const PeerPanelInput& in, bool& close_requested,
                               const RepaintHandle* repaint) {
  const float pt = pt_scale();
  // The outer group joins both columns into one item, so the size read after its end is the width
  // of the two together, which centres the button.
  ImGui::BeginGroup();
  draw_peer_speedtest_gauge(items, in.rate, in.finished, in.data_flowing, in.peer_too_old, repaint);
  ImGui::SameLine(0, COLUMN_GAP_PT * pt);
  // The figures beside the dial, level with its centre.
  ImGui::BeginGroup();
  space(FIGURES_TOP_PT);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8 * pt, 3 * pt));
  peer_speedtest_endpoints(items, peer_panel_endpoints(in));
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  ImGui::EndGroup();
  const float width = ImGui::GetItemRectSize().x;
  space(10);
  ImGui::Separator();
  space(6);
  // The close button centred under both columns.
  const std::string label = in.finished ? translate_or("common.ok", "OK") : translate_or("common.cancel", "Cancel");
  // Measures the label so that a long translation stays centred too. With columns 500 wide and a
  // button of 140, the button starts 180 in.
  const float button = std::max(140 * pt, ImGui::CalcTextSize(label.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x);
  const float pad = (width - button) / 2;
  if (pad > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + pad);
  peer_speedtest_close_button(items, in.finished, close_requested);
  space(2);
}

}  // namespace quarn::gui
