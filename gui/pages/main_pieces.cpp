/*
 * Small parts of the main pages, each drawn straight into the current ImGui window: notices, the
 * send target choice, the start tiles, the activity view and the face of the account button. They
 * keep no state between frames; what the user did goes back through a return value, an output
 * argument or the app object. Where plain ImGui calls do the drawing, the text or rectangle is
 * entered in the item table by hand right after.
 */
#include "gui/pages/main_pieces.hpp"

#include <algorithm>

#include <imgui.h>

#include "core/clock.hpp"
#include "gui/app/view_helpers.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/widgets/bodies/page_bodies.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// This reads the rectangle of the last ImGui item, so it must directly follow the widget it
// records. Anything drawn in between would be recorded in its place.
void record_last(ItemTable& items, std::string_view id, std::string_view key, std::string_view label) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({std::string(id), std::string(key), std::string(label), {min.x, min.y, size.x, size.y}, true});
}

void dimmed_wrapped(ItemTable& items, const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
  // The text goes through "%s" so that a percent sign in a translation is printed and not read as
  // a format.
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
  items.add_text(text);
}

}  // namespace

void page_banners(GuiApp& app) {
  update_download_url(app);
  notice_frame(app);
}

// The lines are still drawn in the frame in which the header row reports the dismissal. The
// notices are read-only here, so clearing them is up to the caller.
bool notice_frame_body(ItemTable& items, Rgba accent, std::span<const std::string> notices) {
  const bool dismissed = notices_header_row(items, accent);
  for (const std::string& line : notices) {
    const std::string text = "\u2022 " + line;
    ImGui::TextWrapped("%s", text.c_str());
    items.add_text(text);
  }
  return dismissed;
}

// `chosen` is written only on a click, also on the choice that is already selected; otherwise it
// keeps the caller's value.
void send_target_toggle(ItemTable& items, std::uint8_t mode, std::optional<std::uint8_t>& chosen) {
  struct Choice {
    const char* key;
    const char* fallback;
    std::uint8_t mode;
  };
  static constexpr Choice CHOICES[] = {{"offer.target_code", "With a code", 0}, {"offer.target_tag", "To a @tag", 1}};
  bool first = true;
  for (const Choice& c : CHOICES) {
    if (!first) ImGui::SameLine();
    first = false;
    const std::string label = translate_or(c.key, c.fallback);
    // A selectable without a size stretches to the right edge and would leave no room for the
    // second one. The visible label alone is measured, before the "##" part that keeps the ids
    // apart if two translations are equal.
    const ImVec2 size = ImGui::CalcTextSize(label.c_str());
    if (ImGui::Selectable((label + "##" + c.key).c_str(), mode == c.mode, 0, size)) chosen = c.mode;
    record_last(items, c.key, c.key, label);
  }
}

// Each tile is a group under its own id, so both may use the same widget names. The flat item at
// the top of a group sets its least width: 200 points at a scale of 1.5 are 300 pixels, and the
// second tile follows after a gap of 45. Wider content pushes the second tile further right. The
// outer group lets the caller treat the row as one item.
void start_tiles_row(float first_width, float second_width, const std::function<void()>& first,
                     const std::function<void()>& second) {
  const float s = pt_scale();
  ImGui::BeginGroup();
  ImGui::PushID("tile-1");
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(first_width * s, 0));
  first();
  ImGui::EndGroup();
  ImGui::PopID();
  ImGui::SameLine(0, 30 * s);
  ImGui::PushID("tile-2");
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(second_width * s, 0));
  second();
  ImGui::EndGroup();
  ImGui::PopID();
  ImGui::EndGroup();
}

void activity_empty_state(GuiApp& app) {
  const float s = pt_scale();
  heading_label(app.items, translate_or("activity.empty_title", "No transfer activity"));
  ImGui::Dummy(ImVec2(0, 6 * s));
  dimmed_wrapped(app.items, translate_or("activity.empty_body", "Start a send or receive task to see live progress here."));
  ImGui::Dummy(ImVec2(0, 14 * s));
  if (kit_button(app.items, "page.send_title", translate_or("page.send_title", "Send files"))) switch_page(app, PAGE_SEND);
}

void activity_code_row(GuiApp& app, Frame& frame, std::string_view code) {
  kit_label(app.items, translate_or("form.code", "Code"));
  const float s = pt_scale();
  // The row is a child window of fixed height that takes the remaining width, so a long code is
  // clipped there and does not widen the page. ImGui needs the EndChild whatever BeginChild
  // returned.
  ImGui::BeginChild("activity-code", ImVec2(0, ImGui::GetFrameHeightWithSpacing() + 8 * s), false,
                    ImGuiWindowFlags_NoScrollbar);
  ImGui::AlignTextToFramePadding();
  kit_label(app.items, code);
  ImGui::SameLine();
  if (kit_button(app.items, "form.copy", translate_or("form.copy", "Copy"))) {
    frame.set_clipboard_text(code);
    app.toast = std::pair{translate_or("common.copied", "Copied to clipboard"), app_clock().mono_now()};
  }
  ImGui::EndChild();
}

void activity_file_rows(ItemTable& items, std::span<const std::pair<std::string, std::string>> files) {
  for (const auto& [name, state] : files) {
    kit_label(items, name);
    ImGui::SameLine();
    muted_label(items, state);
  }
}

// This only paints and reserves space; it handles no click. The row is as high as the taller of
// picture and text line, and all three parts are centred on its middle: with a 24 pixel picture
// and a 16 pixel line, the name starts 4 pixels down.
void account_button_face(ItemTable& items, std::optional<std::uintptr_t> texture, float size_pt,
                         std::string_view name, std::size_t max_chars) {
  const float s = pt_scale();
  const float d = size_pt * s;
  const float row = std::max(d, ImGui::GetTextLineHeight());
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const Palette& p = current_palette();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(d, row));
  const ImVec2 centre(at.x + d / 2, at.y + row / 2);
  // A corner radius of half the side turns the square picture into a disc. Without a texture, or
  // with id 0, a plain disc of the same size keeps the layout unchanged.
  if (texture && *texture != 0)
    draw->AddImageRounded(reinterpret_cast<ImTextureID>(*texture), ImVec2(centre.x - d / 2, centre.y - d / 2),
                          ImVec2(centre.x + d / 2, centre.y + d / 2), ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, d / 2);
  else
    draw->AddCircleFilled(centre, d / 2, col(p.inactive.bg_fill), 32);
  ImGui::SameLine(0, 6 * s);
  const std::string shown = ellipsize(name, max_chars);
  const float text_y = at.y + (row - ImGui::GetTextLineHeight()) / 2;
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, text_y));
  kit_label(items, shown);
  ImGui::SameLine(0, 3 * s);
  const ImVec2 t = ImGui::GetCursorScreenPos();
  const float side = 10 * s;
  // Only x is taken from the cursor. The height is worked out again from the row's top, because
  // the cursor now follows the lowered text line.
  ImGui::SetCursorScreenPos(ImVec2(t.x, at.y + (row - side) / 2));
  ImGui::Dummy(ImVec2(side, side));
  const ImVec2 c(t.x + side / 2, at.y + row / 2);
  const ImVec4 dim = ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
  draw->AddTriangleFilled(ImVec2(c.x - 3.5f * s, c.y - 2 * s), ImVec2(c.x + 3.5f * s, c.y - 2 * s),
                          ImVec2(c.x, c.y + 3 * s), ImGui::GetColorU32(dim));
  // One entry covers the whole face, from the picture's left edge to the right edge of the
  // triangle's 10 point cell, and carries the name as shortened.
  items.add_item({"account.face", "", shown, {at.x, at.y, c.x + side / 2 - at.x, row}, true});
}

}  // namespace quarn::gui
