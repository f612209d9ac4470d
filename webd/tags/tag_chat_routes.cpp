/*
 * Serves the stored chat preferences and merges posted ones into them. A posted body goes through
 * a strict hand-written reader first, then the CSRF check, and only then is anything written,
 * under the settings lock. File work is handed to spawn_blocking and awaited. Both routes answer
 * with the full set of conversations, built by the same writer.
 */
#include "webd/tags/tag_chat_routes.hpp"

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "tag/chat_prefs.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"
#include "webd/tags/tag_replies.hpp"

namespace quarn::webd {

namespace {

namespace http = httpd::http;
namespace asio = boost::asio;

// Every conversation with all eight members, defaults included.
void write_chats(json::Writer& w, const tag::ChatPrefs& chats) {
  w.begin_object();
  for (const auto& [key, p] : chats) {
    w.key(key).begin_object();
    w.key("pinned").boolean(p.pinned).key("archived").boolean(p.archived).key("muted").boolean(p.muted);
    w.key("cleared_seq").integer(p.cleared_seq).key("cleared_ts").integer(p.cleared_ts);
    w.key("pinned_msg_id").string(p.pinned_msg_id).key("pinned_msg_body").string(p.pinned_msg_body);
    w.key("deleted").begin_array();
    for (const auto& id : p.deleted) w.string(id);
    w.end_array().end_object();
  }
  w.end_object();
}

// Builds {"chats":{...},"ok":true}; with no conversations, "chats" is an empty object and not left
// out.
httpd::StringResponse chats_reply(const tag::ChatPrefs& chats) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("chats");
  write_chats(w, chats);
  w.key("ok").boolean(true).end_object();
  return httpd::json_reply(200, std::move(body));
}

// Turns a reader error into the fault record_refusal answers with. `malformed` separates text that
// is not valid JSON from valid JSON of the wrong shape, such as a duplicate field. A non-empty
// `where` is put in front: "chats" and "bad value" give "chats: bad value".
records::RecordFault fault_of(const json::JsonError& e, std::string_view where = {}) {
  const bool malformed = e.code == json::ErrorCode::Syntax || e.code == json::ErrorCode::RecursionLimit ||
                         e.code == json::ErrorCode::TrailingCharacters;
  std::string description = where.empty() ? e.message : std::string(where) + ": " + e.message;
  return records::RecordFault{malformed, std::move(description), e.line, e.column};
}

// The body {"chats": {...}} (or [{...}]); `chats` may be absent, other members are passed over.
std::expected<tag::ChatPrefs, records::RecordFault> read_chat_prefs_req(std::string_view body) {
  json::Reader r(body);
  tag::ChatPrefs chats;
  std::string path;
  const auto read_member = [&]() -> std::expected<void, records::RecordFault> {
    auto read = tag::read_chats(r, &path);
    // read_chats reports through `path` where it stopped; an empty path means the fault lies with
    // the `chats` value itself.
    if (!read) return std::unexpected(fault_of(read.error(), path.empty() ? std::string("chats") : "chats." + path));
    chats = std::move(*read);
    return {};
  };
  auto tok = r.peek();
  if (!tok) return std::unexpected(fault_of(tok.error()));
  if (*tok == json::Token::Object) {
    if (auto open = r.begin_object(); !open) return std::unexpected(fault_of(open.error()));
    bool seen = false;
    while (true) {
      auto key = r.next_key();
      if (!key) return std::unexpected(fault_of(key.error()));
      // An engaged result holding no key marks the end of the object. A body of {} therefore ends
      // here with no conversations, which is accepted.
      if (!*key) break;
      if (**key != "chats") {
        if (auto skipped = r.skip_value(); !skipped) return std::unexpected(fault_of(skipped.error()));
        continue;
      }
      // Checked before the second value is read, so the first is never silently replaced.
      if (seen) return std::unexpected(fault_of(r.error(json::ErrorCode::DuplicateField, "duplicate field `chats`")));
      seen = true;
      if (auto member = read_member(); !member) return std::unexpected(std::move(member.error()));
    }
  } else if (*tok == json::Token::Array) {
    if (auto open = r.begin_array(); !open) return std::unexpected(fault_of(open.error()));
    std::size_t n = 0;
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(fault_of(more.error()));
      if (!*more) break;
      // Reached when a second element turns up: [{...}] passes with n at 1, while [{...},{...}] is
      // refused before its second element is read. An empty array gives no conversations, like {}.
      if (n == 1) return std::unexpected(fault_of(r.error(json::ErrorCode::InvalidLength, "invalid length 2, expected fewer elements in array")));
      if (auto member = read_member(); !member) return std::unexpected(std::move(member.error()));
      ++n;
    }
  } else {
    // The value is read in full first, so broken text is reported as such, and only a well-formed
    // string, number or the like gets the type error.
    auto v = r.read_value();
    if (!v) return std::unexpected(fault_of(v.error()));
    return std::unexpected(fault_of(r.error(
        json::ErrorCode::InvalidType, fmt::format("invalid type: {}, expected struct ChatPrefsReq", json::describe(*v)))));
  }
  // Refuses anything left after the closing bracket.
  if (auto end = r.finish(); !end) return std::unexpected(fault_of(end.error()));
  return chats;
}

}  // namespace

asio::awaitable<void> get_tag_chat_prefs(WebRequest& req) {
  auto work = []() -> Result<tag::ChatPrefs> { return tag::load_chat_prefs(); };
  auto op = spawn_blocking(std::move(work), "chat preferences", ErrorKind::Other);
  auto chats = co_await std::move(op);
  // A failed load is answered like an empty one: status 200 with no conversations.
  auto reply = chats_reply(chats ? *chats : tag::ChatPrefs{});
  reply.set(http::field::cache_control, "no-store");
  co_await req.respond(std::move(reply));
}

asio::awaitable<void> post_tag_chat_prefs(WebRequest& req) {
  auto bytes = co_await json_body_bytes(req);
  if (auto* refused = std::get_if<httpd::StringResponse>(&bytes)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  // Parsed ahead of the CSRF check, so a bad body gets its own refusal first; nothing has been
  // stored by then.
  auto posted = read_chat_prefs_req(std::get<std::string>(bytes));
  if (!posted) {
    co_await req.respond(record_refusal(posted.error()));
    co_return;
  }
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  // Held until the reply is built: this process's writers of local settings go one at a time, and
  // the file's own lock keeps the desktop program's writes out of the read-modify-write.
  auto lock = req.state.settings_lock;
  auto guard = co_await lock->lock();
  auto work = [posted = std::move(*posted)]() mutable -> Result<tag::ChatPrefs> {
    return tag::update_chat_prefs([&posted](tag::ChatPrefs& chats) {
      // Visits the posted conversations only. The values are moved out of `posted`, so this
      // callback is good for a single run.
      for (auto& [key, pref] : posted) tag::put_chat_pref(chats, key, std::move(pref));
    });
  };
  auto op = spawn_blocking(std::move(work), "chat preferences", ErrorKind::Other);
  auto written = co_await std::move(op);
  // On success the page gets the set the update returned, not merely what it posted.
  auto reply = written ? chats_reply(*written) : tag_failure(500, written.error().message);
  // Released before the reply is sent, so a slow client does not hold up the next writer.
  guard.unlock();
  co_await req.respond(std::move(reply));
}

}  // namespace quarn::webd
