/*
 * Draws the parts of the transfer panel into the current ImGui window, frame by frame. Clicks
 * leave through reference parameters that are written only when something is pressed, so without a
 * click they keep the caller's value. Sizes are worked out in points and multiplied by pt_scale()
 * for ImGui, which takes pixels. Where a control is noted in the item table, its rectangle is read
 * after it is drawn, since ImGui's item queries speak of the last item.
 */
#include "gui/pages/transfer_panel_pieces.hpp"

#include <algorithm>
#include <string>

#include <imgui.h>

#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/transfer_tab.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {

void transfer_panel_entry(GuiApp& app, Frame& frame, bool busy, bool tag_mode) {
  const float s = pt_scale();
  // ImGui reports pixels and the sizing functions take points: 1500 px at a scale of 1.5 is 1000
  // pt, which gives a field of 530 pt.
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  TransferStatusInput in;
  in.busy = busy;
  in.tag_mode = tag_mode;
  in.field_width = transfer_form_width(avail.x / s);
  in.list_height = transfer_list_height(avail.y / s);
  draw_transfer_status(app, frame, in);
}

void send_file_list(GuiApp& app, const std::vector<EntryView>& entries, std::optional<std::uint64_t>& remove) {
  // The clipper places rows by multiplying, so this must match what send_file_row takes up: the
  // button's height plus the gap to the next row.
  const float row = REMOVE_BUTTON_PT * pt_scale() + ImGui::GetStyle().ItemSpacing.y;
  // Only the rows in view are drawn: a list of thousands costs what a screenful does.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(entries.size()), row);
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) send_file_row(app, entries[i], remove);
}

void send_file_row(GuiApp& app, const EntryView& e, std::optional<std::uint64_t>& remove) {
  const float s = pt_scale();
  const std::string id = "send.remove." + std::to_string(e.key);
  // The button's label is the same in each row, so the id comes from the entry's key, which also
  // keeps a row's identity when one above it goes.
  ImGui::PushID(id.c_str());
  if (ImGui::Button("\xC3\x97", ImVec2(REMOVE_BUTTON_PT * s, REMOVE_BUTTON_PT * s))) remove = e.key;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", translate_or("common.delete", "Delete").c_str());
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  app.items.add_item({id, "", "\xC3\x97", {min.x, min.y, size.x, size.y}, true});
  ImGui::PopID();
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  // After a folder part the name follows with no gap, so the two read as one path.
  if (folder_prefix_label(app.items, e.rel_path) > 0) ImGui::SameLine(0, 0);
  kit_label(app.items, e.name);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", (e.rel_path.empty() ? e.name : e.rel_path).c_str());
  ImGui::SameLine();
  muted_label(app.items, format_bytes(static_cast<std::int64_t>(e.size)));
  if (!e.pending) return;
  ImGui::SameLine();
  spinner(14, &app.repaint);
  ImGui::SameLine();
  muted_label(app.items,
              translate_or("host.hashing", "hashing\xE2\x80\xA6") + format_eta(static_cast<std::int64_t>(e.hash_eta_ms)));
}

void add_folder_button(ItemTable& items, bool& request) {
  if (kit_button(items, "host.add_folder", translate_or("host.add_folder", "Add folder\xE2\x80\xA6"))) request = true;
}

void code_style_picker(ItemTable& items, bool editable, bool& words) {
  const std::string word_codes = translate_or("form.code_words", "Words");
  const std::string random_codes = translate_or("form.code_random", "Random");
  // Chosen before the drop-down runs, so a new pick shows on the closed control from the next
  // frame.
  const std::string& face = words ? word_codes : random_codes;
  ImGui::SetNextItemWidth(CODE_STYLE_PT * pt_scale());
  if (!editable) ImGui::BeginDisabled();
  if (ImGui::BeginCombo("##code-style", face.c_str())) {
    if (ImGui::Selectable(random_codes.c_str(), !words)) words = false;
    if (ImGui::Selectable(word_codes.c_str(), words)) words = true;
    ImGui::EndCombo();
  }
  if (!editable) ImGui::EndDisabled();
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({"form.code_style_combo", "form.code_style", face, {min.x, min.y, size.x, size.y}, editable});
}

// 400 pt of room gives 380, 250 gives the floor of 300, and 700 gives the ceiling of 560.
float tag_target_area_width(float available_pt) { return std::clamp(available_pt - 20, 300.0f, 560.0f); }

void tag_target_area(GuiApp& app, const TagTargetCell& cell) {
  const float s = pt_scale();
  const float width = tag_target_area_width(ImGui::GetContentRegionAvail().x / s) * s;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  // An item of no height holds the group open to the full width, however narrow the field is; the
  // height is known only once the group has ended.
  ImGui::Dummy(ImVec2(width, 0));
  tag_target_cell(app, cell);
  ImGui::EndGroup();
  const float height = ImGui::GetItemRectSize().y;
  app.items.add_item({"offer.tag_area", "", "", {at.x, at.y, width, height}, true});
}

void toast_row(std::string_view text) {
  ImGui::BeginGroup();
  // A string_view need not end in a zero byte, so the end is passed too; unformatted text also
  // leaves a % sign as it is.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndGroup();
}

}  // namespace quarn::gui
