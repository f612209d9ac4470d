/*
 * Builds the small widgets and texts shared by the speed-test views and the hardware test. The
 * functions keep no state: data comes in by argument, and a choice goes back through a reference
 * that is written only on a click. Text is composed apart from drawing where possible, so the
 * strings can be had without an ImGui frame. As on the page itself, a widget is recorded in the
 * item table right after it is drawn, because the rectangle comes from ImGui's last item.
 */
#include "gui/pages/speedtest/speedtest_pieces.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <imgui.h>

#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/speedtest/speed_gauge.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

// Records each entry as enabled and without a translation key, so it suits widgets that are not
// drawn inside a disabled range.
void record_last(ItemTable& items, std::string id, std::string label) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({std::move(id), "", std::move(label), {min.x, min.y, size.x, size.y}, true});
}

// A column width of 0 gives a negative pad, which leaves the item at the left edge;
// speed_gauge_column's default relies on this.
void centre_next(float width_px, float column_px) {
  const float pad = (column_px - width_px) / 2;
  if (pad > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + pad);
}

}  // namespace

std::string bench_order_face(std::uint8_t order) {
  switch (order) {
    case 1: return translate_or("bench.sort.speed", "By speed");
    case 2: return translate_or("bench.sort.name", "By name");
    // Any value other than 1 or 2 gets the default wording, so an unexpected stored order still
    // has a caption.
    default: return translate_or("bench.sort.default", "Default order");
  }
}

// The highlighted tab follows `hardware`, not `chosen`. Without a click `chosen` is left alone, so
// the caller can tell "no choice" from tab 0.
void speedtest_tabs(ItemTable& items, bool hardware, std::optional<std::uint8_t>& chosen) {
  const Rgba accent = current_palette().selection_bg;
  if (tab_button(items, "speedtest.tab_network", translate_or("speedtest.tab_network", "Network"), !hardware, accent))
    chosen = 0;
  ImGui::SameLine();
  if (tab_button(items, "speedtest.tab_hardware", translate_or("speedtest.tab_hardware", "Hardware"), hardware, accent))
    chosen = 1;
}

void speed_gauge_column(ItemTable& items, std::string_view caption_key, std::string_view fallback, double rate,
                        float gauge_pt, double full_scale, float column_px) {
  ImGui::BeginGroup();
  const std::string caption = translate_or(caption_key, fallback);
  // The width is measured at the same point size the text is drawn with; if the two differ, the
  // text is off centre.
  centre_next(sized_text_width(caption, 12), column_px);
  sized_text(items, caption, 12, current_palette().text);
  centre_next(gauge_pt * pt_scale(), column_px);
  paint_speed_gauge(rate, gauge_pt, static_cast<float>(full_scale), false, false);
  // The entry's id is derived from the caption key, so "speedtest.download" is recorded as
  // "speedtest.download_gauge".
  record_last(items, std::string(caption_key) + "_gauge", format_rate(rate));
  const std::string text = format_rate(rate);
  centre_next(sized_text_width(text, 16), column_px);
  sized_text(items, text, 16, strong_text_colour());
  ImGui::EndGroup();
}

std::vector<std::string> speedtest_result_lines(const ResultDetails& d) {
  std::vector<std::string> lines;
  if (d.rtt_ms) lines.push_back(fmt::format("{} {:.1f} ms", translate_or("speedtest.rtt", "Ping (RTT)"), *d.rtt_ms));
  // One known end is enough for the line: "Oslo" with no destination and the label "S1" gives
  // "Oslo → S1". With neither end known the line is left out, even if there is a server label.
  if (d.from || d.to)
    lines.push_back(d.from.value_or("\u2014") + " \u2192 " + (d.to ? *d.to : d.server_label));
  for (const SpeedtestLinkRate& link : d.links)
    lines.push_back(fmt::format("{}   \u2193 {}   \u2191 {}", link.label, format_rate(link.down_bps),
                                format_rate(link.up_bps)));
  return lines;
}

void speedtest_result_details(ItemTable& items, const ResultDetails& details) {
  for (const std::string& line : speedtest_result_lines(details)) sized_text(items, line, 10.5f, weak_text_colour());
}

// Passes the section body back to the page's code, so draw_speedtest_history reaches the runs
// through this call.
void speedtest_history_body(GuiApp& app) { draw_speedtest_runs(app); }

void bench_sort_row(ItemTable& items, const BenchReport& report, std::uint8_t& order) {
  ImGui::AlignTextToFramePadding();
  const std::string when = short_local_time(static_cast<std::int64_t>(report.when_ms));
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(weak_text_colour().r, weak_text_colour().g, weak_text_colour().b,
                                                weak_text_colour().a));
  ImGui::TextUnformatted(when.c_str());
  ImGui::PopStyleColor();
  items.add_text(when);
  ImGui::SameLine();
  // Taken before the menu is handled, so a new choice appears in the closed box on the next frame.
  const std::string preview = bench_order_face(order);
  ImGui::SetNextItemWidth(150 * pt_scale());
  const bool open = ImGui::BeginCombo("##bench.sort", preview.c_str());
  record_last(items, "bench.sort", preview);
  // EndCombo may only be called when BeginCombo returned true, so the closed case has to leave
  // here.
  if (!open) return;
  for (std::uint8_t v = 0; v < 3; ++v) {
    const std::string text = bench_order_face(v);
    // The number after "##" keeps the entries distinct for ImGui even if two translations read the
    // same.
    if (ImGui::Selectable((text + "##bench.sort." + std::to_string(v)).c_str(), order == v)) order = v;
    record_last(items, "bench.sort." + std::to_string(v), text);
  }
  ImGui::EndCombo();
}

std::string peer_endpoint_text(const PeerEndpoint& endpoint) {
  std::string text = endpoint.name.value_or("\u2014") + "  ";
  if (endpoint.address) text += "\u00b7 " + *endpoint.address;
  return text;
}

std::string peer_rtt_text(std::optional<std::uint32_t> rtt_ms) {
  return rtt_ms ? fmt::format("{} ms", *rtt_ms) : std::string("\u2014");
}

void peer_speedtest_endpoints(ItemTable& items, const PeerEndpoints& e) {
  const std::string rows[3][2] = {
      {translate_or("speedtest.host", "Host"), peer_endpoint_text(e.host)},
      {translate_or("speedtest.client", "Client"), peer_endpoint_text(e.client)},
      {translate_or("speedtest.rtt", "Ping (RTT)"), peer_rtt_text(e.rtt_ms)},
  };
  // As wide as its texts: the grid sits beside other content in windows that fit what they hold.
  float label_w = 0, value_w = 0;
  for (const auto& row : rows) {
    label_w = std::max(label_w, ImGui::CalcTextSize(row[0].c_str()).x);
    value_w = std::max(value_w, ImGui::CalcTextSize(row[1].c_str()).x);
  }
  const float pad = ImGui::GetStyle().CellPadding.x;
  // Two columns with padding on both sides make four paddings: widths of 60 and 120 with a padding
  // of 4 give 196 pixels. When BeginTable returns false, EndTable must not be called, and nothing
  // is recorded.
  if (!ImGui::BeginTable("peer-speedtest-endpoints", 2, ImGuiTableFlags_SizingFixedFit,
                         ImVec2(label_w + value_w + 4 * pad, 0)))
    return;
  ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, label_w);
  ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthFixed, value_w);
  for (const auto& row : rows) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    muted_label(items, row[0]);
    ImGui::TableNextColumn();
    kit_label(items, row[1]);
  }
  ImGui::EndTable();
  // After EndTable the last item is the whole table, so the entry covers the grid, labelled with
  // the host's text.
  record_last(items, "peer_speedtest.endpoints", rows[0][1]);
}

void peer_speedtest_close_button(ItemTable& items, bool finished, bool& close_requested) {
  const std::string label = finished ? translate_or("common.ok", "OK") : translate_or("common.cancel", "Cancel");
  const float pt = pt_scale();
  const ImVec2 text = ImGui::CalcTextSize(label.c_str());
  // The text can widen the button beyond its minimum: at scale 1 with a padding of 4, a 100-pixel
  // label gives 140 and a 150-pixel label gives 158.
  const ImVec2 size(std::max(140 * pt, text.x + 2 * ImGui::GetStyle().FramePadding.x), std::max(32 * pt, text.y));
  // The visible label is part of the ImGui identity, so when Cancel turns into OK a press begun on
  // one does not count as a click on the other. The flag is only ever set here; clearing it is up
  // to the caller.
  if (ImGui::Button((label + "##peer_speedtest.close").c_str(), size)) close_requested = true;
  record_last(items, "peer_speedtest.close", label);
}

}  // namespace quarn::gui
