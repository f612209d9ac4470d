#pragma once
// The contacts page's top level: the version banner and the notices, a snapshot for the
// conversation side, then a gate (sign in, claim a handle, a hub without chat) or the body (the
// list side, a separator, the conversation), the delete confirmation, and last the frame's actions
// in the order the widgets appended them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gui/app/gui_app.hpp"
#include "gui/pages/contacts/chat_actions.hpp"
#include "gui/tags/chat_logic.hpp"

namespace quarn::gui {

// The hub's announced capabilities: 0 without "chat", 1 with it, 2 none announced yet.
std::uint8_t chat_support(const std::optional<std::vector<std::string>>& caps);

enum class ChatGate : std::uint8_t { SignIn, Claim, Unsupported, Body };
ChatGate chat_gate(bool signed_in, bool has_tag, std::uint8_t support);

// What the conversation side reads, built afresh every frame.
struct OutgoingView {
  std::string id;
  std::string size_text;
  bool accepted = false;
};
struct ProgressView {
  float fraction = 0;
  std::string rate;
};
struct ChatView {
  std::string my_tag;
  std::vector<TagEvent> offers;  // the selected chat's incoming offers, in inbox order
  std::optional<OutgoingView> outgoing;
  std::optional<ProgressView> progress;
  bool signed_in = false;
  bool has_tag = false;
  bool subscribed = false;
  std::uint8_t chat_support = 2;
};
ChatView chat_view_of(GuiApp& app, bool signed_in);

// The conversation side, in the width left of the page body.
void draw_conversation(GuiApp& app, const ChatView& view, ChatActions& actions, float height);

// A trusted chat row's context menu.
void chat_row_menu(GuiApp& app, ChatState& chat, const std::string& tag, ChatActions& actions);

// The delete-message confirmation while one is pending; appends DeleteMessage when the peer's copy
// goes too.
void delete_confirmation(GuiApp& app, ChatActions& actions);

// What the conversation's owners carry out: sending a message, loading its history, sending files
// (the rest run_chat_actions does itself).
void run_conversation_action(GuiApp& app, ChatAction action);

// Carries the actions out in order.
void run_chat_actions(GuiApp& app, ChatActions& actions);

// At frame start: the files a conversation's chooser gave (their scan starts on the Send page's
// fresh list) and, once that scan has run, the offer of what it found to the peer. A cancel, a
// chooser that cannot run or a scan that found nothing ends the preparation.
void take_chat_offer_files(GuiApp& app);

}  // namespace quarn::gui
