/*
 * Turns chat preference records into JSON text and back, and applies changes to the stored file.
 * Reading is layered: decode_prefs_file checks the outer shape and hands the chats value to
 * read_chats, which hands each record to read_chat_pref, with one Reader moving forward through
 * them. Stored files go through decode_prefs_keeping, which tries that strict path first and, when
 * it fails, salvages records one at a time. To change the file without dropping another program's
 * edits, update_chat_prefs runs the change between a read and a write under one lock.
 */
#include "tag/chat_prefs.hpp"

#include <limits>

#include <fmt/core.h>

#include "core/json_writer.hpp"
#include "core/sealed.hpp"
#include "core/shared_json_file.hpp"
#include "core/tag.hpp"
#include "core/userdirs.hpp"

namespace quarn::tag {

namespace fs = std::filesystem;

namespace {

using json::ErrorCode;
using json::JsonError;
using json::JsonResult;
using json::Reader;
using json::Token;

// The order is a contract: an index here is the case number in set_field and the element position
// in the array form, so pinned is 0 and deleted is 7. The reader takes the last entry to be
// deleted when it sets deleted_given, so a new name cannot simply be appended.
constexpr std::string_view FIELDS[] = {"pinned",        "archived",      "muted",           "cleared_seq",
                                       "cleared_ts",    "pinned_msg_id", "pinned_msg_body", "deleted"};
constexpr std::size_t FIELD_COUNT = std::size(FIELDS);

// A fault found in a value already read, placed where the reader stands.
std::unexpected<JsonError> here(const Reader& r, const JsonError& e) { return std::unexpected(r.error(e.code, e.message)); }

template <class T>
JsonResult<void> take(JsonResult<T> read, T& out) {
  if (!read) return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}

// i must be below FIELD_COUNT, because the default case takes whatever is left as deleted. Callers
// pass the error through here to give it a position.
JsonResult<void> set_field(ChatPref& p, std::size_t i, const json::Value& v) {
  switch (i) {
    case 0: return take(json::expect_bool(v), p.pinned);
    case 1: return take(json::expect_bool(v), p.archived);
    case 2: return take(json::expect_bool(v), p.muted);
    case 3: return take(json::expect_int64(v), p.cleared_seq);
    case 4: return take(json::expect_int64(v), p.cleared_ts);
    case 5: return take(json::expect_string(v), p.pinned_msg_id);
    case 6: return take(json::expect_string(v), p.pinned_msg_body);
    default: return take(json::expect_string_list(v), p.deleted);
  }
}

std::size_t field_index(std::string_view key) {
  for (std::size_t i = 0; i < FIELD_COUNT; ++i)
    if (FIELDS[i] == key) return i;
  return FIELD_COUNT;
}

// A null path means the caller wants none. Head k1 with rest muted gives k1.muted; an empty rest
// leaves k1 without a dot.
void set_path(std::string* path, std::string_view head, std::string_view rest = {}) {
  if (!path) return;
  *path = std::string(head);
  if (!rest.empty()) *path += "." + std::string(rest);
}

// The elements left in an array after the `taken` ones already read, for the length fault.
std::unexpected<JsonError> too_long(Reader& r, std::size_t taken) {
  // Callers have already skipped the surplus element and count it in taken. For a record of ten
  // elements the call comes with 9, the loop skips one more, and the message says 10.
  std::size_t n = taken;
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto skipped = r.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
    ++n;
  }
  return std::unexpected(r.error(ErrorCode::InvalidLength, fmt::format("invalid length {}, expected fewer elements in array", n)));
}

std::unexpected<JsonError> wrong_type(Reader& r, std::string_view expected) {
  auto v = r.read_value();
  if (!v) return std::unexpected(std::move(v.error()));
  return std::unexpected(
      r.error(ErrorCode::InvalidType, fmt::format("invalid type: {}, expected {}", json::describe(*v), expected)));
}

void put_other(std::vector<json::Member>& others, std::string key, json::Value value) {
  for (auto& m : others)
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  others.push_back(json::Member{std::move(key), std::move(value)});
}

void write_pref(json::Writer& w, const ChatPref& p) {
  w.begin_object();
  w.key("pinned").boolean(p.pinned).key("archived").boolean(p.archived).key("muted").boolean(p.muted);
  w.key("cleared_seq").integer(p.cleared_seq).key("cleared_ts").integer(p.cleared_ts);
  w.key("pinned_msg_id").string(p.pinned_msg_id).key("pinned_msg_body").string(p.pinned_msg_body);
  w.key("deleted").begin_array();
  for (const auto& id : p.deleted) w.string(id);
  w.end_array();
  for (const auto& m : p.others) {
    // A declared name can only be here through a hand-built record; the field written above wins.
    if (field_index(m.key) < FIELD_COUNT) continue;
    w.key(m.key).value(m.value);
  }
  w.end_object();
}

}  // namespace

JsonResult<ChatPref> read_chat_pref(Reader& r, std::string* path) {
  if (path) path->clear();
  auto tok = r.peek();
  if (!tok) return std::unexpected(std::move(tok.error()));
  ChatPref p;
  if (*tok == Token::Object) {
    if (auto open = r.begin_object(); !open) return std::unexpected(std::move(open.error()));
    bool seen[FIELD_COUNT] = {};
    while (true) {
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      const std::size_t i = field_index(**key);
      // Only declared names are refused when repeated, and before the second value is read;
      // undeclared ones fall to put_other, where the later value wins.
      if (i < FIELD_COUNT && seen[i]) {
        set_path(path, **key);
        return std::unexpected(r.error(ErrorCode::DuplicateField, fmt::format("duplicate field `{}`", **key)));
      }
      auto v = r.read_value();
      if (!v) {
        set_path(path, **key);
        return std::unexpected(std::move(v.error()));
      }
      if (i == FIELD_COUNT) {
        put_other(p.others, std::move(**key), std::move(*v));
        continue;
      }
      seen[i] = true;
      if (auto set = set_field(p, i, *v); !set) {
        set_path(path, **key);
        return here(r, set.error());
      }
    }
    // This remembers that the text named deleted, even as an empty list, which put_chat_pref needs
    // to tell emptying the list from leaving it alone.
    p.deleted_given = seen[FIELD_COUNT - 1];
    return p;
  }
  if (*tok == Token::Array) {
    if (auto open = r.begin_array(); !open) return std::unexpected(std::move(open.error()));
    std::size_t n = 0;
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (n == FIELD_COUNT) {
        if (auto skipped = r.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
        return too_long(r, n + 1);
      }
      auto v = r.read_value();
      if (!v) return std::unexpected(std::move(v.error()));
      if (auto set = set_field(p, n, *v); !set) {
        set_path(path, std::to_string(n));
        return here(r, set.error());
      }
      ++n;
    }
    // Since elements come in field order, deleted was read only if all eight were; an array of
    // three sets pinned, archived and muted and leaves this false.
    p.deleted_given = n == FIELD_COUNT;
    return p;
  }
  return wrong_type(r, "struct ChatPref");
}

JsonResult<ChatPrefs> read_chats(Reader& r, std::string* path) {
  if (path) path->clear();
  auto tok = r.peek();
  if (!tok) return std::unexpected(std::move(tok.error()));
  if (*tok != Token::Object) return wrong_type(r, "a map");
  if (auto open = r.begin_object(); !open) return std::unexpected(std::move(open.error()));
  ChatPrefs out;
  std::string inner;
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // inner collects the path within one record and is emptied at each call, so when it is still
    // empty after a failure, as for a record that is a number, only the chat key is reported.
    auto pref = read_chat_pref(r, path ? &inner : nullptr);
    if (!pref) {
      set_path(path, **key, inner);
      return std::unexpected(std::move(pref.error()));
    }
    out.insert_or_assign(std::move(**key), std::move(*pref));
  }
  return out;
}

JsonResult<ChatPrefs> decode_chat_pref(std::string_view text) {
  Reader r(text);
  auto chats = read_chats(r);
  if (!chats) return chats;
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return chats;
}

JsonResult<ChatPrefs> decode_prefs_file(std::string_view text) {
  Reader r(text);
  auto tok = r.peek();
  if (!tok) return std::unexpected(std::move(tok.error()));
  ChatPrefs chats;
  // The number is range-checked and then dropped, so 1 and 7 are read alike, while -1 or
  // 4294967296 fails.
  const auto version = [&r](const json::Value& v) -> JsonResult<void> {
    auto n = json::expect_uint(v, std::numeric_limits<std::uint32_t>::max(), 32);
    if (!n) return here(r, n.error());
    return {};
  };
  if (*tok == Token::Object) {
    if (auto open = r.begin_object(); !open) return std::unexpected(std::move(open.error()));
    bool has_version = false, has_chats = false;
    while (true) {
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      // The pointer does two jobs: null marks a name to skip; otherwise it is the flag for
      // duplicates and, by its address, tells which member was found.
      bool* seen = **key == "version" ? &has_version : **key == "chats" ? &has_chats : nullptr;
      if (!seen) {
        if (auto skipped = r.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
        continue;
      }
      if (*seen) return std::unexpected(r.error(ErrorCode::DuplicateField, fmt::format("duplicate field `{}`", **key)));
      *seen = true;
      if (seen == &has_chats) {
        auto read = read_chats(r);
        if (!read) return std::unexpected(std::move(read.error()));
        chats = std::move(*read);
        continue;
      }
      auto v = r.read_value();
      if (!v) return std::unexpected(std::move(v.error()));
      if (auto ok = version(*v); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (!has_version) return std::unexpected(r.error(ErrorCode::MissingField, "missing field `version`"));
  } else if (*tok == Token::Array) {
    if (auto open = r.begin_array(); !open) return std::unexpected(std::move(open.error()));
    std::size_t n = 0;
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (n == 2) {
        if (auto skipped = r.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
        return too_long(r, n + 1);
      }
      if (n == 0) {
        auto v = r.read_value();
        if (!v) return std::unexpected(std::move(v.error()));
        if (auto ok = version(*v); !ok) return std::unexpected(std::move(ok.error()));
      } else {
        auto read = read_chats(r);
        if (!read) return std::unexpected(std::move(read.error()));
        chats = std::move(*read);
      }
      ++n;
    }
    // An empty array lacks the version and is refused, while [1] passes and gives no chats.
    if (n == 0)
      return std::unexpected(
          r.error(ErrorCode::InvalidLength, "invalid length 0, expected struct PrefsFile with 2 elements"));
  } else {
    return wrong_type(r, "struct PrefsFile");
  }
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return chats;
}

std::string encode_prefs_file(const ChatPrefs& chats) {
  std::string out;
  // Invalid UTF-8 is replaced byte by byte on output, so such a string does not come back as it
  // went in.
  json::Writer w(out, json::WriteOptions{.indent = 2, .bad_utf8 = json::BadUtf8::ReplaceEachByte});
  w.begin_object().key("version").integer(1).key("chats").begin_object();
  for (const auto& [key, pref] : chats) {
    w.key(key);
    write_pref(w, pref);
  }
  w.end_object().end_object();
  return out;
}

void put_chat_pref(ChatPrefs& chats, std::string_view key, ChatPref posted) {
  auto canonical = normalize_tag(key);
  std::string name = canonical ? std::move(*canonical) : std::string(key);
  // Undeclared members can come only from the stored record, so those in the posted one are
  // dropped even when the chat is new.
  posted.others.clear();
  if (auto it = chats.find(name); it != chats.end()) {
    // The old list may be moved out because insert_or_assign overwrites that entry below. A stored
    // list of two ids survives a post without deleted; a post with deleted [] empties it.
    if (!posted.deleted_given) posted.deleted = std::move(it->second.deleted);
    posted.others = std::move(it->second.others);
  }
  // The flag describes the posted text, not the stored state, and the default operator== compares
  // it, so leaving it set would make otherwise equal records differ.
  posted.deleted_given = false;
  chats.insert_or_assign(std::move(name), std::move(posted));
}

Result<fs::path> chat_prefs_path() {
  auto dir = user_config_dir();
  if (!dir) return fail(ErrorKind::Io, "no config directory for this platform");
  return *dir / "chat_prefs.json";
}

namespace {

// The chats of a file that does not read whole, one by one: a chat whose record does not fit, or a
// version that is no number, falls back alone; only text that is no preferences file at all fails.
JsonResult<Decoded<ChatPrefs>> decode_prefs_keeping(std::string_view text) {
  auto whole = decode_prefs_file(text);
  if (whole) return Decoded<ChatPrefs>{std::move(*whole), {}};
  json::ReadOptions options;
  // The strict reader refuses repeated declared names; here the later one counts, so a record with
  // muted false and then true is salvaged as true.
  options.duplicates = json::Duplicates::LastWins;
  auto doc = json::parse(text, options);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const json::Value* version = nullptr;
  const json::Value* chats = nullptr;
  if (const json::Object* obj = doc->as_object()) {
    version = obj->find("version");
    chats = obj->find("chats");
  } else if (const json::Array* arr = doc->as_array(); arr && !arr->empty() && arr->size() <= 2) {
    version = &(*arr)[0];
    if (arr->size() == 2) chats = &(*arr)[1];
  } else {
    return std::unexpected(std::move(whole.error()));
  }
  Decoded<ChatPrefs> out;
  // A missing or unfit version is only noted as a fault; the chats are still taken.
  if (!version || !json::expect_uint(*version, std::numeric_limits<std::uint32_t>::max(), 32))
    out.faults.emplace_back("version");
  if (!chats) return out;
  const json::Object* each = chats->as_object();
  if (!each) {
    out.faults.emplace_back("chats");
    return out;
  }
  for (const json::Member& m : *each) {
    // Each record goes back to text so that read_chat_pref applies the same rules as on the strict
    // path, with a failure confined to that record. If k1 holds muted true and k2 holds muted
    // null, k1 is kept and chats.k2 is listed as a fault.
    const std::string one = json::to_string(m.value);
    Reader r(one);
    auto pref = read_chat_pref(r);
    if (pref && r.finish()) out.value.insert_or_assign(m.key, std::move(*pref));
    else out.faults.push_back("chats." + m.key);
  }
  return out;
}

const SharedDecoder<ChatPrefs>& prefs_decoder() {
  static const SharedDecoder<ChatPrefs> d = decode_prefs_keeping;
  return d;
}

}  // namespace

Result<ChatPrefs> read_chat_prefs() {
  auto path = chat_prefs_path();
  if (!path) return std::unexpected(std::move(path.error()));
  auto read = read_shared_json<ChatPrefs>(*path, prefs_decoder(), empty_record<ChatPrefs>());
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->value);
}

// A failure and an empty file look the same in the result, so do not save it back: that could
// replace chats that merely could not be read.
ChatPrefs load_chat_prefs() {
  auto chats = read_chat_prefs();
  return chats ? std::move(*chats) : ChatPrefs{};
}

Result<void> save_chat_prefs(const ChatPrefs& chats) {
  auto path = chat_prefs_path();
  if (!path) return std::unexpected(std::move(path.error()));
  // The map is written without reading the file first, so changes stored since the map was read
  // are replaced; update_chat_prefs avoids that.
  return write_sealed_file(*path, encode_prefs_file(chats));
}

Result<ChatPrefs> update_chat_prefs(const std::function<void(ChatPrefs&)>& change, SharedStep* failed_at,
                                    std::chrono::milliseconds lock_wait) {
  auto path = chat_prefs_path();
  if (!path) return std::unexpected(std::move(path.error()));
  const SharedEncoder<ChatPrefs> encode = encode_prefs_file;
  // change reports nothing back, so the step answers true even when the map is unchanged.
  // Capturing by reference suffices because the step is used within this call.
  const std::function<Result<bool>(ChatPrefs&, bool)> step = [&change](ChatPrefs& chats, bool) -> Result<bool> {
    change(chats);
    return true;
  };
  return update_shared_json<ChatPrefs>(*path, prefs_decoder(), encode, empty_record<ChatPrefs>(), step, failed_at,
                                       lock_wait);
}

}  // namespace quarn::tag
