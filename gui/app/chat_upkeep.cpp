/*
 * Keeps the chat record in step with the tag view once per frame. Background jobs leave events and
 * results in lists on app.tag_view; take_chat_events empties these into app.chat and raises the
 * notices. The other steps poll while the contacts view is open and drop the conversations after a
 * sign-out.
 */
#include "gui/app/chat_upkeep.hpp"

#include <utility>

#include "core/display_text.hpp"
#include "gui/app/notices.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/security/offer_services.hpp"
#include "gui/tags/chat_logic.hpp"
#include "tag/error.hpp"

namespace quarn::gui {

using namespace std::chrono_literals;

void rebuild_chat_on_sign_out(GuiApp& app, Frame&) {
  const bool signed_in = app.sign_in.with([](const SignInState& s) { return s.account_id.has_value(); });
  // The second test skips the reset when there is no chat left to drop, as this runs while signed
  // out too.
  if (signed_in || (!app.chat.selected_chat && app.chat.conversations.empty())) return;
  reset_chat_state(app.chat);
}

void poll_contacts(GuiApp& app, Frame&) {
  if (app.show_contacts) poll_tag_updates(app, app.signal_url, 15s);
}

// The frame record carries the focus (Frame::focused) to the steps after this one.
void read_window_focus(GuiApp&, Frame&) {}

void take_chat_events(GuiApp& app, Frame& frame) {
  TagState& s = app.tag_view;
  ChatState& chat = app.chat;
  // The exchange empties the list before the loop, so each event is handled once.
  for (const TagEvent& e : std::exchange(s.message_events, {})) {
    if (e.kind == TAG_MESSAGE_DELETED) {
      apply_message_deleted(chat, e);
      continue;
    }
    // Seen needs all three: with the window focused and erin's chat open in the contacts view, a
    // message from erin raises no notice, while one from another peer does unless it is a replay
    // or that peer is muted.
    const bool seen = frame.focused && app.show_contacts && chat.selected_chat == e.from;
    if (!add_live_message(chat, e, seen) || seen || e.replay) continue;
    if (chat_pref_snapshot(chat, e.from).muted) continue;
    notify(app, frame, translate_args("chat.message_notif", "New message from {tag}", {{"tag", handle_label(e.from)}}),
           notification_body(e.body), NoticeOpenChat{e.from});
  }
  for (const SendResult& r : std::exchange(s.send_results, {}))
    if (auto error = apply_send_result(chat, r))
      push_notice(app, translate_args("chat.send_failed", "Message not sent: {err}", {{"err", *error}}));
  for (HistoryResult& r : std::exchange(s.history_results, {})) {
    if (r.result) {
      merge_history_page(chat, r.peer, *r.result);
      continue;
    }
    // Both flags are cleared so that a failed page does not leave the conversation marked as
    // loading or loaded.
    Conversation& c = conversation_entry(r.peer, chat);
    c.loaded = false;
    c.loading = false;
    push_notice(app, tag::format_tag_error(r.result.error()));
  }
  for (const DeleteError& e : std::exchange(s.delete_errors, {})) {
    push_notice(app, translate_args("chat.delete_failed", "Message not deleted: {err}", {{"err", e.text}}));
    const auto peer = chat.deleting.find(e.message_id);
    if (peer == chat.deleting.end()) continue;
    // The hub's state comes back: the message the user saw go reappears.
    std::string handle = std::move(peer->second);
    // The handle was moved out above because erasing the entry destroys its string.
    chat.deleting.erase(peer);
    conversation_entry(handle, chat).loading = true;
    if (app.runtime) spawn_load_messages(s, TagJobSite{app.runtime->executor(), app.repaint}, app.signal_url, handle, std::nullopt);
  }
  // The offer cards read the mutes from here.
  for (const auto& [peer, pref] : chat.chat_prefs) {
    if (pref.muted) app.muted_chats.insert(peer);
    else app.muted_chats.erase(peer);
  }
}

}  // namespace quarn::gui
