/*
 * Draws the pieces of the cloud window with Dear ImGui: view tabs, the connecting row, folder
 * rows, the share table's header and card details, the plan line and two questions. The functions
 * keep no state of their own; each is called once per frame and reports a click or key through its
 * return value, leaving the caller to act on it. Sizes are given in points and multiplied by the
 * factor from pt(). What is drawn is also entered in the ItemTable, either by the kit's widgets or
 * directly here.
 */
#include "gui/widgets/bodies/cloud_bodies.hpp"

#include <algorithm>

#include <imgui.h>

#include "core/display_text.hpp"
#include "gui/format/format.hpp"
#include "gui/format/upper_case.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

// Pixels per point, taken from the default font against a base size of 15: a 30-pixel font gives
// 2, so an 18-point button becomes 36 pixels. Without a default font the factor is 1.
float pt() { return ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault->FontSize / 15.0f : 1.0f; }

// Reads the rectangle of the item ImGui submitted last, so it must be called right after its
// widget, before another one is submitted.
void record_last(ItemTable& items, std::string id, std::string label) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({std::move(id), "", std::move(label), {min.x, min.y, size.x, size.y}, true});
}

// A question's text, wrapped at a width that keeps the window readable.
void question_text(ItemTable& items, const std::string& text) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420 * pt());
  kit_label(items, text);
  ImGui::PopTextWrapPos();
}

}  // namespace

// Gives a view only in the frame its tab is clicked, otherwise nothing; the caller keeps the
// current view and passes it back as shares_shown. The count is part of the visible label, as in
// "Shared links (3)", while the key stays the same.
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

// Gives true only in the frame the retry button is clicked. Without an error the row ends after
// the heading, so there is no button and the result is false.
bool cloud_connection_row(ItemTable& items, const std::optional<std::string>& error, const RepaintHandle* repaint,
                          std::string_view retry_key) {
  const float s = pt();
  const float top = ImGui::GetCursorScreenPos().y;
  // The heading font is pushed just to measure its line height, which is needed before the spinner
  // is placed. With a 24-pixel line at scale 1 the spinner sits (24 - 18) / 2 = 3 pixels down; a
  // line shorter than the spinner gives 0.
  ImGui::PushFont(fonts().heading);
  const float line = ImGui::GetTextLineHeight();
  ImGui::PopFont();
  // The spinner centred on the heading's line.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top + std::max(0.0f, (line - 18 * s) / 2)));
  spinner(18, repaint);
  ImGui::SameLine();
  // SameLine continues at the spinner's lowered height, so y is set back to the top of the row for
  // the heading.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top));
  heading_label(items, translate_or("cloud.connecting", "connecting to your cloud\xE2\x80\xA6"));
  if (!error) return false;
  ImGui::Dummy(ImVec2(0, 8 * s));
  ImGui::PushTextWrapPos(0);
  coloured_label(items, "\xE2\x9C\x95 " + *error, current_palette().error);
  ImGui::PopTextWrapPos();
  // retry_key serves both as the button's key and as the translation key of its label, so callers
  // can tell their retry buttons apart.
  return kit_button(items, retry_key, translate_or(retry_key, "Retry"));
}

// Draws one folder row and tells whether its arrow or its name was clicked. The row doesn't change
// expanded or open_path itself; the caller does so and passes the new values in the next frame.
TreeRowClick cloud_tree_row(ItemTable& items, std::string_view id_prefix, int depth, bool expanded,
                            const std::string& path, std::string_view open_path, std::string_view name) {
  const float s = pt();
  TreeRowClick click = TreeRowClick::None;
  const std::string prefix(id_prefix);
  // Rows share the "##toggle" suffix and may show equal folder names, so the path goes on the ID
  // stack to keep their widget IDs apart. The matching PopID must be reached on every way out.
  ImGui::PushID(path.c_str());
  if (depth > 0) {
    // An empty item makes the indent: depth 3 at scale 1 moves the arrow 48 pixels right. Depth 0
    // skips it.
    ImGui::Dummy(ImVec2(16 * s * static_cast<float>(depth), 0));
    ImGui::SameLine(0, 0);
  }
  const char* arrow = expanded ? "\xE2\x96\xBE" : "\xE2\x96\xB8";
  const ImVec2 glyph = ImGui::CalcTextSize(arrow);
  // At least 18 by 20 points, growing when the arrow glyph is larger. The frame padding is set to
  // zero below so that it takes no room from the glyph.
  const ImVec2 button(std::max(18 * s, glyph.x + 4 * s), std::max(20 * s, glyph.y + 2 * s));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  if (ImGui::Button((std::string(arrow) + "##toggle").c_str(), button)) click = TreeRowClick::Toggle;
  ImGui::PopStyleVar();
  record_last(items, prefix + "_toggle." + path, arrow);
  ImGui::SameLine();
  const std::string label = std::string(icon_glyph(Icon::Folder)) + " " + std::string(name);
  if (ImGui::Selectable(label.c_str(), path == open_path)) click = TreeRowClick::Open;
  record_last(items, prefix + "_folder." + path, label);
  ImGui::PopID();
  return click;
}

// The empty item reserves the full cell whatever the title's length, so an empty title still holds
// its column open. The text is painted over it through the draw list and clipped to the cell,
// which keeps a long translation out of the next column; the table still records the whole title.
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

// Spacing of 0 between the cells makes each column start exactly at the sum of the widths before
// it. The group lets the caller place the header as a single item.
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

// Paints one line in a fixed-height strip, clipping what doesn't fit, while the full text goes
// into the table. The creation time is formatted as UTC.
void share_card_details(ItemTable& items, std::string_view path, std::int64_t created_at, float width_pt) {
  const float s = pt();
  const std::string text =
      std::string(path) + " \u00b7 " +
      translate_args("cloud.share_created_on", "created {date}", {{"date", format_utc_datetime(created_at)}});
  ImFont* font = ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault : ImGui::GetFont();
  const float px = 11.5f * s, height = SHARE_DETAILS_HEIGHT * s, width = width_pt * s;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, height));
  // Measured at the same font and size AddText uses below, since ImGui's current font may differ
  // and would put the line off centre.
  const ImVec2 size = font->CalcTextSizeA(px, 1e9f, 0, text.c_str());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(at, ImVec2(at.x + width, at.y + height), true);
  dl->AddText(font, px, ImVec2(at.x, at.y + (height - size.y) / 2), ImGui::GetColorU32(ImGuiCol_TextDisabled),
              text.c_str());
  dl->PopClipRect();
  items.add_text(text);
}

void plan_line(ItemTable& items, std::string_view plan, const std::optional<std::string>& max_file_size) {
  // Escaping comes last, so it sees the upper-cased text and its own escapes are not changed to
  // upper case.
  kit_label(items, translate_args("cloud.plan_line", "Plan: {plan}", {{"plan", escape_unsafe_chars(upper_case_full(plan))}}));
  if (!max_file_size) return;
  ImGui::SameLine();
  muted_label(items, "\u00b7 " + translate_args("host.max_file_size", "Max file size: {limit}", {{"limit", *max_file_size}}));
}

std::string revoke_share_text(std::string_view path) {
  return translate_args("cloud.revoke_confirm_body",
                        "People with the link to \xE2\x80\x9C{path}\xE2\x80\x9D will no longer be able to download it.",
                        {{"path", std::string(path)}});
}

// Gives nothing while the question is open. A clicked button wins over a key pressed in the same
// frame, and the confirm key wins over the cancel key.
std::optional<RevokeChoice> revoke_share_body(ItemTable& items, std::string_view path, const QuestionButtons& buttons) {
  question_text(items, revoke_share_text(path));
  ImGui::Dummy(ImVec2(0, 8 * pt()));
  std::optional<RevokeChoice> choice;
  ImGui::BeginGroup();
  if (buttons.button("cloud.share_revoke", translate_or("cloud.share_revoke", "Revoke"), true, current_palette().error))
    choice = RevokeChoice::Revoke;
  ImGui::SameLine();
  if (buttons.button("common.cancel", translate_or("common.cancel", "Cancel"), false, std::nullopt))
    choice = RevokeChoice::Cancel;
  ImGui::EndGroup();
  const DialogKeys keys = buttons.keys();
  if (choice) return choice;
  if (keys.confirm) return RevokeChoice::Revoke;
  if (keys.cancel) return RevokeChoice::Cancel;
  return std::nullopt;
}

// Answers in the same order as revoke_share_body: click, confirm key, cancel key. The confirm key
// keeps both files, matching the button passed as true, so replacing the existing file always
// takes a click on its own button.
std::optional<DownloadChoice> download_conflict_body(ItemTable& items, std::string_view name, std::string_view detail,
                                                     const QuestionButtons& buttons) {
  const float s = pt();
  question_text(items, translate_args("cloud.download_conflict_body",
                                      "\u201c{name}\u201d already exists in the download folder.",
                                      {{"name", std::string(name)}}));
  // An empty detail draws nothing, leaving no blank line between the two sentences.
  if (!detail.empty()) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420 * s);
    muted_label(items, detail);
    ImGui::PopTextWrapPos();
  }
  ImGui::Dummy(ImVec2(0, 6 * s));
  kit_label(items, translate_or("cloud.download_conflict_question", "Choose how Quarn should save this download:"));
  ImGui::Dummy(ImVec2(0, 8 * s));
  std::optional<DownloadChoice> choice;
  ImGui::BeginGroup();
  if (buttons.button("cloud.download_replace", translate_or("cloud.download_replace", "Replace"), false, std::nullopt))
    choice = DownloadChoice::Replace;
  ImGui::SameLine();
  if (buttons.button("cloud.download_keep_both", translate_or("cloud.download_keep_both", "Keep both"), true,
                     std::nullopt))
    choice = DownloadChoice::KeepBoth;
  ImGui::SameLine();
  if (buttons.button("common.cancel", translate_or("common.cancel", "Cancel"), false, std::nullopt))
    choice = DownloadChoice::Cancel;
  ImGui::EndGroup();
  const DialogKeys keys = buttons.keys();
  if (choice) return choice;
  if (keys.confirm) return DownloadChoice::KeepBoth;
  if (keys.cancel) return DownloadChoice::Cancel;
  return std::nullopt;
}

}  // namespace quarn::gui
