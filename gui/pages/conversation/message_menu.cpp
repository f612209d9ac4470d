/*
 * Builds the menu of a message bubble and carries out what was picked in it. Drawing the menu only
 * fills in the choice, apart from copying, which goes to the clipboard at once. Applying the
 * choice looks the message up by its index, so it has to happen before the list of messages
 * changes; it then edits the chat state or queues actions.
 */
#include "gui/pages/conversation/message_menu.hpp"

#include <imgui.h>

#include "core/display_text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/contacts/contact_list.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/conversation/conversation_pieces.hpp"
#include "gui/tags/chat_logic.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

void message_menu(ItemTable& items, const ChatLine& message, std::span<const std::string> forward_targets,
                  std::optional<MessageAction>& choice) {
  if (menu_entry(items, "chat.reply", translate_or("chat.reply", "Reply"))) choice = message_action::Reply{};
  if (menu_entry(items, "chat.pin_message", translate_or("chat.pin_message", "Pin message")))
    choice = message_action::PinMessage{};
  if (menu_entry(items, "chat.copy_text", translate_or("chat.copy_text", "Copy text")))
    ImGui::SetClipboardText(message.body.c_str());
  const std::string forward = translate_or("chat.forward", "Forward");
  const bool open = ImGui::BeginMenu((forward + "##chat.forward").c_str());
  record_last_item(items, "chat.forward", "chat.forward", forward, true);
  if (open) {
    for (const std::string& tag : forward_targets) {
      if (menu_entry(items, "chat.forward_to." + tag, handle_label(tag))) {
        choice = message_action::Forward{tag};
        ImGui::CloseCurrentPopup();
      }
    }
    ImGui::EndMenu();
  }
  menu_separator();
  if (menu_entry(items, "chat.delete_message", translate_or("chat.delete_message", "Delete"), current_palette().error))
    choice = message_action::Delete{};
}

std::string forwarded_body(const ChatLine& message, const std::string& author) {
  return "> \xE2\x86\xAA @" + author + "\n" + split_reply_quote(message.body).rest;
}

void apply_message_action(ChatState& chat, const MessageActionContext& ctx, const MessageChoice& choice,
                          ChatActions& actions) {
  const std::string peer(ctx.peer);
  Conversation& conv = conversation_entry(peer, chat);
  // With three messages an index of 3 or more does nothing.
  if (choice.index >= conv.messages.size()) return;
  const ChatLine& message = conv.messages[choice.index];
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, message_action::Reply>) {
          // A reply already being prepared is replaced, and nothing is sent yet.
          conv.reply_to = ReplyTo{message.id, message_preview(message.body, REPLY_PREVIEW_CHARS)};
        } else if constexpr (std::is_same_v<A, message_action::PinMessage>) {
          ChatPref& pref = edit_chat_pref(chat, peer);
          // The preference holds a single pinned message, so a new pin overwrites the last one.
          pref.pinned_msg_id = message.id;
          pref.pinned_msg_body = message_preview(message.body, PIN_PREVIEW_CHARS);
          save_chat_prefs(chat);
        } else if constexpr (std::is_same_v<A, message_action::Forward>) {
          const std::string author = message.mine ? std::string(ctx.my_tag) : peer;
          // The body is complete before anything is queued: `message` refers into the
          // conversation, and queueing is handed the chat state that holds it.
          const std::string body = forwarded_body(message, author);
          queue_outgoing_message(a.target, chat, body, actions);
          open_chat(a.target, chat, actions);
        } else {
          // A message with a local id is erased here at once, without the pending step; `message`
          // must not be read after that.
          if (is_local_id(message.id)) {
            conv.messages.erase(choice.index);
          } else {
            // Nothing is removed yet: the request is only noted, with both the id and the index of
            // the message.
            chat.pending_delete = PendingDelete{peer, message.id, choice.index, true};
          }
        }
      },
      choice.action);
}

}  // namespace quarn::gui
