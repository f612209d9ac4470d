// The contacts page's conversation actions and a chat row's menu, on the chat logic.

#include <imgui.h>

#include "gui/pages/contacts/chat_gate.hpp"
#include "gui/tags/chat_logic.hpp"

namespace quarn::gui {

void chat_row_menu(GuiApp& app, ChatState& chat, const std::string& tag, ChatActions&) {
  chat_context_menu(app.items, chat, tag);
}

void run_conversation_action(GuiApp& app, ChatAction action) {
  if (!app.runtime) return;
  const TagJobSite site{app.runtime->executor(), app.repaint};
  if (auto* send = std::get_if<chat_action::SendMessage>(&action)) {
    start_send_message(app.tag_view, site, app.signal_url, std::move(send->peer), std::move(send->body),
                       std::move(send->local_id));
  } else if (auto* load = std::get_if<chat_action::LoadMessages>(&action)) {
    conversation_entry(load->peer, app.chat).loading = true;
    spawn_load_messages(app.tag_view, site, app.signal_url, std::move(load->peer), load->before);
  }
}

}  // namespace quarn::gui
