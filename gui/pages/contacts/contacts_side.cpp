#include "gui/pages/contacts/contacts_side.hpp"

#include <algorithm>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "core/tag.hpp"
#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/tags/pieces/chat_pieces.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {
namespace {

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

bool enter_pressed() {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

void empty_state(ItemTable& items) {
  strong_label(items, translate_or("chat.empty_title", "No contacts yet"));
  space(4);
  ImGui::PushTextWrapPos(0);
  coloured_label(items,
                 translate_or("chat.empty_body",
                              "Add a trusted contact by their @tag to chat and exchange files at quarn speed."),
                 weak_text_colour());
  ImGui::PopTextWrapPos();
}

}  // namespace

// The embedded DejaVu Sans has no media triangles (U+23F5, U+23F7): the geometric ones stand in.
std::string archived_header_text(bool open, std::size_t count) {
  return std::string(open ? "\xE2\x96\xBE" : "\xE2\x96\xB8") + "  " + translate_or("chat.archived_group", "Archived chats") +
         " (" + std::to_string(count) + ")";
}

void submit_add_contact(ChatState& chat, ChatActions& actions) {
  auto tag = normalize_tag(trim_white_space(chat.add_input));
  if (!tag) {
    chat.add_status = AddStatus{
        translate_or("tag.format_hint", "3\xE2\x80\x93" "32 characters: a\xE2\x80\x93z, 0\xE2\x80\x93" "9 and _, starting with a letter."),
        true};
    return;
  }
  chat.add_status = AddStatus{translate_args("chat.add_sent", "Request sent to {tag}.", {{"tag", "@" + *tag}}), false};
  actions.push_back(chat_action::RequestContact{std::move(*tag)});
  chat.add_input.clear();
}

void draw_add_contact(ItemTable& items, ChatState& chat, ChatActions& actions) {
  const float s = pt_scale();
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - 34 * s, 1.0f));
  const std::string hint = translate_or("chat.add_placeholder", "@tag");
  ImGui::InputTextWithHint("##chat.add_input", hint.c_str(), &chat.add_input);
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({"chat.add_input", "chat.add_placeholder", chat.add_input, {min.x, min.y, size.x, size.y}, true});
  bool submit = ImGui::IsItemDeactivated() && enter_pressed();
  ImGui::SameLine();
  const bool filled = !trim_white_space(chat.add_input).empty();
  // The button fills what the field leaves of the row, less a pixel for its right border.
  const float side = std::max(ImGui::GetContentRegionAvail().x - 1, 1.0f);
  if (!filled) ImGui::BeginDisabled();
  if (ImGui::Button("+##chat.add_button", ImVec2(side, ImGui::GetFrameHeight())) && filled) submit = true;
  if (!filled) ImGui::EndDisabled();
  const ImVec2 bmin = ImGui::GetItemRectMin(), bsize = ImGui::GetItemRectSize();
  items.add_item({"chat.add_button", "chat.add_button", "+", {bmin.x, bmin.y, bsize.x, bsize.y}, filled});
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", translate_or("chat.add_button", "Send contact request").c_str());
  if (submit) submit_add_contact(chat, actions);
}

void draw_chat_rows(ItemTable& items, ChatState& chat, const std::vector<ContactEntry>& contacts, ChatActions& actions,
                    const ChatMenuBody& menu) {
  const ChatPartition closed = partition_chats(chat, contacts, false);
  if (!closed.archived.empty()) {
    const std::string header = archived_header_text(chat.archived_expanded, closed.archived.size());
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    const Rgba weak = weak_text_colour();
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(weak.r, weak.g, weak.b, weak.a));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    if (kit_button(items, "chat.archived_group", header)) chat.archived_expanded = !chat.archived_expanded;
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
    if (chat.archived_expanded)
      for (const ContactEntry* c : partition_chats(chat, contacts).archived) draw_chat_row(items, chat, *c, actions, menu);
    ImGui::Dummy(ImVec2(0, 3 * pt_scale()));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 3 * pt_scale()));
  }
  for (const ContactEntry* c : closed.active) draw_chat_row(items, chat, *c, actions, menu);
}

void draw_contacts_side(ItemTable& items, ChatState& chat, const ContactsSideInput& in, ChatActions& actions) {
  const float s = pt_scale();
  ImGui::BeginChild("##contacts.side", ImVec2(CONTACTS_SIDE_PT * s, std::max(in.height, 1.0f)), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  draw_add_contact(items, chat, actions);
  if (chat.add_status)
    coloured_label(items, chat.add_status->text, chat.add_status->is_error ? current_palette().warn : weak_text_colour());
  space(6);
  static const std::vector<ContactEntry> none;
  const std::vector<ContactEntry>& contacts = in.contacts ? *in.contacts : none;
  if (!contacts.empty()) {
    ImGui::BeginChild("##contacts.list", ImVec2(0, 0), false);
    draw_chat_rows(items, chat, contacts, actions, in.menu);
    ImGui::EndChild();
  } else if (in.loading) {
    spinner(16, in.repaint);
    ImGui::SameLine();
    muted_label(items, translate_or("chat.history_loading", "Loading\xE2\x80\xA6"));
  } else {
    empty_state(items);
  }
  ImGui::EndChild();
}

}  // namespace quarn::gui
