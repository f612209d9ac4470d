#include "gui/pages/conversation/composer.hpp"

#include <algorithm>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "core/display_text.hpp"
#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/conversation/conversation_pieces.hpp"
#include "gui/pages/conversation/offer_cards.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/tags/chat_logic.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/layout.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {
namespace {

constexpr float SEND_ALLOWANCE_PT = 70;

bool enter_pressed() {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

}  // namespace

void contact_menu(ItemTable& items, ChatState& chat, const std::string& peer, bool trusted,
                  const ChatMenuEntries& entries, ChatActions& actions) {
  if (trusted && entries) {
    entries(chat, peer, actions);
    menu_separator();
  }
  if (menu_entry(items, "chat.remove", translate_or("chat.remove", "Remove contact"), current_palette().warn))
    actions.push_back(chat_action::RemoveContact{peer});
}

void chat_header_actions(ItemTable& items, ChatState& chat, const std::string& peer, bool trusted,
                         const ChatMenuEntries& entries, ChatActions& actions) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = start.x + ImGui::GetContentRegionAvail().x;
  const std::string menu(GLYPH_MENU);
  float x = right - kit_button_width(menu);
  ImGui::SetCursorScreenPos(ImVec2(x, start.y));
  if (kit_button(items, "chat.menu_button", menu)) ImGui::OpenPopup("chat.options");
  if (ImGui::BeginPopup("chat.options")) {
    contact_menu(items, chat, peer, trusted, entries, actions);
    ImGui::EndPopup();
  }
  if (trusted) {
    const std::string attach = translate_or("chat.attach", "Send files");
    x -= ImGui::GetStyle().ItemSpacing.x + kit_button_width(attach);
    ImGui::SetCursorScreenPos(ImVec2(x, start.y));
    if (kit_button(items, "chat.attach", attach)) actions.push_back(chat_action::SendFiles{peer});
  }
}

bool reply_banner(ItemTable& items, std::string_view preview) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = start.x + ImGui::GetContentRegionAvail().x;
  const std::string close(GLYPH_CLOSE);
  const float close_w = ImGui::CalcTextSize(close.c_str()).x + 8 * pt_scale();
  // The preview is the peer's message: escaped, as its bubble shows it.
  const std::string text = std::string(GLYPH_REPLY) + " " + escape_unsafe_chars(preview);
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + ImGui::GetStyle().FramePadding.y * 0));
  coloured_label(items, fit_with_ellipsis(text, std::max(right - start.x - close_w - 8 * pt_scale(), 1.0f)),
                 weak_text_colour());
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(right - close_w, start.y - 2 * pt_scale()));
  return close_glyph_button(items, "chat.reply_cancel");
}

bool composer_row(ItemTable& items, std::string& draft, std::string_view id) {
  const float s = pt_scale();
  const std::string field = "##chat.input." + std::string(id);
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - SEND_ALLOWANCE_PT * s, 1.0f));
  const std::string hint = translate_or("chat.input_placeholder", "Message\xE2\x80\xA6");
  ImGui::InputTextWithHint(field.c_str(), hint.c_str(), &draft);
  record_last_item(items, "chat.input", "chat.input_placeholder", draft, true);
  bool send = false;
  if (ImGui::IsItemDeactivated() && enter_pressed()) {
    send = true;
    ImGui::SetKeyboardFocusHere(-1);
  }
  ImGui::SameLine();
  const bool filled = !trim_white_space(draft).empty();
  const std::string label = translate_or("chat.send", "Send");
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImGui::BeginDisabled(!filled);
  if (ImGui::Button((label + "##chat.send").c_str(), ImVec2(width, ImGui::GetFrameHeight())) && filled) send = true;
  ImGui::EndDisabled();
  record_last_item(items, "chat.send", "chat.send", label, filled);
  return send;
}

std::optional<std::string> take_outgoing_body(std::string& draft, std::optional<ReplyTo>& reply_to) {
  const std::string text(trim_white_space(draft));
  if (text.empty()) return std::nullopt;
  draft.clear();
  if (!reply_to) return text;
  std::string body = "> " + reply_to->preview + "\n" + text;
  reply_to.reset();
  return body;
}

void draw_composer(ItemTable& items, ChatState& chat, const std::string& peer, ChatActions& actions) {
  Conversation& conv = conversation_entry(peer, chat);
  if (conv.reply_to && reply_banner(items, conv.reply_to->preview)) conv.reply_to.reset();
  if (!composer_row(items, conv.draft, peer)) return;
  if (std::optional<std::string> body = take_outgoing_body(conv.draft, conv.reply_to))
    queue_outgoing_message(peer, chat, *body, actions);
}

}  // namespace quarn::gui
