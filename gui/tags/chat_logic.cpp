/*
 * Keeps the open conversations and the per-chat preferences in step with what the user does and
 * what the hub reports, all on one ChatState. User actions change that state at once and append a
 * ChatAction; the job coroutines await a hub operation and return its outcome as a message
 * carrying the peer, id or cursor it belongs to. Pages, live events and send results are then
 * merged in by message id, with the cleared marks and the deleted ids deciding what stays hidden.
 * Preference changes are noted per peer and written by save_chat_prefs, which on success replaces
 * the whole preference map, so a reference into that map must not be used after a save.
 */
#include "gui/tags/chat_logic.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/core.h>
#include <imgui.h>

#include "core/clock.hpp"
#include "core/display_text.hpp"
#include "core/shared_json_file.hpp"
#include "core/text.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/palette.hpp"
#include "tag/chat_prefs.hpp"
#include "tag/error.hpp"
#include "tag/operations.hpp"

namespace quarn::gui {
namespace {

namespace asio = boost::asio;

// Unix seconds now; 0 before 1970.
std::int64_t unix_now() {
  const auto since = app_clock().wall_now().time_since_epoch();
  // The cast truncates toward zero, so half a second before the epoch already gives 0; the check
  // below handles whole negative seconds.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// The text without Unicode white space at its end.
std::string_view trim_end(std::string_view s) {
  const std::string_view both = trim_white_space(s);
  // The sum below needs the trimmed view to lie inside `s`, so blank text returns before any
  // pointer is compared.
  if (both.empty()) return s.substr(0, 0);
  // Leading white space stays: for "  ab " the trimmed view starts at offset 2 and is 2 bytes
  // long, so the first 4 bytes are returned.
  return s.substr(0, static_cast<std::size_t>(both.data() - s.data()) + both.size());
}

// The byte length of the first `n` characters of `s` (all of it when it is shorter), and whether
// characters were left.
std::pair<std::size_t, bool> first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    // Decoding moves a copy of the position, so after a failed decode the step is exactly one byte
    // from `i`, whatever was done to `at`. Each round therefore advances and the loop ends on
    // malformed text too.
    std::size_t at = i;
    if (next_code_point(s, at) < 0) at = i + 1;  // a stray byte counts as one character
    i = at;
    ++count;
  }
  return {i, i < s.size()};
}

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

bool menu_entry(ItemTable& items, std::string_view key, const std::string& label, const Rgba* colour = nullptr) {
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(colour->r, colour->g, colour->b, colour->a));
  // ImGui hides what follows "##" but hashes it into the widget's id, so two entries with the same
  // translated label stay distinct.
  const std::string id = label + "##" + std::string(key);
  const bool clicked = ImGui::MenuItem(id.c_str());
  if (colour) ImGui::PopStyleColor();
  // These calls describe the item submitted last, so they must follow MenuItem before anything
  // else is drawn.
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({std::string(key), std::string(key), label, {min.x, min.y, size.x, size.y}, true});
  return clicked;
}

// The peer's preferences for changing, noted for the next save. Unlike edit_chat_pref it keeps the
// chat's deleted set: the caller leaves the list alone or keeps the set up itself.
ChatPref& changed_pref(ChatState& chat, const std::string& peer) {
  chat.prefs_changed.insert(peer);
  // Inserts defaults for a peer without an entry. Callers that only want to look must use find or
  // chat_pref_snapshot, or they would create and save an empty entry.
  return chat.chat_prefs[peer];
}

// The chat's `deleted` ids as a set (see ChatState::deleted_sets), made from the list when there
// is none yet; an empty set for a chat without deletes.
const std::unordered_set<std::string>& deleted_set(ChatState& chat, const std::string& peer) {
  // Static because a reference is returned; it stands in for chats without deletes, so that
  // looking one up adds nothing to the cache.
  static const std::unordered_set<std::string> NONE;
  if (const auto at = chat.deleted_sets.find(peer); at != chat.deleted_sets.end()) return at->second;
  const auto pref = chat.chat_prefs.find(peer);
  if (pref == chat.chat_prefs.end() || pref->second.deleted.empty()) return NONE;
  const std::vector<std::string>& ids = pref->second.deleted;
  // The reference points into the cache and ends when the chat's entry is erased, as
  // edit_chat_pref, load_chat_prefs and save_chat_prefs may do.
  return chat.deleted_sets.try_emplace(peer, ids.begin(), ids.end()).first->second;
}

}  // namespace

// --- Conversations and the local echo ---

Conversation& conversation_entry(const std::string& peer, ChatState& chat) { return chat.conversations[peer]; }

bool is_local_id(std::string_view id) { return id.starts_with(LOCAL_ID_PREFIX); }

std::string queue_outgoing_message(const std::string& peer, ChatState& chat, std::string body, ChatActions& actions) {
  ++chat.local_id_counter;
  std::string local_id = fmt::format("{}{}", LOCAL_ID_PREFIX, chat.local_id_counter);
  const std::int64_t now = unix_now();
  Conversation& c = conversation_entry(peer, chat);
  // The number 0 puts the line among the unnumbered ones, which is where merge_history_page looks
  // for it later. The body is copied here because the action below takes the original.
  c.messages.push_back(ChatLine{0, now, local_id, body, true, true, false});
  c.last_ts = std::max(c.last_ts, now);
  chat.scroll_to_bottom = true;
  actions.push_back(chat_action::SendMessage{peer, local_id, std::move(body)});
  return local_id;
}

ReplyQuote split_reply_quote(std::string_view body) {
  std::vector<std::string_view> quoted;
  std::size_t rest_at = 0;
  std::size_t pos = 0;
  // `pos` may equal the size: after "> a\n" it is 4, the line there is empty, and the loop ends
  // with nothing left as the rest.
  while (pos <= body.size()) {
    const std::size_t nl = body.find('\n', pos);
    // Trimming removes the "\r" of a CRLF line, so "> a\r\n> b\nhi" gives the quote "a\nb" and the
    // rest "hi". It also turns a bare "> " into ">", which is too short to count and ends the
    // quote.
    const std::string_view line = trim_end(body.substr(pos, nl == std::string_view::npos ? body.npos : nl - pos));
    if (line.size() < 2 || line[0] != '>' || line[1] != ' ') break;
    quoted.push_back(line.substr(2));
    // The last line is itself a quote line, so no text follows it and the rest becomes empty.
    if (nl == std::string_view::npos) {
      rest_at = body.size();
      break;
    }
    rest_at = nl + 1;
    pos = nl + 1;
  }
  // Told apart from an empty quote by nullopt; `rest_at` is still 0 here.
  if (quoted.empty()) return {std::nullopt, std::string(body)};
  std::string quote;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (i) quote += '\n';
    quote += quoted[i];
  }
  return {std::move(quote), std::string(body.substr(rest_at))};
}

std::string message_preview(std::string_view text, std::size_t max_chars) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    // One "\r" before the break belongs to a CRLF ending and must not count as a character of the
    // preview.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  // A final "\n" ends the last line; it does not start another.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  // Stays empty when each line is blank, so several blank lines preview as the ellipsis alone and
  // an empty text as nothing.
  std::string_view chosen;
  for (std::string_view line : lines)
    if (!trim_white_space(line).empty()) {
      chosen = line;
      break;
    }
  const auto [bytes, cut] = first_chars(chosen, max_chars);
  std::string out(chosen.substr(0, bytes));
  // Blank lines count as further lines too: "\nhi" has two and previews as "hi…", while "hi\n" has
  // one and stays "hi".
  if (cut || lines.size() > 1) out += "\u2026";
  return out;
}

std::string offer_summary(const std::vector<TagFile>& files, std::uint64_t total_bytes) {
  constexpr std::size_t NAMES_SHOWN = 3;
  std::string text;
  for (std::size_t i = 0; i < files.size() && i < NAMES_SHOWN; ++i) {
    if (i) text += ", ";
    text += escape_unsafe_chars(files[i].name);
  }
  if (files.size() > NAMES_SHOWN) text += ", \u2026";
  // A total of 0 leaves the size out instead of showing a zero.
  if (total_bytes != 0) text += "  (" + format_size(total_bytes) + ")";
  return text;
}

void gate_notice_column(ItemTable& items, const std::optional<GateButton>& button, ChatActions& actions,
                        std::string_view text) {
  space(32);
  const float width = ImGui::GetContentRegionAvail().x;
  const ImGuiStyle& style = ImGui::GetStyle();
  // Moves the cursor right by half the free width: an item 200 wide in a column of 300 starts 50
  // further in. Anything wider than the column is held at the left edge by the 0.
  const auto centre = [&](float w) { ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (width - w) / 2)); };
  centre(std::min(width, ImGui::CalcTextSize(text.data(), text.data() + text.size()).x));
  // The wrap edge is measured from the cursor already moved. A text wider than the column was
  // moved by 0 and wraps at the column's right edge; a shorter one ends before the edge is
  // reached.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  kit_label(items, text);
  ImGui::PopTextWrapPos();
  if (!button) return;
  space(10);
  // The button's width is worked out from its label and the padding on both sides, because the
  // cursor has to be placed before the button is drawn.
  centre(ImGui::CalcTextSize(button->label.c_str()).x + 2 * style.FramePadding.x);
  if (kit_button(items, button->key, button->label)) actions.push_back(chat_action::SignIn{});
}

void request_older_messages(const std::string& peer, ChatState& chat, ChatActions& actions) {
  Conversation& c = conversation_entry(peer, chat);
  // The flag holds back further requests until merge_history_page or clear_chat_history lowers it,
  // so repeated clicks do not fetch the same page twice.
  if (c.loading) return;
  c.loading = true;
  // An unset `oldest_seq` makes a request without a cursor.
  actions.push_back(chat_action::LoadMessages{peer, c.oldest_seq});
}

// --- Per-chat preferences ---

ChatPref chat_pref_snapshot(const ChatState& chat, std::string_view peer) {
  const auto at = chat.chat_prefs.find(std::string(peer));
  return at == chat.chat_prefs.end() ? ChatPref{} : at->second;
}

ChatPref& edit_chat_pref(ChatState& chat, const std::string& peer) {
  chat.deleted_sets.erase(peer);  // the caller may change the list: the set is made again when needed
  return changed_pref(chat, peer);
}

void load_chat_prefs(ChatState& chat) {
  auto stored = tag::read_chat_prefs();
  // Changes noted but not yet written are forgotten along with the old map, and the cached sets go
  // because they were built from its lists.
  chat.prefs_changed.clear();
  chat.deleted_sets.clear();
  chat.prefs_unreadable = !stored.has_value();
  chat.chat_prefs = stored ? std::move(*stored) : tag::ChatPrefs{};
}

void save_chat_prefs(ChatState& chat) {
  if (chat.prefs_changed.empty()) return;
  if (!tag::chat_prefs_path()) return;
  // The shared update keeps a file it could not wholly read beside itself before writing over it.
  const auto merge = [&chat](tag::ChatPrefs& stored) {
    for (const std::string& peer : chat.prefs_changed) {
      const auto mine = chat.chat_prefs.find(peer);
      if (mine == chat.chat_prefs.end()) continue;
      // A copy, so chat_prefs stays as it was if the write fails afterwards.
      ChatPref pref = mine->second;
      // Members this program does not know stay as the other program stored them.
      if (const auto theirs = stored.find(peer); theirs != stored.end()) pref.others = theirs->second.others;
      pref.deleted_given = false;
      stored.insert_or_assign(peer, std::move(pref));
    }
  };
  SharedStep failed_at = SharedStep::Write;
  auto stored = tag::update_chat_prefs(merge, &failed_at, CHAT_PREFS_LOCK_WAIT);
  if (!stored) {
    // A lock another program holds leaves the change for the next save.
    if (failed_at != SharedStep::Lock) chat.prefs_unreadable = failed_at == SharedStep::Read;
    // Neither chat_prefs nor prefs_changed was touched, so the pages go on showing the change and
    // the next save tries it again.
    return;
  }
  chat.prefs_unreadable = false;
  // A chat whose list another program changed gets its set made again at its next lookup.
  std::erase_if(chat.deleted_sets, [&](const auto& entry) {
    // This comparison needs the old and the new list side by side, so it has to run before
    // chat_prefs is replaced. A chat missing from either map loses its set as well.
    const auto now = stored->find(entry.first);
    const auto before = chat.chat_prefs.find(entry.first);
    return now == stored->end() || before == chat.chat_prefs.end() || now->second.deleted != before->second.deleted;
  });
  // Ends every reference into the old map, including those handed out by edit_chat_pref and
  // changed_pref.
  chat.chat_prefs = std::move(*stored);
  chat.prefs_changed.clear();
}

void reset_chat_state(ChatState& chat) {
  // Conversations, the selection and preference changes not yet saved all go; a caller that wants
  // those changes kept must save first.
  chat = ChatState{};
  load_chat_prefs(chat);
}

void chat_context_menu(ItemTable& items, ChatState& chat, const std::string& peer) {
  // A copy from before any click, so the labels drawn after a clicked entry still show the state
  // the menu started with.
  const ChatPref now = chat_pref_snapshot(chat, peer);
  bool changed = false;
  if (menu_entry(items, now.pinned ? "chat.unpin_chat" : "chat.pin_chat",
                 now.pinned ? translate_or("chat.unpin_chat", "Unpin") : translate_or("chat.pin_chat", "Pin"))) {
    ChatPref& p = changed_pref(chat, peer);
    p.pinned = !p.pinned;
    changed = true;
  }
  if (menu_entry(items, now.archived ? "chat.unarchive" : "chat.archive",
                 now.archived ? translate_or("chat.unarchive", "Unarchive") : translate_or("chat.archive", "Archive"))) {
    ChatPref& p = changed_pref(chat, peer);
    p.archived = !p.archived;
    // Archiving takes the pin away; unarchiving does not bring it back.
    if (p.archived) p.pinned = false;
    changed = true;
  }
  if (menu_entry(items, now.muted ? "chat.unmute" : "chat.mute",
                 now.muted ? translate_or("chat.unmute", "Unmute notifications")
                           : translate_or("chat.mute", "Mute notifications"))) {
    ChatPref& p = changed_pref(chat, peer);
    p.muted = !p.muted;
    changed = true;
  }
  ImGui::Dummy(ImVec2(0, 3 * pt_scale()));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 3 * pt_scale()));
  if (menu_entry(items, "chat.clear_history", translate_or("chat.clear_history", "Clear history"))) {
    // This saves by itself. The save at the end then finds nothing noted and returns, or makes a
    // second attempt if the first one failed.
    clear_chat_history(peer, chat);
    changed = true;
  }
  const Rgba error = current_palette().error;
  if (menu_entry(items, "chat.delete_chat", translate_or("chat.delete_chat", "Delete chat"), &error)) {
    clear_chat_history(peer, chat);
    // Fetched only after the history was cleared, because the save in there may have replaced the
    // map. The entry itself is kept: its cleared marks are what hides the old messages when a page
    // lists them again.
    ChatPref& p = changed_pref(chat, peer);
    p.pinned = p.archived = p.muted = false;
    if (chat.selected_chat == peer) chat.selected_chat.reset();
    changed = true;
  }
  if (!changed) return;
  save_chat_prefs(chat);
  if (ImGui::GetCurrentContext() && ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) ImGui::CloseCurrentPopup();
}

void clear_chat_history(const std::string& peer, ChatState& chat) {
  std::int64_t top_seq = 0, newest_ts = 0;
  if (const auto c = chat.conversations.find(peer); c != chat.conversations.end())
    for (const ChatLine& m : c->second.messages) {
      // Lines without a number have 0 and do not raise the mark; without a conversation both
      // values stay 0.
      top_seq = std::max(top_seq, m.seq);
      newest_ts = std::max(newest_ts, m.ts);
    }
  // Covers a hub clock ahead of this one: with now at 1000 and a newest message at 1005 the mark
  // becomes 1005, so that message is hidden too.
  const std::int64_t mark = std::max(unix_now(), newest_ts);
  ChatPref& p = changed_pref(chat, peer);
  p.cleared_seq = std::max(p.cleared_seq, top_seq);
  p.cleared_ts = std::max(p.cleared_ts, mark);
  p.pinned_msg_id.clear();
  p.pinned_msg_body.clear();
  // `p` must not be used below this line, since the save may replace the map it points into.
  save_chat_prefs(chat);
  Conversation& c = conversation_entry(peer, chat);
  c.messages.clear();
  c.unread = 0;
  // The old cursor belonged to messages that are gone; the next request starts without one.
  c.oldest_seq.reset();
  c.reply_to.reset();
  c.has_older = false;
  c.loaded = true;
  c.loading = false;
}

void remember_deleted(ChatState& chat, const std::string& peer, const std::string& message_id) {
  std::vector<std::string>& deleted = changed_pref(chat, peer).deleted;
  // Removing the id first moves a repeated delete to the end, where it counts as the newest, and
  // leaves no duplicate of it.
  std::erase(deleted, message_id);
  deleted.push_back(message_id);
  // With 501 ids this is 1, and the oldest at the front goes. A stored list that was longer loses
  // its whole excess at once.
  const std::size_t over = deleted.size() > DELETED_IDS_KEPT ? deleted.size() - DELETED_IDS_KEPT : 0;
  // The ids are moved out before they are erased because the set below still has to be told which
  // ones left.
  std::vector<std::string> dropped(std::make_move_iterator(deleted.begin()),
                                   std::make_move_iterator(deleted.begin() + static_cast<std::ptrdiff_t>(over)));
  deleted.erase(deleted.begin(), deleted.begin() + static_cast<std::ptrdiff_t>(over));
  // The chat's set follows the list (a stored list may name an id twice: it stays while named).
  if (const auto set = chat.deleted_sets.find(peer); set != chat.deleted_sets.end()) {
    set->second.insert(message_id);
    for (const std::string& id : dropped)
      if (std::ranges::find(deleted, id) == deleted.end()) set->second.erase(id);
  }
  // Saved after list and set agree, so the save keeps the set if the stored list comes back equal.
  save_chat_prefs(chat);
}

// --- Jobs ---

asio::awaitable<TagMsg> load_messages_job(TagJob job, std::string peer, std::optional<std::int64_t> before) {
  // The operation is made first and awaited by name: a coroutine's by-value arguments must not be
  // temporaries of the co_await expression.
  auto op = tag::list_messages(job.client, peer, before);
  // `peer` is moved on only after this await, so it stays intact for as long as the operation
  // runs.
  auto page = co_await std::move(op);
  // An unset, zero or negative cursor is reported as 0, which also keeps a negative number from
  // turning into a huge unsigned one.
  const std::uint64_t cursor = before && *before > 0 ? static_cast<std::uint64_t>(*before) : 0;
  co_return tag_msg::MessagesLoaded{job.stamp, std::move(page), std::move(peer), cursor};
}

void spawn_load_messages(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string peer,
                         std::optional<std::int64_t> before) {
  // The closure owns the peer because the job may outlive this call. It gives the string away when
  // it runs, so it is good for one run only.
  start_tag_job(s, site, hub_url, [peer = std::move(peer), before](TagJob job) mutable {
    return load_messages_job(std::move(job), std::move(peer), before);
  });
}

asio::awaitable<TagMsg> send_chat_message_job(TagJob job, std::string peer, std::string body, std::string local_id) {
  auto op = tag::send_message(job.client, peer, std::move(body));
  auto sent = co_await std::move(op);
  // The local id travels with the outcome because it is the only name the pending line has;
  // apply_send_result finds the line by it.
  co_return tag_msg::MessageSent{job.stamp, std::move(sent), std::move(peer), std::move(local_id)};
}

void start_send_message(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string peer,
                        std::string body, std::string local_id) {
  start_tag_job(s, site, hub_url,
                [peer = std::move(peer), body = std::move(body), local_id = std::move(local_id)](TagJob job) mutable {
                  return send_chat_message_job(std::move(job), std::move(peer), std::move(body), std::move(local_id));
                });
}

asio::awaitable<TagMsg> accept_offer_job(TagJob job, std::string offer_id, std::string sender, bool also_trust) {
  auto op = tag::accept_tag_offer(job.client, offer_id, also_trust);
  auto accepted = co_await std::move(op);
  // `sender` takes no part in the request and is only passed through to the result.
  co_return tag_msg::OfferAccepted{job.stamp, std::move(accepted), std::move(offer_id), std::move(sender)};
}

void start_accept_offer(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string offer_id,
                        std::string sender, bool also_trust) {
  start_tag_job(s, site, hub_url,
                [offer_id = std::move(offer_id), sender = std::move(sender), also_trust](TagJob job) mutable {
                  return accept_offer_job(std::move(job), std::move(offer_id), std::move(sender), also_trust);
                });
}

// --- Drawing pieces ---

void draw_chat_loading(ItemTable& items, const RepaintHandle* repaint) {
  spinner(16, repaint);
  ImGui::SameLine();
  kit_label(items, translate_or("chat.history_loading", "Loading\u2026"));
}

}  // namespace quarn::gui

namespace quarn::gui {

// --- Merging what the hub sends ---

void merge_history_page(ChatState& chat, const std::string& peer, const std::vector<tag::ChatMessage>& page) {
  // Stays valid through the merge: nothing below edits the preferences or the cached sets.
  const std::unordered_set<std::string>& deleted = deleted_set(chat, peer);
  const ChatPref* pref = nullptr;
  if (const auto at = chat.chat_prefs.find(peer); at != chat.chat_prefs.end()) pref = &at->second;
  static const ChatPref NONE;
  const ChatPref& p = pref ? *pref : NONE;
  Conversation& c = conversation_entry(peer, chat);
  c.loaded = true;
  c.loading = false;
  // Judged by what the hub sent, before filtering, so a full page of hidden messages still leaves
  // older ones to ask for.
  c.has_older = page.size() >= HISTORY_PAGE;
  // The page is small and the conversation may be long: the page's ids are indexed, and only the
  // shown messages whose number could be one of the page's are looked up by id (the hub gives a
  // message one number): those without one yet (they came live or are still pending), which the
  // conversation knows where to find, and, when the page's range meets the numbers shown, those
  // within it. A message that came live takes the page's number, so the next cursor starts below it.
  std::unordered_map<std::string_view, std::size_t> in_page;
  // The keys are views into the page's own ids, so the page must stay unchanged while the map is
  // in use.
  in_page.reserve(page.size());
  std::vector<char> drop(page.size(), 0);
  std::int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (std::size_t i = 0; i < page.size(); ++i) {
    // A second entry with the same id fails to insert and is dropped, so the page's first, newest
    // one stands.
    if (!in_page.emplace(page[i].id, i).second || deleted.contains(page[i].id)) drop[i] = 1;
    lo = std::min(lo, page[i].seq);
    hi = std::max(hi, page[i].seq);
  }
  // The walk over the conversation runs only if the ranges meet. For a page of 51 to 100 and shown
  // numbers 101 to 150, `hi` 100 is below 101 and it is skipped; a page of 90 to 110 needs it.
  if (const auto span = c.messages.numbered_span(); !page.empty() && span && lo <= span->second && hi >= span->first)
    for (const ChatLine& m : c.messages)
      if (m.seq != 0 && m.seq >= lo && m.seq <= hi)
        if (const auto at = in_page.find(m.id); at != in_page.end()) drop[at->second] = 1;
  if (!page.empty())
    for (const std::size_t index : c.messages.unnumbered())
      if (const auto at = in_page.find(c.messages[index].id); at != in_page.end()) {
        drop[at->second] = 1;
        c.messages.edit(index, [&](ChatLine& m) { m.seq = page[at->second].seq; });
      }
  std::vector<ChatLine> kept;
  kept.reserve(page.size());
  // Backwards, because the page is newest first and prepend wants the oldest first.
  for (std::size_t i = page.size(); i-- > 0;) {
    const tag::ChatMessage& m = page[i];
    // Either mark hides a message. With marks 40 and time 1000, number 40 goes, and so does 41 at
    // time 1000; 41 without a time is judged by its number alone and stays.
    if (drop[i] || m.seq <= p.cleared_seq || (m.ts != 0 && m.ts <= p.cleared_ts)) continue;
    kept.push_back(ChatLine{m.seq, m.ts, m.id, m.body, m.outgoing, false, false});
    c.last_ts = std::max(c.last_ts, m.ts);
  }
  c.messages.prepend(std::move(kept));
  // The smallest positive number among the shown messages, the page's kept ones now with them.
  const std::optional<std::int64_t> oldest = c.messages.smallest_positive();
  // With no numbered line shown, as when the whole page was hidden, the earlier cursor is left in
  // place.
  if (oldest) c.oldest_seq = oldest;
  // With the mark at 40 and the oldest at 41, whatever lies below is hidden, so there is nothing
  // to offer.
  if (c.oldest_seq && *c.oldest_seq <= p.cleared_seq + 1) c.has_older = false;
}

bool add_live_message(ChatState& chat, const TagEvent& e, bool seen) {
  if (e.from.empty() || e.body.empty()) return false;
  if (deleted_set(chat, e.from).contains(e.id)) return false;
  // Only replayed events are held against the cleared time; a new message is let through even if
  // its time lies before the mark.
  if (const auto at = chat.chat_prefs.find(e.from);
      at != chat.chat_prefs.end() && e.replay && e.ts > 0 && e.ts <= at->second.cleared_ts)
    return false;
  Conversation& c = conversation_entry(e.from, chat);
  // Also catches a message that a history page has already brought in. It walks the whole
  // conversation.
  if (std::ranges::any_of(c.messages, [&](const ChatLine& m) { return m.id == e.id; })) return false;
  c.messages.push_back(ChatLine{0, e.ts, e.id, e.body, false, false, false});
  c.last_ts = std::max(c.last_ts, e.ts);
  if (seen) chat.scroll_to_bottom = true;
  else ++c.unread;
  return true;
}

void apply_message_deleted(ChatState& chat, const TagEvent& e) {
  chat.deleting.erase(e.id);
  Conversation& c = conversation_entry(e.from, chat);
  c.messages.erase_if([&](const ChatLine& m) { return m.id == e.id; });
  // Looks up with find so that a chat without preferences gets no entry. The check for an empty id
  // is needed because an unpinned chat has an empty `pinned_msg_id`, which would otherwise match.
  if (const auto at = chat.chat_prefs.find(e.from); at != chat.chat_prefs.end() && !e.id.empty() &&
                                                     at->second.pinned_msg_id == e.id) {
    ChatPref& p = changed_pref(chat, e.from);
    p.pinned_msg_id.clear();
    p.pinned_msg_body.clear();
    save_chat_prefs(chat);
  }
}

std::optional<std::string> apply_send_result(ChatState& chat, const SendResult& r) {
  Conversation& c = conversation_entry(r.peer, chat);
  const std::optional<std::size_t> m = c.messages.find_id(r.local_id);
  if (!r.result) {
    // The line keeps its local id and its number 0. If it was removed in the meantime, only the
    // error's text is returned.
    if (m) c.messages.edit(*m, [](ChatLine& l) {
      l.failed = true;
      l.pending = false;
    });
    return tag::format_tag_error(r.result.error());
  }
  if (m) {
    // The number stays 0, as it is not set from the result. Taking the hub's id is what lets
    // merge_history_page recognise the line later and give it its number instead of showing it
    // twice.
    c.messages.edit(*m, [&](ChatLine& l) {
      l.id = r.result->id;
      l.ts = r.result->ts;
      l.pending = false;
    });
    c.last_ts = std::max(c.last_ts, r.result->ts);
    return std::nullopt;
  }
  // Deleted here while it was pending: the hub's copy stays hidden when a page lists it.
  if (deleted_set(chat, r.peer).contains(r.local_id)) {
    // The local id will not appear in any page, so the hub's id takes its place. changed_pref
    // leaves the cached set alone, which is why the next line removes the id there by hand.
    std::erase(changed_pref(chat, r.peer).deleted, r.local_id);
    chat.deleted_sets[r.peer].erase(r.local_id);
    remember_deleted(chat, r.peer, r.result->id);
  }
  return std::nullopt;
}

std::string notification_body(std::string_view text) {
  const auto [bytes, cut] = first_chars(text, NOTIFY_BODY_CHARS);
  // Cut first and escaped afterwards, so the limit counts the original characters and no escape is
  // split; the result may be longer than the limit.
  std::string out = escape_unsafe_lines(text.substr(0, bytes));
  if (cut) out += "\u2026";
  return out;
}

}  // namespace quarn::gui
