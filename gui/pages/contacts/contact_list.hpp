#pragma once
// The contacts page's list of chats: their order, one row per contact and the line under an
// incoming request, and what opening a chat does. Requests the user received come first, then
// trusted contacts (pinned ones first, newest activity first, then by handle), then the user's own
// requests; archived chats list by handle alone. Both orders are stable and rebuilt every frame.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/pages/contacts/chat_actions.hpp"
#include "gui/tags/tag_state.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

// The chat's preferences, default ones when it has none.
ChatPref chat_pref_of(const ChatState& chat, std::string_view tag);

// A chat's place among the active chats, compared field by field.
struct ChatSortKey {
  int weight = 0;            // pending in 0, trusted 1, pending out 2
  int unpinned = 0;          // 0 for a pinned chat
  std::int64_t last_ts = 0;  // the newest message's time, 0 without a conversation; greater first
  std::string tag;           // byte order
  friend bool operator==(const ChatSortKey&, const ChatSortKey&) = default;
};
ChatSortKey chat_sort_key(const ChatState& chat, const ContactEntry& contact);
bool chat_key_before(const ChatSortKey& a, const ChatSortKey& b);

struct ChatPartition {
  std::vector<const ContactEntry*> archived;  // by handle
  std::vector<const ContactEntry*> active;    // by chat_sort_key
};
// `sort_archived` false leaves the archived chats in list order (a closed group draws none).
ChatPartition partition_chats(const ChatState& chat, const std::vector<ContactEntry>& contacts, bool sort_archived = true);

// The tag becomes the selected chat, unread drops to 0 and the conversation scrolls to its newest
// message; true when its history must be loaded (it is then marked loading).
bool select_chat(ChatState& chat, const std::string& tag);
// select_chat, and LoadMessages when it asked for one.
void open_chat(const std::string& tag, ChatState& chat, ChatActions& actions);

// The content of a trusted row's context menu, drawn for the row's handle; nothing when empty.
using ChatMenuBody = std::function<void(ChatState& chat, const std::string& tag, ChatActions& actions)>;

inline constexpr float CHAT_ROW_PT = 34;

// One 34 pt row: status dot or ring, "@tag", the pin and mute marks, the unread badge or "pending";
// a click opens the chat, a secondary click on a trusted row opens `menu`. An incoming request gets
// its Accept and Decline line below. The row records itself in `items` as "chat.row.<tag>".
void draw_chat_row(ItemTable& items, ChatState& chat, const ContactEntry& contact, ChatActions& actions,
                   const ChatMenuBody& menu = {});
void pending_request_line(ItemTable& items, ChatActions& actions, const ContactEntry& contact);

// The badge's text: the count, "9+" from 10 on.
std::string unread_badge_text(std::uint32_t unread);

}  // namespace quarn::gui
