#include "gui/widgets/bodies/cloud_bodies.hpp"

#include <algorithm>

#include <imgui.h>

#include "gui/format/upper_case.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

float pt() { return ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault->FontSize / 15.0f : 1.0f; }

}  // namespace

std::optional<CloudView> cloud_view_tabs(ItemTable& items, bool shares_shown, std::size_t share_count, Rgba accent) {
  std::optional<CloudView> chosen;
  if (tab_button(items, "cloud.files", translate_or("cloud.files", "Files"), !shares_shown, accent))
    chosen = CloudView::Files;
  ImGui::SameLine(0, 16 * pt());
  const std::string shares =
      translate_args("cloud.shared_links_count", "Shared links ({n})", {{"n", std::to_string(share_count)}});
  if (tab_button(items, "cloud.shared_links_count", shares, shares_shown, accent)) chosen = CloudView::Shares;
  return chosen;
}

bool cloud_connection_row(ItemTable& items, const std::optional<std::string>& error, const RepaintHandle* repaint,
                          std::string_view retry_key) {
  const float s = pt();
  const float top = ImGui::GetCursorScreenPos().y;
  ImGui::PushFont(fonts().heading);
  const float line = ImGui::GetTextLineHeight();
  ImGui::PopFont();
  // The spinner centred on the heading's line.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top + std::max(0.0f, (line - 18 * s) / 2)));
  spinner(18, repaint);
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top));
  heading_label(items, translate_or("cloud.connecting", "connecting to your cloud\xE2\x80\xA6"));
  if (!error) return false;
  ImGui::Dummy(ImVec2(0, 8 * s));
  ImGui::PushTextWrapPos(0);
  coloured_label(items, "\xE2\x9C\x95 " + *error, current_palette().error);
  ImGui::PopTextWrapPos();
  return kit_button(items, retry_key, translate_or(retry_key, "Retry"));
}

void column_header_cell(ItemTable& items, float width_pt, std::string_view title, bool strong) {
  const float s = pt();
  const float width = width_pt * s, height = 24 * s;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, height));
  const std::string text(title);
  const float y = at.y + (height - ImGui::GetTextLineHeight()) / 2;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(at, ImVec2(at.x + width, at.y + height), true);
  const Rgba c = strong_text_colour();
  dl->AddText(ImVec2(at.x, y), strong ? IM_COL32(c.r, c.g, c.b, c.a) : ImGui::GetColorU32(ImGuiCol_Text), text.c_str());
  dl->PopClipRect();
  items.add_text(text);
}

void shares_table_header(ItemTable& items, float first_column_pt) {
  ImGui::BeginGroup();
  column_header_cell(items, first_column_pt, translate_or("cloud.column_shared_item", "Shared item"));
  ImGui::SameLine(0, 0);
  column_header_cell(items, SHARE_ACCESS_WIDTH, translate_or("cloud.column_access", "Access"));
  ImGui::SameLine(0, 0);
  column_header_cell(items, SHARE_DOWNLOADS_WIDTH, translate_or("cloud.column_downloads", "Downloads"));
  ImGui::SameLine(0, 0);
  expiry_column_header(items, SHARE_EXPIRY_WIDTH);
  ImGui::SameLine(0, 0);
  column_header_cell(items, SHARE_COPY_WIDTH, "");
  ImGui::SameLine(0, 0);
  column_header_cell(items, SHARE_ACTIONS_WIDTH, translate_or("cloud.column_actions", "Actions"));
  ImGui::EndGroup();
}

void expiry_column_header(ItemTable& items, float width_pt) {
  column_header_cell(items, width_pt, translate_or("cloud.column_expiry", "Expiry"));
}

void plan_line(ItemTable& items, std::string_view plan, const std::optional<std::string>& max_file_size) {
  kit_label(items, translate_args("cloud.plan_line", "Plan: {plan}", {{"plan", upper_case_full(plan)}}));
  if (!max_file_size) return;
  ImGui::SameLine();
  muted_label(items, "\u00b7 " + translate_args("host.max_file_size", "Max file size: {limit}", {{"limit", *max_file_size}}));
}

std::string revoke_share_text(std::string_view path) {
  return translate_args("cloud.revoke_confirm_body",
                        "People with the link to \xE2\x80\x9C{path}\xE2\x80\x9D will no longer be able to download it.",
                        {{"path", std::string(path)}});
}

}  // namespace quarn::gui
