// The handle routes: claiming a handle, setting its key, resolving another's handle, and the
// check and suggest routes that help choose one.

#include <cstdint>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/tag.hpp"
#include "core/text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/tag/detail/tag_frame.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal/records/tag.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view TAG_LOG_TARGET = "quarn_signal_server::tag";
// 32 bytes make ten full groups of 3 (40 characters) and 2 bytes over, which encode as 3
// characters and one "=".
constexpr std::size_t PUBKEY_CHARS = 44;

void write_list(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

// The padded standard base64 text of 32 bytes, checked as text only: the key is stored as sent.
bool pubkey_form(std::string_view key) {
  // The length is tested first, so back() is never called on empty text.
  if (key.size() != PUBKEY_CHARS || key.back() != '=') return false;
  // Covers the first 43 characters, where "=" is not accepted; text ending in "==" is therefore
  // refused.
  for (char c : key.substr(0, PUBKEY_CHARS - 1)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// `pubkey` may be empty, which claims the handle without a key.
struct ClaimReq {
  std::string tag;
  std::string pubkey;
};

// Index 0 is the handle and 1 the key, following FIELDS; reordering one without the other would
// swap the two values.
json::JsonResult<ClaimReq> read_claim_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"tag", "pubkey"};
  auto r = json::RecordReader::open(v, "ClaimReq", FIELDS, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  ClaimReq out;
  r->text(0, out.tag).text(1, out.pubkey);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// GET /tag/check?tag= (required).
Result<std::string> read_check_query(std::string_view raw) {
  std::string typed;
  QueryDecoder query(raw);
  query.required_text("tag", typed);
  if (auto checked = query.check(); !checked) return std::unexpected(std::move(checked.error()));
  return typed;
}

// GET /tag/suggest?base= (optional).
Result<std::optional<std::string>> read_suggest_query(std::string_view raw) {
  // Stays empty when the parameter is absent; the route treats blank text the same way.
  std::optional<std::string> given;
  QueryDecoder query(raw);
  query.text("base", given);
  if (auto checked = query.check(); !checked) return std::unexpected(std::move(checked.error()));
  return given;
}

json::JsonResult<std::string> read_key_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"pubkey"};
  auto r = json::RecordReader::open(v, "KeyReq", FIELDS, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  std::string out;
  r->text(0, out);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// The caller's row as the claim reads it.
struct OwnRow {
  std::string tag;
  bool enabled = true;
  // False for both a NULL and an empty stored key.
  bool has_key = false;
};

// Outcome of the insert step. HandleHeld leads to the "taken" reply, OwnRowAppeared to another
// pass that reads the caller's new row.
enum class Inserted { Row, HandleHeld, OwnRowAppeared };

// A unique violation on the insert can only be the caller's own key: the handle's conflict is
// absorbed by ON CONFLICT (tag).
bool own_key_violation(const PgError& e) { return e.sqlstate == "23505"; }

// Only Unicode white space (bytes that are not UTF-8 count as something).
bool blank(std::string_view text) {
  // next_code_point moves `i` forward, so the loop has no step of its own. Empty text counts as
  // blank.
  std::size_t i = 0;
  while (i < text.size()) {
    const long cp = next_code_point(text, i);
    if (cp < 0 || !is_white_space(static_cast<std::uint32_t>(cp))) return false;
  }
  return true;
}

// A 409 whose body is {"error":"taken","suggestions":[...]}, so the client can offer another
// handle at once.
StringResponse taken_reply(const std::vector<std::string>& suggestions) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("error").string("taken").key("suggestions");
  write_list(w, suggestions);
  w.end_object();
  return json_reply(409, std::move(body));
}

}  // namespace

// Gives the account its one handle. Repeating the same claim returns the current status, another
// handle is refused with 409, and a handle held by someone else gives 409 with suggestions. The
// unique keys in the table decide races; the read before the insert only picks the answer.
asio::awaitable<StringResponse> tag_claim(HubRequest& req, ClaimReq claim) {
  auto frame = tag_frame_begin(req, TAG_CLAIM_BUDGET);
  if (!frame) co_return error_reply(frame.error());
  const auto& sub = frame->caller.sub;
  // Form, reserved names and key are checked before a connection is taken, though the budget has
  // been charged by then.
  auto handle = normalize_tag(claim.tag);
  if (!handle) co_return json_error_reply(400, handle.error().message);
  if (is_reserved_tag(*handle)) co_return json_error_reply(400, "reserved");
  const auto pubkey = claim.pubkey;
  if (!pubkey.empty() && !pubkey_form(pubkey)) co_return json_error_reply(400, "invalid pubkey");
  auto conn = co_await tag_schema_init(frame->tags, sub);
  if (!conn) co_return error_reply(conn.error());
  const auto now = static_cast<std::int64_t>(unix_now_seconds());

  // Two passes at most: a concurrent claim by the same account is looked at once more, then the
  // answer stands.
  for (bool retried = false;; retried = true) {
    // Read afresh on each pass, so the second one sees a row committed by a concurrent claim.
    auto read = [sub](pqxx::nontransaction& tx) -> std::optional<OwnRow> {
      const auto rows = tx.exec_params("SELECT tag, enabled, pubkey FROM tag_users WHERE user_sub = $1", sub);
      if (at_most_one_row(rows).empty()) return std::nullopt;
      const auto row = rows[0];
      // NULL is tested before the text is viewed; an empty string counts as no key.
      const bool has_key = !row[2].is_null() && !std::string_view(row[2].c_str()).empty();
      return OwnRow{row[0].as<std::string>(), row[1].as<bool>(), has_key};
    };
    auto own = co_await tag_exec(*conn, std::move(read));
    if (!own) co_return db_error_reply("tag_claim_failed", sub, own.error());
    if (*own) {
      auto& row = **own;
      // An account cannot change its handle by claiming again.
      if (row.tag != *handle) co_return json_error_reply(409, "tag already claimed by this account");
      // A repetition fills a missing key and never replaces one.
      if (!row.has_key && !pubkey.empty()) {
        auto fill = [sub, pubkey, now](pqxx::nontransaction& tx) {
          tx.exec_params("UPDATE tag_users SET pubkey = $2, pubkey_set_at = $3, updated_at = $3 WHERE user_sub = $1",
                         sub, pubkey, now);
        };
        auto filled = co_await tag_exec(*conn, std::move(fill));
        if (!filled) co_return db_error_reply("tag_claim_failed", sub, filled.error());
        // Keeps the reply in step with the update without another read.
        row.has_key = true;
      }
      co_return tag_status_json(true, row.tag, row.enabled, row.has_key);
    }

    // Captures are copies, since the body runs on the blocking pool; `retried` is the value for
    // this pass.
    auto insert = [sub, tag = *handle, pubkey, now, retried, seams = frame->tags->seams](pqxx::nontransaction& tx) {
      seams("claim_insert");
      // No key is stored as NULL, and its time is then NULL as well, rather than empty text with a
      // date.
      const std::optional<std::string> key = pubkey.empty() ? std::nullopt : std::optional(pubkey);
      const std::optional<std::int64_t> key_at = pubkey.empty() ? std::nullopt : std::optional(now);
      // Only a conflict on the handle is absorbed here. A conflict on the caller's own row still
      // raises 23505, which is handled after the step.
      const auto done = tx.exec_params(
          "INSERT INTO tag_users (user_sub, tag, enabled, pubkey, pubkey_set_at, created_at, updated_at) "
          "VALUES ($1, $2, TRUE, $3, $4, $5, $5) ON CONFLICT (tag) DO NOTHING",
          sub, tag, key, key_at, now);
      if (done.affected_rows() == 1) return Inserted::Row;
      if (retried) return Inserted::HandleHeld;  // the second pass does not look again
      // No row was inserted, so the handle is held, perhaps by this very account through a claim
      // that ran in between. Only then is it worth another pass.
      const auto mine = tx.exec_params("SELECT 1 FROM tag_users WHERE user_sub = $1", sub);
      return at_most_one_row(mine).empty() ? Inserted::HandleHeld : Inserted::OwnRowAppeared;
    };
    auto inserted = co_await tag_exec(*conn, std::move(insert));
    if (!inserted) {
      // Two claims by one account may both read no row; the first inserts, the second fails with
      // 23505. On the next pass it finds the row and answers 200 for the same handle or 409 for a
      // different one. A second violation is reported as an error.
      if (!retried && own_key_violation(inserted.error())) continue;
      co_return db_error_reply("tag_claim_failed", sub, inserted.error());
    }
    if (*inserted == Inserted::Row) {
      // Both the account and the handle are logged as short hashes. The locals must stay alive
      // while the log fields view them.
      const auto user_id = short_hash_hex(sub);
      const auto tag_id = short_hash_hex(*handle);
      log_event(LogLevel::Info, "tag_claim",
                {{"event", "tag_claim"}, {"user_id", std::string_view(user_id)}, {"tag_id", std::string_view(tag_id)}},
                TAG_LOG_TARGET);
      co_return tag_status_json(true, *handle, true, !pubkey.empty());
    }
    // Can only come from the first pass, because the insert step returns HandleHeld earlier when
    // `retried` is set; this bounds the loop.
    if (*inserted == Inserted::OwnRowAppeared) continue;
    // The handle belongs to someone else, so free ones are looked up on the same connection.
    auto suggestions = co_await suggest_tags(*conn, *handle, frame->tags->seams);
    if (!suggestions) co_return db_error_reply("tag_claim_failed", sub, suggestions.error());
    co_return taken_reply(*suggestions);
  }
}

const BoundHandler tag_claim_answer = answer_after<read_claim_req, tag_claim>;

// Sets or replaces the key of the caller's handle, unlike a repeated claim, which only fills a
// missing one. The form is checked before a connection is taken.
asio::awaitable<StringResponse> tag_key(HubRequest& req, std::string pubkey) {
  auto frame = tag_frame_begin(req, std::nullopt);
  if (!frame) co_return error_reply(frame.error());
  if (!pubkey_form(pubkey)) co_return json_error_reply(400, "invalid pubkey");
  auto conn = co_await tag_schema_init(frame->tags, frame->caller.sub);
  if (!conn) co_return error_reply(conn.error());
  const auto now = static_cast<std::int64_t>(unix_now_seconds());
  // The key is moved into the step, as the handler has no further use for it.
  auto update = [sub = frame->caller.sub, key = std::move(pubkey), now](pqxx::nontransaction& tx) {
    return tx
        .exec_params("UPDATE tag_users SET pubkey = $2, pubkey_set_at = $3, updated_at = $3 WHERE user_sub = $1", sub,
                     key, now)
        .affected_rows();
  };
  auto changed = co_await tag_exec(std::move(*conn), std::move(update));
  if (!changed) co_return db_error_reply("tag_key_failed", frame->caller.sub, changed.error());
  // No row matched, which means the account holds no handle.
  if (*changed == 0) co_return json_error_reply(409, "claim a tag first");
  co_return json_reply(200, "{}");
}

const BoundHandler tag_key_answer = answer_after<read_key_req, tag_key>;

// Returns the key behind a handle. It is a single read, so it goes through tag_lookup and does not
// keep a pooled connection for the query.
asio::awaitable<StringResponse> tag_resolve(HubRequest& req) {
  const std::string typed = req.param("tag") ? *req.param("tag") : std::string();
  auto frame = tag_frame_begin(req, TAG_LOOKUP_BUDGET);
  if (!frame) co_return error_reply(frame.error());
  // A malformed handle reads like a free one, so resolving tells nothing that checking does not.
  auto handle = normalize_tag(typed);
  if (!handle) co_return json_error_reply(404, "not found");
  // The same conditions as reachable_user_lookup, so a handle that resolves is also one that can
  // be sent a contact request.
  std::string sql = "SELECT pubkey FROM tag_users WHERE tag = $1 AND enabled AND pubkey IS NOT NULL AND pubkey <> ''";
  PgParams params{*handle};
  auto ran = co_await tag_lookup(frame->tags, frame->caller.sub, std::move(sql), std::move(params));
  // First the outer error, where the statement got no answer, then the database's own error below.
  if (!ran) co_return error_reply(ran.error());
  auto& rows = *ran;
  if (!rows) co_return db_error_reply("tag_resolve_failed", frame->caller.sub, rows.error());
  // The pipeline returns plain rows and does not pass through at_most_one_row, so the limit is
  // applied here.
  if (rows->size() > 1) co_return db_error_reply("tag_resolve_failed", frame->caller.sub, too_many_rows());
  // A row's first value is optional; testing it here is what allows the dereference on the next
  // line.
  if (rows->empty() || !rows->front().at(0)) co_return json_error_reply(404, "not found");
  const std::string& key = *rows->front()[0];
  co_return json_reply(200, json::to_string(records::resolution_json({*handle, key})));
}

// Tells whether a handle is free and, if not, offers others. Malformed text gets a 400 with the
// reason. The answer reserves nothing, so a later claim can still find the handle taken.
asio::awaitable<StringResponse> tag_check(HubRequest& req, std::string typed) {
  auto frame = tag_frame_begin(req, TAG_LOOKUP_BUDGET);
  if (!frame) co_return error_reply(frame.error());
  auto handle = normalize_tag(typed);
  if (!handle) co_return json_error_reply(400, handle.error().message);
  auto conn = co_await tag_schema_init(frame->tags, frame->caller.sub);
  if (!conn) co_return error_reply(conn.error());
  // A reserved handle is not looked up: it reads as held either way.
  if (!is_reserved_tag(*handle)) {
    // True when a row exists, even for a disabled handle or one without a key, because such a row
    // still blocks a claim.
    auto read = [tag = *handle, seams = frame->tags->seams](pqxx::nontransaction& tx) {
      seams("check_held");
      return !at_most_one_row(tx.exec_params("SELECT 1 FROM tag_users WHERE tag = $1", tag)).empty();
    };
    auto held = co_await tag_exec(*conn, std::move(read));
    if (!held) co_return db_error_reply("tag_check_failed", frame->caller.sub, held.error());
    // A free handle is answered with an empty suggestion list, without the second query.
    if (!*held) co_return json_reply(200, json::to_string(records::availability_json({true, {}})));
  }
  // Reached for held and reserved handles alike. This is the last use of the connection, so it is
  // handed over.
  auto suggestions = co_await suggest_tags(std::move(*conn), *handle, frame->tags->seams);
  if (!suggestions) co_return db_error_reply("tag_check_failed", frame->caller.sub, suggestions.error());
  co_return json_reply(200, json::to_string(records::availability_json({false, std::move(*suggestions)})));
}

const BoundHandler tag_check_answer = answer_after<read_check_query, tag_check>;

// Proposes handles from the given text, else from the caller's user name, else from "user".
asio::awaitable<StringResponse> tag_suggest(HubRequest& req, std::optional<std::string> given) {
  auto frame = tag_frame_begin(req, TAG_LOOKUP_BUDGET);
  if (!frame) co_return error_reply(frame.error());
  auto conn = co_await tag_schema_init(frame->tags, frame->caller.sub);
  if (!conn) co_return error_reply(conn.error());
  // The base as given when it holds anything but white space, else the user name's local part.
  std::string base = "user";
  if (given && !blank(*given)) {
    // Passed on as typed; suggest_tags reduces it to a valid stem, so it is not checked here.
    base = *given;
  } else if (const auto& name = frame->caller.preferred_username) {
    // Without an "@", find returns npos and the whole name is kept. A name that starts with "@"
    // leaves nothing, and "user" stays.
    auto local = name->substr(0, name->find('@'));
    if (!local.empty()) base = std::move(local);
  }
  auto suggestions = co_await suggest_tags(std::move(*conn), std::move(base), frame->tags->seams);
  if (!suggestions) co_return db_error_reply("tag_suggest_failed", frame->caller.sub, suggestions.error());
  co_return json_reply(200, json::to_string(records::suggestions_json(*suggestions)));
}

const BoundHandler tag_suggest_answer = answer_after<read_suggest_query, tag_suggest>;

}  // namespace quarn::hub
