#pragma once
// What lies behind a conversation: the small routines the contacts page and the frame share (a
// conversation on first use, the local echo of a message being sent, reply quotes, previews, offer
// summaries, the gate's notice column), the per-chat preferences with their menu and their store,
// and the three chat jobs (history pages, sending, accepting an offer).
//
// The preferences live in ChatState::chat_prefs, the only copy the pages read. Every change goes
// through edit_chat_pref, which notes the chat as changed, and is written by save_chat_prefs: under
// the file's lock it reads the file again, puts in only the chats this program changed since its
// last read, keeps every other chat as another program stored it, and adopts the result. While the
// last read failed for a reason other than "no file" or "not a preferences file" (a locked profile,
// an I/O error), saves write nothing and the changes stay in memory, so a file that could not be
// read is never replaced by this program's partial view.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gui/pages/contacts/chat_actions.hpp"
#include "gui/tags/pieces/chat_pieces.hpp"
#include "gui/tags/tag_jobs.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

// --- Conversations and the local echo ---

// The peer's conversation, inserted empty when there is none.
Conversation& conversation_entry(const std::string& peer, ChatState& chat);

// The local id a message gets before the hub confirms it: "tmp-" and the counter.
inline constexpr std::string_view LOCAL_ID_PREFIX = "tmp-";
bool is_local_id(std::string_view id);

// The message shown at once as pending under the next local id (the counter moves on by one), the
// conversation's activity raised to now, the view scrolled to the bottom, and SendMessage appended.
// Returns the local id.
std::string queue_outgoing_message(const std::string& peer, ChatState& chat, std::string body, ChatActions& actions);

// A body's leading "> " lines: the quote (its lines joined by "\n") and the text after it; no
// quote and the whole body when the first line is no quote line.
struct ReplyQuote {
  std::optional<std::string> quote;
  std::string rest;
  friend bool operator==(const ReplyQuote&, const ReplyQuote&) = default;
};
ReplyQuote split_reply_quote(std::string_view body);

// The first non-blank line cut to `max_chars` characters (never inside a UTF-8 sequence), with "…"
// when it was cut or the text has more lines.
std::string message_preview(std::string_view text, std::size_t max_chars);

// The first three names (unsafe characters as escapes) joined by ", ", ", …" for four or more, and
// "  (1.2 KB)" when the total is not 0 (decimal units).
std::string offer_summary(const std::vector<TagFile>& files, std::uint64_t total_bytes);

// The gate's notice: 32 points of space, then the text and, when given, the button whose click
// appends SignIn, centred.
void gate_notice_column(ItemTable& items, const std::optional<GateButton>& button, ChatActions& actions,
                        std::string_view text);

// "Load older messages": the history page before the oldest loaded message, once (the
// conversation is marked loading).
void request_older_messages(const std::string& peer, ChatState& chat, ChatActions& actions);

// --- Per-chat preferences ---

// A copy of the peer's preferences, defaults when there are none. Never inserts.
ChatPref chat_pref_snapshot(const ChatState& chat, std::string_view peer);

// The peer's preferences for changing (inserted with defaults), noted for the next save.
ChatPref& edit_chat_pref(ChatState& chat, const std::string& peer);

// The stored preferences replace the map; a read that failed is noted (see above).
void load_chat_prefs(ChatState& chat);

// Writes the changed chats (see above). Blocking, short: the file's lock is waited for at most
// CHAT_PREFS_LOCK_WAIT, and a change that could not be written goes with the next save.
inline constexpr std::chrono::milliseconds CHAT_PREFS_LOCK_WAIT{250};
void save_chat_prefs(ChatState& chat);

// A fresh chat state, its preferences read again (a sign-out, an account change).
void reset_chat_state(ChatState& chat);

// The chat menu: Pin/Unpin, Archive/Unarchive, Mute/Unmute, a separator, Clear history, Delete chat
// (in the error colour). The clicked entry is carried out, saved, and the menu closed.
void chat_context_menu(ItemTable& items, ChatState& chat, const std::string& peer);

// Hides every message loaded so far, and any older, on this device: the marks move up to the
// newest loaded message and now (never down), the pinned message goes, the conversation is emptied
// and counts as loaded. Saved.
void clear_chat_history(const std::string& peer, ChatState& chat);

// Deleting a message on this device only: its id goes to the end of the chat's `deleted` list,
// which keeps the newest DELETED_IDS_KEPT. Saved.
inline constexpr std::size_t DELETED_IDS_KEPT = 500;
void remember_deleted(ChatState& chat, const std::string& peer, const std::string& message_id);

// --- Merging what the hub sends ---

// A history page (newest first, as the hub sends it) put before the loaded messages: messages the
// preferences hide and ids already shown are left out; the cursor, `has_older` (a full page of
// HISTORY_PAGE and more, unless the oldest message is right after the cleared point) and the
// activity follow.
inline constexpr std::size_t HISTORY_PAGE = 50;
void merge_history_page(ChatState& chat, const std::string& peer, const std::vector<tag::ChatMessage>& page);

// A live "message" event: appended unless hidden, empty or already shown; counted unread unless
// `seen` (the open chat of a focused window). Whether it was added.
bool add_live_message(ChatState& chat, const TagEvent& event, bool seen);

// A "messageDeleted" event: the message leaves the conversation, and the pin when it was pinned.
void apply_message_deleted(ChatState& chat, const TagEvent& event);

// A send's outcome matched by its local id: confirmed with the hub's id and time, or marked failed
// (the error's text returned). A message the user deleted here while it was pending has its hub id
// remembered as deleted.
std::optional<std::string> apply_send_result(ChatState& chat, const SendResult& result);

// A notification's body: the text whole up to NOTIFY_BODY_CHARS characters, else that many and "…";
// unsafe characters as escapes, line breaks kept.
inline constexpr std::size_t NOTIFY_BODY_CHARS = 80;
std::string notification_body(std::string_view text);

// --- Jobs ---

// GET /messages?peer=…[&before=…], posted as MessagesLoaded (the cursor 0 when none was given).
boost::asio::awaitable<TagMsg> load_messages_job(TagJob job, std::string peer, std::optional<std::int64_t> before);
void spawn_load_messages(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string peer,
                         std::optional<std::int64_t> before);

// POST /messages {"to", "body"}, posted as MessageSent under the local id.
boost::asio::awaitable<TagMsg> send_chat_message_job(TagJob job, std::string peer, std::string body,
                                                     std::string local_id);
void start_send_message(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string peer,
                        std::string body, std::string local_id);

// POST /offers/{id}/accept {"alsoTrust"}, posted as OfferAccepted.
boost::asio::awaitable<TagMsg> accept_offer_job(TagJob job, std::string offer_id, std::string sender, bool also_trust);
void start_accept_offer(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string offer_id,
                        std::string sender, bool also_trust);

// --- Drawing pieces ---

// A spinner, then "Loading…": the message area while a history page loads.
void draw_chat_loading(ItemTable& items, const RepaintHandle* repaint);

}  // namespace quarn::gui
