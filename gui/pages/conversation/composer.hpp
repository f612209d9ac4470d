#pragma once
// Sending from an open chat: the header's controls ("Send files" for a trusted peer and the "⋮"
// menu), the reply banner above the input, and the input row with its send rule. A send is local
// first: the pending bubble shows at once and SendMessage goes to the page.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gui/pages/contacts/chat_actions.hpp"
#include "gui/tags/tag_state.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

// The chat menu's entries for a trusted peer (pin, archive, mute, clear history, delete chat).
using ChatMenuEntries = std::function<void(ChatState& chat, const std::string& tag, ChatActions& actions)>;

// The "⋮" menu's content: for a trusted peer the chat menu and a separator, then always "Remove
// contact" in the warning colour, which appends RemoveContact at once and closes the menu.
void contact_menu(ItemTable& items, ChatState& chat, const std::string& peer, bool trusted,
                  const ChatMenuEntries& entries, ChatActions& actions);

// From the right end leftwards: "⋮" (its menu is contact_menu), then "Send files" for a trusted
// peer, which appends SendFiles.
void chat_header_actions(ItemTable& items, ChatState& chat, const std::string& peer, bool trusted,
                         const ChatMenuEntries& entries, ChatActions& actions);

// "↩ " and the preview, dimmed, then "✕" at the right end; true when "✕" was clicked.
bool reply_banner(ItemTable& items, std::string_view preview);

// The input bound to `draft` (hint "Message…", the row's width less 70 pt) and Send, enabled while
// the trimmed draft is not empty. True when Send was clicked, or when Enter took the focus from the
// input (the input then takes it back).
bool composer_row(ItemTable& items, std::string& draft, std::string_view id);

// The send rule: nothing for a blank draft (it keeps its white space); else the draft empties and
// the body is the trimmed text, behind "> " and the reply's preview when a reply is prepared (the
// reply is then taken).
std::optional<std::string> take_outgoing_body(std::string& draft, std::optional<ReplyTo>& reply_to);

// The reply banner and the input row for the open chat with `peer`, and the send.
void draw_composer(ItemTable& items, ChatState& chat, const std::string& peer, ChatActions& actions);

}  // namespace quarn::gui
