#pragma once
// Per-conversation chat preferences: "chat_prefs.json" in the account's folder, which the daemon's
// page and the desktop program both read and write, so its keys and its layout are shared.
//
// Reading: a `PrefsFile` is an object (`version` required, an unsigned 32-bit number that is not
// otherwise used; `chats` optional) or the array [version] or [version, chats]; only white space may
// follow it. `chats` maps a chat key to a `ChatPref`; a key given twice keeps its later record. A
// `ChatPref` is an object or an array of its eight fields in order (cut short anywhere); absent
// fields take their defaults, null is refused for every field, a field given twice is refused.
// Members of other names are kept as read and written back, so a program that knows more fields
// than this one never loses them to its writes.
//
// Writing: indented by two spaces, `version` 1 then `chats`, each chat's eight fields in order
// (then the kept members), `{}` and `[]` for empty containers, no line break after the last `}`.
// Every write replaces the whole file under the file's lock ("chat_prefs.json.lock"); a writer that
// takes the lock and reads again first never loses another program's change. Blocking.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/shared_json_file.hpp"

namespace quarn::tag {

struct ChatPref {
  bool pinned = false;
  bool archived = false;
  bool muted = false;
  std::int64_t cleared_seq = 0;  // messages up to this sequence number are hidden
  std::int64_t cleared_ts = 0;   // messages with a time up to this one (Unix seconds) are hidden
  std::string pinned_msg_id;     // empty: no pinned message
  std::string pinned_msg_body;
  std::vector<std::string> deleted;  // ids of messages deleted on this machine
  // Set by the reader when the text names `deleted`; never written.
  bool deleted_given = false;
  // Members of other names, in the order read; a name given twice keeps its later value.
  std::vector<json::Member> others;
  friend bool operator==(const ChatPref&, const ChatPref&) = default;
};

// Chat key (the peer's tag, or any other text as it was stored) to its preferences.
using ChatPrefs = std::map<std::string, ChatPref>;

// One `ChatPref` value, or one `chats` value, at the reader. On failure `path` (when given) holds
// the keys down to the faulty value, joined by ".".
json::JsonResult<ChatPref> read_chat_pref(json::Reader& r, std::string* path = nullptr);
json::JsonResult<ChatPrefs> read_chats(json::Reader& r, std::string* path = nullptr);

// The whole text as one `chats` value.
json::JsonResult<ChatPrefs> decode_chat_pref(std::string_view text);
// The whole text as one `PrefsFile`; its `chats`.
json::JsonResult<ChatPrefs> decode_prefs_file(std::string_view text);
// The file text for `chats`, `version` 1.
std::string encode_prefs_file(const ChatPrefs& chats);

// The posted record put in place of the stored one under `key` as normalize_tag gives it (the key
// as posted when it is no tag). Members of other names of the stored record stay, and so does its
// `deleted` list when the posted record does not name one.
void put_chat_pref(ChatPrefs& chats, std::string_view key, ChatPref posted);

// "chat_prefs.json" in user_config_dir; fails with "no config directory for this platform".
Result<std::filesystem::path> chat_prefs_path();

// The stored preferences: none for a missing file and for a text that is not a `PrefsFile` (kept
// aside as a damaged file); a chat whose record does not fit is left out alone; a file that cannot be read (an I/O error, a sealed file while the
// profile is locked) fails, so that no write replaces what could not be read.
Result<ChatPrefs> read_chat_prefs();
// read_chat_prefs with every failure as no preferences.
ChatPrefs load_chat_prefs();
// Writes the whole file through the sealed-file store (sealed when the account's files are).
Result<void> save_chat_prefs(const ChatPrefs& chats);

// Under the file's lock: read, `change`, write. A read that fails ends it before anything is
// written; a file that does not wholly decode is kept beside itself first. Gives the preferences
// as written; `failed_at` names the step that failed, and `lock_wait` bounds the wait for the lock.
Result<ChatPrefs> update_chat_prefs(const std::function<void(ChatPrefs&)>& change, SharedStep* failed_at = nullptr,
                                    std::chrono::milliseconds lock_wait = SHARED_FILE_LOCK_WAIT);

}  // namespace quarn::tag
