// The tag routes: the caller's own status and settings, the profile key, and the table that names
// every tag route's handler. The handle, contact, offer and message routes have files of their own.

#include <array>
#include <cstdint>

#include <openssl/crypto.h>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/random.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/tag/detail/tag_frame.hpp"
#include "signal-server/base/random_id.hpp"
#include "signal/records/tag.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

using TagHandler = asio::awaitable<StringResponse> (*)(HubRequest&);

// The body must already be serialized JSON, since nothing here checks it.
StringResponse json_ok(std::string body) {
  StringResponse res;
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

// An account without a tag is a normal answer, not an error: the reply then carries no tag,
// enabled as true and no key.
asio::awaitable<StringResponse> tag_me(HubRequest& req) {
  auto frame = tag_frame_begin(req, std::nullopt);
  if (!frame) co_return error_reply(frame.error());
  auto conn = co_await tag_schema_init(frame->tags, frame->caller.sub);
  if (!conn) co_return error_reply(conn.error());
  struct Status {
    std::string tag;
    bool enabled = true;
    bool has_key = false;
  };
  auto read = [sub = frame->caller.sub](pqxx::nontransaction& tx) -> std::optional<Status> {
    const auto rows = tx.exec_params("SELECT tag, enabled, pubkey FROM tag_users WHERE user_sub = $1", sub);
    if (at_most_one_row(rows).empty()) return std::nullopt;
    const auto row = rows[0];
    // Both NULL and an empty string count as having no key.
    const bool has_key = !row[2].is_null() && !std::string_view(row[2].c_str()).empty();
    return Status{row[0].as<std::string>(), row[1].as<bool>(), has_key};
  };
  auto status = co_await tag_exec(std::move(*conn), std::move(read));
  if (!status) co_return db_error_reply("tag_me_failed", frame->caller.sub, status.error());
  // The outer test was for a failed query; this inner one is for a query that ran and found no
  // row.
  if (!*status) co_return tag_status_json(false, "", true, false);
  co_return tag_status_json(true, (*status)->tag, (*status)->enabled, (*status)->has_key);
}

struct SettingsReq {
  bool enabled = false;
};

// The 0 passed to boolean() is the position of "enabled" in FIELDS, so the two must change
// together. The result of boolean() is not looked at, which leaves finish() as the check that
// decides whether the record is returned.
json::JsonResult<SettingsReq> read_settings_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"enabled"};
  auto r = json::RecordReader::open(v, "SettingsReq", FIELDS, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  SettingsReq out;
  r->boolean(0, out.enabled);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// Writes the flag only to an existing tag row and never creates one, which is why an account has
// to claim a tag first.
asio::awaitable<StringResponse> tag_settings(HubRequest& req, SettingsReq settings) {
  auto frame = tag_frame_begin(req, std::nullopt);
  if (!frame) co_return error_reply(frame.error());
  auto conn = co_await tag_schema_init(frame->tags, frame->caller.sub);
  if (!conn) co_return error_reply(conn.error());
  const bool enabled = settings.enabled;
  const auto now = static_cast<std::int64_t>(unix_now_seconds());
  // The row count leaves the closure because it is the only sign of whether the account has a tag.
  auto update = [sub = frame->caller.sub, enabled, now](pqxx::nontransaction& tx) {
    return tx.exec_params("UPDATE tag_users SET enabled = $2, updated_at = $3 WHERE user_sub = $1", sub, enabled, now)
        .affected_rows();
  };
  auto changed = co_await tag_exec(std::move(*conn), std::move(update));
  if (!changed) co_return db_error_reply("tag_settings_failed", frame->caller.sub, changed.error());
  // PostgreSQL counts a matched row even if the new value equals the old one, so 0 means there is
  // no row, not that nothing changed.
  if (*changed == 0) co_return json_error_reply(409, "claim a tag first");
  co_return json_ok(json::to_string(records::settings_json({enabled})));
}

// Ties the body reader to the handler: the SettingsReq that the first returns is the second
// argument of the other, so their types must agree.
const BoundHandler tag_settings_answer = answer_after<read_settings_req, tag_settings>;

// Length of the raw key. As a parameter it takes 66 characters: the two of the \x prefix and 64
// hex digits.
constexpr std::size_t PROFILE_KEY_BYTES = 32;

// Works in two statements, an insert that may do nothing and then a read. Two first requests at
// the same moment therefore both answer with the one key that was stored. Unlike the other
// handlers here it passes a budget to tag_frame_begin.
asio::awaitable<StringResponse> tag_profile_key(HubRequest& req) {
  auto frame = tag_frame_begin(req, TAG_PROFILE_KEY_BUDGET);
  if (!frame) co_return error_reply(frame.error());
  auto conn = co_await tag_schema_init(frame->tags, frame->caller.sub);
  if (!conn) co_return error_reply(conn.error());
  // A fresh key on every request; the insert keeps the first one an account ever got.
  auto store = [sub = frame->caller.sub](pqxx::nontransaction& tx) {
    std::array<std::uint8_t, PROFILE_KEY_BYTES> key{};
    random_bytes(key);
    // The \x prefix is PostgreSQL's hex input form for bytea.
    std::string param = "\\x" + hex_encode(key);
    // The raw bytes are not needed once the hex text exists. OPENSSL_cleanse is used because an
    // ordinary memset on a buffer that is not read again may be optimized away.
    OPENSSL_cleanse(key.data(), key.size());
    // A destructor does the wiping so that it also happens when exec_params throws. The guard is
    // declared after param and so runs before the string is freed.
    struct Wipe {
      std::string& s;
      ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipe{param};
    tx.exec_params("INSERT INTO profile_keys (user_sub, key) VALUES ($1, $2) ON CONFLICT (user_sub) DO NOTHING", sub,
                   param);
  };
  // The connection is kept for the read below, which is the call that moves it.
  auto stored = co_await tag_exec(*conn, std::move(store));
  if (!stored) co_return db_error_reply("tag_profile_key_failed", frame->caller.sub, stored.error());
  struct Key {
    std::string hex;
    std::int32_t gen = 0;
  };
  // The key is read back instead of being returned from the insert, because on a conflict the
  // freshly made one was thrown away and the stored one counts.
  auto read = [sub = frame->caller.sub](pqxx::nontransaction& tx) -> Key {
    const auto rows = tx.exec_params("SELECT key, gen FROM profile_keys WHERE user_sub = $1", sub);
    // Only an erasure between the two statements leaves no row.
    if (at_most_one_row(rows).empty()) throw pqxx::sql_error("profile key row vanished", "", "P0002");
    // binarystring turns the bytea text from the server back into raw bytes, which are then
    // encoded as plain hex without the \x prefix.
    const pqxx::binarystring bytes(rows[0][0]);
    return Key{hex_encode({bytes.data(), bytes.size()}), rows[0][1].as<std::int32_t>()};
  };
  auto key = co_await tag_exec(std::move(*conn), std::move(read));
  if (!key) co_return db_error_reply("tag_profile_key_failed", frame->caller.sub, key.error());
  std::string body;
  records::write_profile_key_reply(body, key->hex, key->gen);
  // This has to follow the writing of the body, which is built from this string.
  OPENSSL_cleanse(key->hex.data(), key->hex.size());
  co_return json_ok(std::move(body));
}

}  // namespace

// A route is served from here only if it has a row. The rows whose body rule is Json name a bound
// handler ending in _answer, which takes the parsed body; answer_with wraps a handler that takes
// the request alone. A new row needs Guard::Tag like the rest, and its body rule has to fit its
// handler. The path parts in braces are parameters.
std::span<const Route> tag_routes() {
  static const Route ROWS[] = {
      {Method::Get, "/tag/me", Guard::Tag, BodyRule::None, answer_with<tag_me>},
      {Method::Get, "/tag/suggest", Guard::Tag, BodyRule::None, tag_suggest_answer},
      {Method::Get, "/tag/check", Guard::Tag, BodyRule::None, tag_check_answer},
      {Method::Post, "/tag/claim", Guard::Tag, BodyRule::Json, tag_claim_answer},
      {Method::Put, "/tag/settings", Guard::Tag, BodyRule::Json, tag_settings_answer},
      {Method::Post, "/tag/key", Guard::Tag, BodyRule::Json, tag_key_answer},
      {Method::Get, "/tag/resolve/{tag}", Guard::Tag, BodyRule::None, answer_with<tag_resolve>},
      {Method::Get, "/tag/contacts", Guard::Tag, BodyRule::None, answer_with<tag_contacts_get>},
      {Method::Post, "/tag/contacts/request", Guard::Tag, BodyRule::Json, tag_contact_request_answer},
      {Method::Post, "/tag/contacts/accept", Guard::Tag, BodyRule::Json, tag_contact_accept_answer},
      {Method::Post, "/tag/contacts/decline", Guard::Tag, BodyRule::Json, tag_contact_decline_answer},
      {Method::Delete, "/tag/contacts/{tag}", Guard::Tag, BodyRule::None, answer_with<tag_contact_delete>},
      {Method::Post, "/tag/offers", Guard::Tag, BodyRule::Json, tag_offer_create_answer},
      {Method::Get, "/tag/offers", Guard::Tag, BodyRule::None, answer_with<tag_offers_get>},
      {Method::Post, "/tag/offers/{id}/accept", Guard::Tag, BodyRule::Json, tag_offer_accept_answer},
      {Method::Post, "/tag/offers/{id}/decline", Guard::Tag, BodyRule::None, answer_with<tag_offer_decline>},
      {Method::Post, "/tag/offers/{id}/cancel", Guard::Tag, BodyRule::None, answer_with<tag_offer_cancel>},
      {Method::Post, "/tag/offers/{id}/complete", Guard::Tag, BodyRule::None, answer_with<tag_offer_complete>},
      {Method::Post, "/tag/messages", Guard::Tag, BodyRule::Json, tag_message_send_answer},
      {Method::Get, "/tag/messages", Guard::Tag, BodyRule::None, tag_message_history_answer},
      {Method::Post, "/tag/messages/{id}/delete", Guard::Tag, BodyRule::None, answer_with<tag_message_delete>},
      {Method::Get, "/tag/profile-key", Guard::Tag, BodyRule::None, answer_with<tag_profile_key>},
  };
  // The span points into a static array, so it stays valid after the return.
  return ROWS;
}

}  // namespace quarn::hub
