#include "gui/pages/contacts/contact_list.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "core/display_text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {
namespace {

inline constexpr Rgba ONLINE_DOT{72, 180, 97, 255};

int state_weight(std::uint8_t state) {
  if (state == CONTACT_PENDING_IN) return 0;
  if (state == CONTACT_TRUSTED) return 1;
  return 2;
}

// Straight alpha: a fade scales alpha alone.
ImU32 faded(Rgba c, float opacity) {
  return IM_COL32(c.r, c.g, c.b, static_cast<int>(std::lround(c.a * opacity)));
}
ImU32 solid(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

void text_at(ImDrawList* dl, std::string_view text, float size_pt, ImVec2 at, ImU32 colour) {
  dl->AddText(ImGui::GetFont(), size_pt * pt_scale(), at, colour, text.data(), text.data() + text.size());
}

}  // namespace

ChatPref chat_pref_of(const ChatState& chat, std::string_view tag) {
  const auto at = chat.chat_prefs.find(std::string(tag));
  return at == chat.chat_prefs.end() ? ChatPref{} : at->second;
}

ChatSortKey chat_sort_key(const ChatState& chat, const ContactEntry& contact) {
  const auto conv = chat.conversations.find(contact.tag);
  const std::int64_t last_ts = conv == chat.conversations.end() ? 0 : conv->second.last_ts;
  return {state_weight(contact.state), chat_pref_of(chat, contact.tag).pinned ? 0 : 1, last_ts, contact.tag};
}

bool chat_key_before(const ChatSortKey& a, const ChatSortKey& b) {
  if (a.weight != b.weight) return a.weight < b.weight;
  if (a.unpinned != b.unpinned) return a.unpinned < b.unpinned;
  if (a.last_ts != b.last_ts) return a.last_ts > b.last_ts;
  return a.tag < b.tag;
}

ChatPartition partition_chats(const ChatState& chat, const std::vector<ContactEntry>& contacts, bool sort_archived) {
  ChatPartition out;
  for (const ContactEntry& c : contacts) (chat_pref_of(chat, c.tag).archived ? out.archived : out.active).push_back(&c);
  std::vector<std::pair<ChatSortKey, const ContactEntry*>> keyed;
  keyed.reserve(out.active.size());
  for (const ContactEntry* c : out.active) keyed.emplace_back(chat_sort_key(chat, *c), c);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return chat_key_before(a.first, b.first); });
  for (std::size_t i = 0; i < keyed.size(); ++i) out.active[i] = keyed[i].second;
  if (sort_archived)
    std::stable_sort(out.archived.begin(), out.archived.end(),
                     [](const ContactEntry* a, const ContactEntry* b) { return a->tag < b->tag; });
  return out;
}

bool select_chat(ChatState& chat, const std::string& tag) {
  chat.selected_chat = tag;
  chat.scroll_to_bottom = true;
  Conversation& conv = chat.conversations[tag];
  conv.unread = 0;
  if (conv.loaded || conv.loading) return false;
  conv.loading = true;
  return true;
}

void open_chat(const std::string& tag, ChatState& chat, ChatActions& actions) {
  if (select_chat(chat, tag)) actions.push_back(chat_action::LoadMessages{tag, std::nullopt});
}

std::string unread_badge_text(std::uint32_t unread) { return unread >= 10 ? "9+" : std::to_string(unread); }

void draw_chat_row(ItemTable& items, ChatState& chat, const ContactEntry& contact, ChatActions& actions,
                   const ChatMenuBody& menu) {
  const float s = pt_scale();
  const Palette& p = current_palette();
  const Rgba weak = weak_text_colour();
  const std::string id = "chat.row." + contact.tag;
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const float height = CHAT_ROW_PT * s;
  ImGui::PushID(id.c_str());
  const bool clicked = ImGui::InvisibleButton("row", ImVec2(width, height));
  const bool hovered = ImGui::IsItemHovered();
  const std::string name = handle_label(contact.tag);
  items.add_item({id, "", name, {min.x, min.y, width, height}, true});
  const bool selected = chat.selected_chat == contact.tag;
  const auto conv = chat.conversations.find(contact.tag);
  const std::uint32_t unread = conv == chat.conversations.end() ? 0 : conv->second.unread;
  const ChatPref pref = chat_pref_of(chat, contact.tag);

  if (ImGui::IsItemVisible()) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 max(min.x + width, min.y + height);
    const float mid = min.y + height / 2;
    if (selected) dl->AddRectFilled(min, max, faded(p.selection_bg, 0.25f), 6 * s);
    else if (hovered) dl->AddRectFilled(min, max, solid(p.hovered.weak_bg_fill), 6 * s);

    const ImVec2 dot(min.x + 12 * s, mid);
    if (contact.state != CONTACT_TRUSTED) dl->AddCircle(dot, 4 * s, solid(weak), 0, 1.2f * s);
    else if (contact.online) dl->AddCircleFilled(dot, 4 * s, solid(ONLINE_DOT));
    else dl->AddCircleFilled(dot, 4 * s, faded(weak, 0.6f));

    const Rgba name_colour = selected ? strong_text_colour() : p.text;
    const float name_w = sized_text_width(name, 14);
    text_at(dl, name, 14, ImVec2(min.x + 24 * s, mid - 7 * s), solid(name_colour));
    items.add_text(name);

    float mark_x = min.x + 24 * s + name_w + 6 * s;
    const auto mark = [&](Icon icon) {
      const std::string_view glyph = icon_glyph(icon);
      text_at(dl, glyph, 11, ImVec2(mark_x, mid - 5.5f * s), solid(weak));
      items.add_text(std::string(glyph));
      mark_x += sized_text_width(glyph, 11) + 4 * s;
    };
    if (pref.pinned) mark(Icon::Pin);
    if (pref.muted) mark(Icon::Mute);

    if (contact.state == CONTACT_TRUSTED && unread > 0) {
      const ImVec2 centre(max.x - 16 * s, mid);
      dl->AddCircleFilled(centre, 9 * s, pref.muted ? faded(weak, 0.55f) : solid(p.selection_bg));
      const std::string count = unread_badge_text(unread);
      const float w = sized_text_width(count, 10);
      text_at(dl, count, 10, ImVec2(centre.x - w / 2, centre.y - 5 * s), IM_COL32(255, 255, 255, 255));
      items.add_text(count);
    } else if (contact.state == CONTACT_PENDING_OUT) {
      const std::string pending = translate_or("chat.pending_out", "pending");
      const float w = sized_text_width(pending, 11);
      text_at(dl, pending, 11, ImVec2(max.x - 8 * s - w, mid - 5.5f * s), solid(weak));
      items.add_text(pending);
    }
  }

  if (contact.state == CONTACT_TRUSTED && ImGui::BeginPopupContextItem("chat.menu")) {
    if (menu) menu(chat, contact.tag, actions);
    ImGui::EndPopup();
  }
  if (clicked) open_chat(contact.tag, chat, actions);
  ImGui::PopID();
  if (contact.state == CONTACT_PENDING_IN) {
    pending_request_line(items, actions, contact);
    ImGui::Dummy(ImVec2(0, 2 * s));
  }
}

void pending_request_line(ItemTable& items, ChatActions& actions, const ContactEntry& contact) {
  const float indent = 24 * pt_scale();
  const ImGuiStyle& style = ImGui::GetStyle();
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  const std::string accept = translate_or("chat.accept", "Accept");
  const std::string decline = translate_or("chat.decline", "Decline");
  const auto width = [&](const std::string& label) {
    return ImGui::CalcTextSize(label.c_str()).x + 2 * style.FramePadding.x;
  };
  ImGui::PushID(contact.tag.c_str());
  ImGui::Dummy(ImVec2(indent, 0));
  ImGui::SameLine(0, 0);
  ImGui::AlignTextToFramePadding();
  coloured_label(items, translate_or("chat.pending_in", "Wants to connect:"), weak_text_colour());
  ImGui::SameLine();
  // Both buttons go under the label, still under the name, when the column is too narrow for them.
  if (ImGui::GetCursorScreenPos().x + width(accept) + style.ItemSpacing.x + width(decline) > right) {
    ImGui::NewLine();
    ImGui::Dummy(ImVec2(indent, 0));
    ImGui::SameLine(0, 0);
  }
  if (kit_button(items, "chat.accept", accept)) actions.push_back(chat_action::AcceptContact{contact.tag});
  ImGui::SameLine();
  if (kit_button(items, "chat.decline", decline)) actions.push_back(chat_action::DeclineContact{contact.tag});
  ImGui::PopID();
}

}  // namespace quarn::gui
