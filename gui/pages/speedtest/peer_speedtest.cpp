#include "gui/pages/speedtest/peer_speedtest.hpp"

#include <fmt/core.h>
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
constexpr float PANEL_MIN_PT = 380;

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

void centred_label(ItemTable& items, const std::string& text, float column_px) {
  const float pad = (column_px - ImGui::CalcTextSize(text.c_str()).x) / 2;
  if (pad > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + pad);
  kit_label(items, text);
}

void grid_row(ItemTable& items, const std::string& label, const std::string& value) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  kit_label(items, label);
  ImGui::TableSetColumnIndex(1);
  kit_label(items, value);
}

}  // namespace

PeerGaugeStatus peer_gauge_status(bool finished, bool data_flowing, bool peer_too_old) {
  if (finished) return PeerGaugeStatus::Average;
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
    const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
    items.add_item({"speedtest.peer_gauge", "", format_rate(rate), {min.x, min.y, size.x, size.y}, true});
  }
  switch (peer_gauge_status(finished, data_flowing, peer_too_old)) {
    case PeerGaugeStatus::Average:
      centred_label(items, translate_or("speedtest.avg", "average"), column);
      break;
    case PeerGaugeStatus::Measuring: {
      const float pad = column / 2 - 60 * pt;
      if (pad > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + pad);
      spinner(14, repaint);
      ImGui::SameLine();
      kit_label(items, translate_or("speedtest.running", "Measuring\u2026"));
      break;
    }
    case PeerGaugeStatus::PeerTooOld:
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

std::string peer_row_text(const PeerSide& side) {
  if (!side.value) return side.detail ? *side.detail : "\u2014";
  if (!side.detail) return *side.value;
  return *side.value + "  \u00b7 " + *side.detail;
}

void draw_peer_speedtest_panel(ItemTable& items, const PeerPanelInput& in, bool& open, const RepaintHandle* repaint) {
  const float pt = pt_scale();
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(PANEL_MIN_PT * pt, 0));
  const float pad = (PANEL_MIN_PT - GAUGE_PT) / 2 * pt;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + pad);
  draw_peer_speedtest_gauge(items, in.rate, in.finished, in.data_flowing, in.peer_too_old, repaint);
  space(8);
  ImGui::Separator();
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8 * pt, 3 * pt));
  if (ImGui::BeginTable("peer-speedtest-grid", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    const PeerSide& host = in.started_here ? in.own : in.peer;
    const PeerSide& client = in.started_here ? in.peer : in.own;
    grid_row(items, translate_or("speedtest.host", "Host"), peer_row_text(host));
    grid_row(items, translate_or("speedtest.client", "Client"), peer_row_text(client));
    grid_row(items, translate_or("speedtest.rtt", "Ping (RTT)"),
             in.rtt_ms ? fmt::format("{:.1f} ms", *in.rtt_ms) : std::string("\u2014"));
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  space(10);
  if (kit_button(items, "common.ok", translate_or("common.ok", "OK"))) open = false;
  ImGui::SameLine();
  if (kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"))) open = false;
  space(2);
  ImGui::EndGroup();
}

}  // namespace quarn::gui
