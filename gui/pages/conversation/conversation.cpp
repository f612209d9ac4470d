#include "gui/pages/conversation/conversation.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "core/clock.hpp"
#include "core/display_text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/conversation/conversation_pieces.hpp"
#include "gui/pages/conversation/message_text.hpp"
#include "gui/pages/conversation/offer_cards.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/tags/chat_logic.hpp"
#include "gui/tags/pieces/chat_pieces.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {
namespace {

constexpr float RESERVE_BASE_PT = 44;
constexpr float RESERVE_CARD_PT = 64;
constexpr float RESERVE_REPLY_PT = 24;
constexpr float HISTORY_MIN_PT = 80;
constexpr float BUBBLE_SHARE = 0.72f;
constexpr float BUBBLE_MIN_PT = 120;
constexpr float BUBBLE_MARGIN_X_PT = 10;
constexpr float BUBBLE_MARGIN_Y_PT = 6;
constexpr float BUBBLE_ROUNDING_PT = 10;
constexpr float ROW_EDGE_PT = 6;
constexpr float LABEL_PT = 10;
constexpr float SEPARATOR_PT = 6;
constexpr float CONVERSATION_INSET_PT = 8;

ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

// A separator line in the middle of `points` of space under the last item, whatever the window's
// item spacing.
void separator_with_space(float points) {
  const float gap = points * pt_scale();
  const float y = ImGui::GetItemRectMax().y;
  const float x = ImGui::GetCursorScreenPos().x;
  const float right = x + ImGui::GetContentRegionAvail().x;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(x, std::floor(y + gap / 2) + 0.5f), ImVec2(right, std::floor(y + gap / 2) + 0.5f),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
  ImGui::SetCursorScreenPos(ImVec2(x, y + gap));
}

ImFont* label_font() { return fonts().body ? fonts().body : ImGui::GetFont(); }

float label_width(std::string_view text) {
  return label_font()->CalcTextSizeA(LABEL_PT * pt_scale(), 1e9f, 0, text.data(), text.data() + text.size()).x;
}

void label_at(ImDrawList* draw, ImVec2 at, std::string_view text, Rgba colour) {
  draw->AddText(label_font(), LABEL_PT * pt_scale(), at, col(colour), text.data(), text.data() + text.size());
}

const ContactEntry* contact_of(const std::vector<ContactEntry>* contacts, const std::string& tag) {
  if (!contacts) return nullptr;
  for (const ContactEntry& c : *contacts)
    if (c.tag == tag) return &c;
  return nullptr;
}

void centred(float width) {
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - width) / 2));
}

void nothing_selected(ItemTable& items) {
  space(24);
  const std::string text = translate_or("chat.no_selection", "Select a contact to start chatting.");
  centred(ImGui::CalcTextSize(text.c_str()).x);
  kit_label(items, text);
}

// The pinned bar; true when its "✕" was clicked.
bool pinned_bar(ItemTable& items, const std::string& text) {
  bool clicked = false;
  const float w = ImGui::CalcTextSize(std::string(GLYPH_CLOSE).c_str()).x + 8 * pt_scale();
  // The text is cut to what the row leaves beside the mark and "✕", so the button stays in view.
  const float room = ImGui::GetContentRegionAvail().x - w - 2 * ImGui::GetStyle().ItemSpacing.x -
                     ImGui::CalcTextSize(std::string(icon_glyph(Icon::Pin)).c_str()).x - 4 * pt_scale();
  // The pinned text is the peer's message: escaped before it is cut, as its bubble shows it.
  pinned_message_bar(items, fit_with_ellipsis(escape_unsafe_chars(text), std::max(room, 1.0f)), icon_font_available(), [&] {
    ImGui::SetCursorPos(ImVec2(std::max(ImGui::GetCursorPosX(), ImGui::GetContentRegionAvail().x - w),
                               std::max(0.0f, (ImGui::GetFrameHeight() - ImGui::GetTextLineHeight()) / 2 - 2 * pt_scale())));
    clicked = close_glyph_button(items, "chat.unpin");
  });
  return clicked;
}

}  // namespace

float history_reserve_pt(std::size_t cards, bool replying) {
  return RESERVE_BASE_PT + RESERVE_CARD_PT * static_cast<float>(cards) + (replying ? RESERVE_REPLY_PT : 0);
}

float history_height_pt(float left_pt, float reserve_pt) { return std::max(left_pt - reserve_pt, HISTORY_MIN_PT); }

std::vector<std::string> forward_targets_of(const std::vector<ContactEntry>& contacts) {
  std::vector<std::string> out;
  for (const ContactEntry& c : contacts)
    if (c.state == CONTACT_TRUSTED) out.push_back(c.tag);
  return out;
}

float bubble_max_width(float width) { return std::max(BUBBLE_SHARE * width, BUBBLE_MIN_PT * pt_scale()); }

void message_row(ItemTable& items, const ChatLine& m, std::size_t index, float max_width, std::int64_t now,
                 std::span<const std::string> forward_targets, std::optional<MessageChoice>& choice) {
  const float s = pt_scale();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float avail = ImGui::GetContentRegionAvail().x;
  const float margin_x = BUBBLE_MARGIN_X_PT * s, margin_y = BUBBLE_MARGIN_Y_PT * s;
  const MessageTextBlock block = layout_message_text(m, std::max(max_width - 2 * margin_x, 1.0f));
  const ImVec2 bubble(block.width() + 2 * margin_x, block.height() + 2 * margin_y);
  const std::string time = message_time_label(m.ts, now);
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const float time_w = time.empty() ? 0 : label_width(time);
  const float mark_w = m.failed ? label_width("!") : 0;

  // Left to right for the peer, right to left for the user's own.
  const float edge = ROW_EDGE_PT * s;
  const float bubble_x = m.mine ? start.x + avail - edge - bubble.x : start.x + edge;
  float time_x = 0, mark_x = 0;
  if (m.mine) {
    time_x = bubble_x - gap - time_w;
    mark_x = (time.empty() ? bubble_x : time_x) - gap - mark_w;
  } else {
    time_x = bubble_x + bubble.x + gap;
    mark_x = (time.empty() ? bubble_x + bubble.x : time_x + time_w) + gap;
  }
  const ImVec2 min(bubble_x, start.y), max(bubble_x + bubble.x, start.y + bubble.y);
  const float label_y = max.y - margin_y - LABEL_PT * s;

  ImGui::PushID(static_cast<int>(index));
  ImGui::SetCursorScreenPos(min);
  ImGui::InvisibleButton("bubble", bubble, ImGuiButtonFlags_MouseButtonRight);
  const bool visible = ImGui::IsItemVisible();
  if (visible) {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const Palette& p = current_palette();
    draw->AddRectFilled(min, max, col(m.mine ? own_bubble_fill(p) : peer_bubble_fill(p)), BUBBLE_ROUNDING_PT * s);
    draw_message_text(items, block, ImVec2(min.x + margin_x, min.y + margin_y));
    items.add_item({"chat.message." + std::to_string(index), {}, m.body, {min.x, min.y, bubble.x, bubble.y}, true});
    if (!time.empty()) {
      label_at(draw, ImVec2(time_x, label_y), time, weak_text_colour());
      items.add_text(time);
    }
  }
  if (ImGui::BeginPopupContextItem("chat.message_menu")) {
    std::optional<MessageAction> picked;
    message_menu(items, m, forward_targets, picked);
    if (picked) choice = MessageChoice{index, std::move(*picked)};
    ImGui::EndPopup();
  }
  if (m.failed) {
    ImGui::SetCursorScreenPos(ImVec2(mark_x, label_y));
    ImGui::Dummy(ImVec2(mark_w, LABEL_PT * s));
    if (visible) {
      label_at(ImGui::GetWindowDrawList(), ImVec2(mark_x, label_y), "!", current_palette().error);
      record_last_item(items, "chat.send_failed." + std::to_string(index), "chat.send_failed_hint", "!", true);
    }
    hover_text(translate_or("chat.send_failed_hint", "This message was not delivered."));
  }
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y));
  ImGui::Dummy(ImVec2(avail, bubble.y));
  ImGui::PopID();
}

bool message_list(ItemTable& items, const Conversation& conv, std::int64_t now,
                  std::span<const std::string> forward_targets, std::optional<MessageChoice>& choice,
                  const RepaintHandle* repaint) {
  const float s = pt_scale();
  bool older = false;
  space(4);
  if (conv.loading) {
    const float size = ImGui::GetFrameHeight() / s;
    centred(size * s);
    spinner(size, repaint);
  } else if (conv.has_older) {
    const std::string label = translate_or("chat.load_older", "Load older messages");
    centred(kit_button_width(label));
    older = kit_button(items, "chat.load_older", label);
  }
  const float max_width = bubble_max_width(ImGui::GetContentRegionAvail().x);
  // Rows sit 2 pt apart, whatever the window's item spacing.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2 * s));
  for (std::size_t i = 0; i < conv.messages.size(); ++i)
    message_row(items, conv.messages[i], i, max_width, now, forward_targets, choice);
  ImGui::PopStyleVar();
  space(4);
  return older;
}

void chat_body_panes(float height, const std::function<void()>& side, const std::function<void()>& conversation) {
  const float s = pt_scale();
  ImGui::BeginGroup();
  side();
  ImGui::EndGroup();
  ImGui::SameLine(0, SEPARATOR_PT / 2 * s);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x, at.y + height), ImGui::GetColorU32(ImGuiCol_Separator));
  ImGui::SameLine(0, SEPARATOR_PT / 2 * s + 1);
  ImGui::BeginGroup();
  conversation();
  ImGui::EndGroup();
}

void draw_conversation(ItemTable& items, ChatState& chat, const ConversationInput& in, ChatActions& actions) {
  // A margin of its own beside the panes' separator.
  const float inset = CONVERSATION_INSET_PT * pt_scale();
  ImGui::Indent(inset);
  draw_conversation_body(items, chat, in, actions);
  ImGui::Unindent(inset);
}

void draw_conversation_body(ItemTable& items, ChatState& chat, const ConversationInput& in, ChatActions& actions) {
  if (!chat.selected_chat) {
    nothing_selected(items);
    return;
  }
  static const ChatView no_view;
  const ChatView& view = in.view ? *in.view : no_view;
  const float s = pt_scale();
  const float top = ImGui::GetCursorScreenPos().y;
  const std::string peer = *chat.selected_chat;
  const ContactEntry* contact = contact_of(in.contacts, peer);
  const bool trusted = contact && contact->state == CONTACT_TRUSTED;
  const bool online = contact && contact->online;

  // 1-2. The header.
  conversation_header(items, peer, trusted ? (online ? Presence::Online : Presence::Offline) : Presence::Unknown,
                      [&] { chat_header_actions(items, chat, peer, trusted, in.chat_menu, actions); });
  separator_with_space(6);

  // 3. The pinned message.
  const ChatPref pref = chat_pref_snapshot(chat, peer);
  if (!pref.pinned_msg_id.empty()) {
    const bool unpin = pinned_bar(items, pref.pinned_msg_body);
    separator_with_space(6);
    if (unpin) {
      ChatPref& entry = edit_chat_pref(chat, peer);
      entry.pinned_msg_id.clear();
      entry.pinned_msg_body.clear();
      save_chat_prefs(chat);
    }
  }

  // 4. Where a message may be forwarded.
  const std::vector<std::string> targets = in.contacts ? forward_targets_of(*in.contacts) : std::vector<std::string>{};

  // 5-6. The history's height, and the conversation's bookkeeping.
  Conversation& conv = conversation_entry(peer, chat);
  const std::size_t cards = view.offers.size() + (view.outgoing ? 1 : 0) + (view.progress ? 1 : 0);
  const float left_pt = (in.height - (ImGui::GetCursorScreenPos().y - top)) / s;
  const float history_px = history_height_pt(left_pt, history_reserve_pt(cards, conv.reply_to.has_value())) * s;
  conv.unread = 0;
  const bool to_bottom = std::exchange(chat.scroll_to_bottom, false);

  // 7. The history, in a scroll area of its own per peer.
  std::optional<MessageChoice> choice;
  bool older = false;
  const std::string area = "chat.history." + peer;
  ImGui::BeginChild(area.c_str(), ImVec2(0, history_px), false);
  {
    const ImVec2 min = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    items.add_item({"chat.history", {}, peer, {min.x, min.y, size.x, size.y}, true});
    // At the end when the frame began (last frame's extent): content added below keeps it there.
    const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1;
    older = message_list(items, conv, in.now, targets, choice, in.repaint);
    if (to_bottom || at_end) ImGui::SetScrollHereY(1.0f);
  }
  ImGui::EndChild();

  // 8. Older messages.
  if (older) request_older_messages(peer, chat, actions);
  // 9. The message menu's choice, while its index still holds.
  if (choice)
    apply_message_action(chat, MessageActionContext{peer, view.my_tag}, *choice, actions);

  // 10-15 sit at the gaps given here alone, so they fit in what was kept for them.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  // 10-12. The cards.
  for (const TagEvent& offer : view.offers) {
    incoming_offer_card(items, offer, actions);
    space(4);
  }
  if (view.outgoing) {
    outgoing_offer_card(items, *view.outgoing, actions);
    space(4);
  }
  if (view.progress) conversation_transfer_line(items, *view.progress, actions);
  space(6);

  // 14. The composer, or the note until both trust each other.
  if (!trusted) {
    coloured_label(items,
                   translate_or("chat.not_trusted_yet", "You can chat once you are mutual trusted contacts."),
                   weak_text_colour());
  } else {
    draw_composer(items, chat, peer, actions);
  }
  // 15. The inbox note.
  if (view.chat_support == 2 && !view.subscribed)
    coloured_label(items, translate_or("tag.inbox_offline", "Inbox offline \xE2\x80\x94 reconnecting\xE2\x80\xA6"),
                   weak_text_colour());
  ImGui::PopStyleVar();
}

void draw_conversation(GuiApp& app, const ChatView& view, ChatActions& actions, float height) {
  ConversationInput in;
  in.view = &view;
  in.contacts = &app.tag_view.contacts;
  in.height = height;
  const auto wall = app_clock().wall_now().time_since_epoch();
  in.now = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(wall).count());
  in.chat_menu = [&app](ChatState& chat, const std::string& tag, ChatActions& a) { chat_row_menu(app, chat, tag, a); };
  in.repaint = &app.repaint;
  draw_conversation(app.items, app.chat, in, actions);
}

}  // namespace quarn::gui
