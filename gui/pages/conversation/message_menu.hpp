#pragma once
// The menu a secondary click opens on a message bubble, and what its choices do. Copy text is done
// inside the menu; Reply, Pin, Forward and Delete come back as one choice with the message's index,
// carried out by the conversation right after the message list, in the same frame.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "gui/pages/contacts/chat_actions.hpp"
#include "gui/tags/tag_state.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

namespace message_action {
struct Reply {
  friend bool operator==(const Reply&, const Reply&) = default;
};
struct PinMessage {
  friend bool operator==(const PinMessage&, const PinMessage&) = default;
};
struct Forward {
  std::string target;  // without "@"
  friend bool operator==(const Forward&, const Forward&) = default;
};
struct Delete {
  friend bool operator==(const Delete&, const Delete&) = default;
};
}  // namespace message_action
using MessageAction =
    std::variant<message_action::Reply, message_action::PinMessage, message_action::Forward, message_action::Delete>;

struct MessageChoice {
  std::size_t index = 0;  // in the conversation's messages
  MessageAction action;
};

// The preview lengths a reply and a pin keep.
inline constexpr std::size_t REPLY_PREVIEW_CHARS = 60;
inline constexpr std::size_t PIN_PREVIEW_CHARS = 120;

// Reply, Pin message, Copy text, the Forward submenu (one "@tag" per target, in order), a
// separator, and Delete in the error colour. Every entry closes the menu.
void message_menu(ItemTable& items, const ChatLine& message, std::span<const std::string> forward_targets,
                  std::optional<MessageAction>& choice);

// A forwarded body: "> ↪ @author", a newline, then the message's text without its own quote.
std::string forwarded_body(const ChatLine& message, const std::string& author);

// Carries a choice out in the chat with `peer`; `my_tag` is the author of the user's own forwarded
// messages. A pin is saved at once.
struct MessageActionContext {
  std::string_view peer;
  std::string_view my_tag;
};
void apply_message_action(ChatState& chat, const MessageActionContext& ctx, const MessageChoice& choice,
                          ChatActions& actions);

}  // namespace quarn::gui
