#pragma once
// The right half of the contacts page: one chat with one peer. The header (tag, presence, "Send
// files" and the "⋮" menu), the pinned message, the history in a scroll area of its own per peer
// that keeps a fixed height and sticks to its end, the offer cards, the composer (or a note until
// the two trust each other) and the inbox note. It starts no work: it changes the chat state and
// appends ChatActions.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gui/pages/contacts/chat_actions.hpp"
#include "gui/pages/contacts/chat_gate.hpp"
#include "gui/pages/conversation/composer.hpp"
#include "gui/pages/conversation/message_menu.hpp"
#include "gui/tags/tag_state.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

class RepaintHandle;

// The space kept under the history: 44 pt, 64 pt per card, 24 pt more while a reply is prepared.
float history_reserve_pt(std::size_t cards, bool replying);
// The history's height: what is left under the header and the pinned bar less the reserve, never
// under 80 pt.
float history_height_pt(float left_pt, float reserve_pt);

// The tags of the trusted contacts, in list order (the open chat's peer among them).
std::vector<std::string> forward_targets_of(const std::vector<ContactEntry>& contacts);

struct ConversationInput {
  const ChatView* view = nullptr;
  const std::vector<ContactEntry>* contacts = nullptr;
  float height = 0;       // pixels available to the side
  std::int64_t now = 0;   // Unix seconds, for the time labels
  ChatMenuEntries chat_menu;  // the chat menu's entries for a trusted peer
  const RepaintHandle* repaint = nullptr;
};

// The largest width a bubble may take in a list `width` pixels wide: 72 %, at least 120 pt.
float bubble_max_width(float width);

// One message: 6 pt from the row's starting edge (the right one for the user's own), the bubble,
// its time label and, for a failed send, "!". A secondary click on the bubble opens the message
// menu, whose choice goes to `choice`. The bubble records itself as "chat.message.<index>".
void message_row(ItemTable& items, const ChatLine& message, std::size_t index, float max_width, std::int64_t now,
                 std::span<const std::string> forward_targets, std::optional<MessageChoice>& choice);

// The history's content: the spinner or "Load older messages", then every message oldest first;
// true when "Load older messages" was clicked.
bool message_list(ItemTable& items, const Conversation& conv, std::int64_t now,
                  std::span<const std::string> forward_targets, std::optional<MessageChoice>& choice,
                  const RepaintHandle* repaint);

// One frame of the conversation side, 8 pt in from its left edge.
void draw_conversation(ItemTable& items, ChatState& chat, const ConversationInput& in, ChatActions& actions);
void draw_conversation_body(ItemTable& items, ChatState& chat, const ConversationInput& in, ChatActions& actions);

// The page's body: the list side, a 6 pt vertical separator `height` pixels tall, then the
// conversation, side by side.
void chat_body_panes(float height, const std::function<void()>& side, const std::function<void()>& conversation);

}  // namespace quarn::gui
