/*
 * Opens, lists and deletes an owner's sends, and holds the route rows that also lead to
 * completion. Each handler takes the account from cloud_caller, runs its SQL as a job on a cloud
 * connection and turns a failed job into an internal-error reply. A send is a database row plus a
 * folder path derived from its id, so opening one writes the row alone, listing combines rows with
 * folder totals, and deleting expires the row before the files are purged.
 */
#include "signal-server/share/cloud_send.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "core/digest.hpp"
#include "core/text.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/share/cloud_share.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/cloud/detail/cloud_send_rules.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/base/random_id.hpp"
#include "signal-server/base/unix_time.hpp"
#include "signal/records/send.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "quarn_signal_server::cloud::send";

// Active means not yet expired: a completed send still counts, and one that delete_send expires
// stops counting at once.
const std::string COUNT_ACTIVE = "SELECT COUNT(*) FROM cloud_sends WHERE owner_sub = $1 AND expires_at > $2";
const std::string INSERT_SEND =
    "INSERT INTO cloud_sends (id, owner_sub, name, message, created_at, expires_at) VALUES ($1,$2,$3,$4,$5,$6)";
// The revoked test stands in the join condition, not in WHERE: a send whose share is revoked, or
// that has none yet, stays in the listing with a null token. list_sends reads these columns by
// position, so their order must match its indexes.
const std::string LIST_SENDS =
    "SELECT s.id, s.name, s.message, s.created_at, s.expires_at, s.completed_at, sh.token, sh.downloads, "
    "sh.max_downloads, (sh.pass_hash IS NOT NULL) AS has_pass FROM cloud_sends s LEFT JOIN cloud_shares sh ON "
    "sh.token = s.share_token AND NOT sh.revoked WHERE s.owner_sub = $1 AND s.expires_at > $2 ORDER BY "
    "s.created_at DESC LIMIT 100";
const std::string READ_USAGE = "SELECT bytes FROM cloud_usage WHERE user_sub = $1";
// LEAST lets the expiry move only to an earlier time. With $3 = 900, a row at 2000 goes to 900 and
// a row already at 500 stays there, so deleting twice does no harm.
const std::string EXPIRE_SEND =
    "UPDATE cloud_sends SET expires_at = LEAST(expires_at, $3) WHERE id = $1 AND owner_sub = $2";

Error pg_error(const std::exception& e) { return cloud_pg_error("pg", e); }

// JSON null succeeds as an empty optional; what expect_int64 refuses is passed on as an error and
// does not turn into an absent value.
json::JsonResult<std::optional<std::int64_t>> optional_i64(const json::Value& v) {
  if (v.is_null()) return std::optional<std::int64_t>();
  auto i = json::expect_int64(v);
  if (!i) return std::unexpected(std::move(i.error()));
  return std::optional<std::int64_t>(*i);
}

std::optional<std::string> optional_text(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<std::string>();
}

std::optional<std::int64_t> optional_int(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<std::int64_t>();
}

// A long name is cut, never refused: trimmed, then its first 100 characters.
std::optional<std::string> cut_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*name);
  std::size_t end = 0;
  // `end` is a byte offset and `chars` counts characters, so the cut falls between characters: 150
  // letters of two bytes each are cut to 100 letters, 200 bytes.
  for (std::size_t chars = 0; end < trimmed.size() && chars < SEND_NAME_MAX_CHARS; ++chars) {
    if (next_code_point(trimmed, end) < 0) ++end;  // a stray byte counts as one character
  }
  return std::string(trimmed.substr(0, end));
}

// One row of LIST_SENDS. Without a token the three members after it keep their defaults and carry
// no meaning.
struct SendRow {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> message;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> token;  // of a live share only
  std::int64_t downloads = 0;
  std::optional<std::int64_t> max_downloads;
  bool has_password = false;
};

// All that the database job of list_sends brings back, so that the folder listings can run after
// the job has ended.
struct SendListing {
  std::vector<SendRow> rows;
  std::int64_t usage_bytes = 0;
};

// Joins the stored row with the totals just counted. The link is built from the token on each
// listing, so it follows the current configuration.
records::SendInfo send_item(const CloudConfig& config, const SendRow& row, const SendFolderTotals& totals) {
  records::SendInfo s;
  s.id = row.id;
  s.name = row.name;
  s.message = row.message;
  s.created_at = row.created_at;
  s.expires_at = row.expires_at;
  s.completed_at = row.completed_at;
  s.files = totals.files;
  s.bytes = totals.bytes;
  // The share's own members only while the send is a live share.
  if (row.token) {
    s.token = row.token;
    s.url = share_url(config, *row.token);
    s.downloads = row.downloads;
    s.max_downloads = row.max_downloads;
    s.has_password = row.has_password;
  }
  return s;
}

}  // namespace

// The numbers given to custom() are positions in FIELDS: a key inserted or moved there has to move
// here as well. Only the form is checked; lengths and the lifetime are dealt with in create_send.
json::JsonResult<SendCreateReq> read_send_create_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"name", "message", "expiresSecs"};
  auto r = json::RecordReader::open(v, "SendCreateReq", FIELDS, 0);
  if (!r) return std::unexpected(std::move(r.error()));
  SendCreateReq out;
  r->custom(0, out.name, json::expect_optional_string)
      .custom(1, out.message, json::expect_optional_string)
      .custom(2, out.expires_secs, optional_i64);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// An empty password and a limit of 0 pass through unchanged; complete_send is where they come to
// mean none.
json::JsonResult<SendCompleteReq> read_send_complete_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"password", "maxDownloads"};
  auto r = json::RecordReader::open(v, "SendCompleteReq", FIELDS, 0);
  if (!r) return std::unexpected(std::move(r.error()));
  SendCompleteReq out;
  r->custom(0, out.password, json::expect_optional_string).custom(1, out.max_downloads, json::expect_optional_u64);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

std::int64_t send_lifetime(Plan plan, std::optional<std::int64_t> requested) {
  const bool free = plan == Plan::Free;
  const std::int64_t fallback = free ? FREE_SEND_DEFAULT_TTL_SECS : PAID_SEND_DEFAULT_TTL_SECS;
  const std::int64_t longest = free ? FREE_SEND_MAX_TTL_SECS : PAID_SEND_MAX_TTL_SECS;
  // Zero and negative requests count as not given: on the free plan -5 becomes 86,400, on any
  // other 604,800.
  const std::int64_t wanted = requested && *requested > 0 ? *requested : fallback;
  // The minimum is applied first and the plan's maximum last, so the maximum wins if the two ever
  // conflict. A request for 600 seconds is raised to 3,600.
  return std::min(std::max(wanted, SEND_MIN_TTL_SECS), longest);
}

// Checks the texts, fixes the expiry, then counts and inserts in one job. The reply carries the
// folder path the owner uploads to and the plan's rules.
asio::awaitable<StringResponse> create_send(HubRequest& req, SendCreateReq body) {
  const HubState& state = *req.state;
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;
  // The name arrives here already cut, the message below exactly as it was sent. An error from
  // either check ends the request before anything is stored.
  auto name = limit_text_field(cut_name(body.name), "name", SEND_NAME_MAX_CHARS);
  if (!name) co_return error_reply(name.error());
  auto message = limit_text_field(body.message, "message", SEND_MESSAGE_MAX_CHARS);
  if (!message) co_return error_reply(message.error());
  const std::uint64_t now = unix_now();
  const auto lifetime = static_cast<std::uint64_t>(send_lifetime(user->plan, body.expires_secs));
  const std::int64_t expires_at = share_expiry(now, lifetime);

  const std::string id = random_hex_id();
  // In the order of INSERT_SEND's placeholders; the job also takes the owner for the count from
  // position 1. Numbers travel as text, and an absent name or message stays an empty optional.
  PgParams params = {id, user->sub, std::move(*name), std::move(*message), std::to_string(now),
                     std::to_string(expires_at)};
  // The count and the insert are separate statements: creations that overlap may each pass the limit.
  auto job = [params = std::move(params), now](pqxx::connection& c) -> Result<bool> {
    try {
      pqxx::nontransaction tx(c);
      const auto active = tx.exec_params(COUNT_ACTIVE, *params[1], static_cast<std::int64_t>(now));
      // With 49 active sends the new one becomes the 50th; with 50 it is turned away. False stands
      // for the reached limit, apart from a database error, so the caller can answer 429 and not
      // an internal error.
      if (active[0][0].as<std::int64_t>() >= MAX_ACTIVE_SENDS) return false;
      exec_with_params(tx, INSERT_SEND, params);
    } catch (const std::exception& e) {
      return std::unexpected(pg_error(e));
    }
    return true;
  };
  auto created = co_await with_cloud_connection(config, std::move(job));
  if (!created) co_return cloud_internal_reply(std::move(created.error()));
  if (!*created) co_return json_error_reply(429, "too many active sends \u2014 delete some before starting another");

  // The log gets a short hash of the account's sub, not the sub itself.
  const std::string user_tag = short_hash_hex(user->sub);
  log_event(LogLevel::Info, "cloud_send_open",
            {{"event", std::string_view("cloud_send_open")},
             {"user", std::string_view(user_tag)},
             {"plan", auth::plan_name(user->plan)}},
            LOG_TARGET);
  const records::SendStarted started{id, send_folder_path(id), expires_at, send_rules(config, user->plan)};
  co_return cloud_json_ok(records::send_started_json(started));
}

// Reads the rows and the usage figure in one job, newest send first, and then asks the store for
// each folder's totals.
asio::awaitable<StringResponse> list_sends(HubRequest& req) {
  const HubState& state = *req.state;
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;
  auto job = [sub = user->sub](pqxx::connection& c) -> Result<SendListing> {
    SendListing out;
    try {
      pqxx::nontransaction tx(c);
      for (const auto& r : tx.exec_params(LIST_SENDS, sub, static_cast<std::int64_t>(unix_now()))) {
        SendRow row;
        row.id = r[0].as<std::string>();
        row.name = optional_text(r[1]);
        row.message = optional_text(r[2]);
        row.created_at = r[3].as<std::int64_t>();
        row.expires_at = r[4].as<std::int64_t>();
        row.completed_at = optional_int(r[5]);
        row.token = optional_text(r[6]);
        // Without a live share the join leaves downloads null, and as<std::int64_t>() throws on
        // null: one unshared send would make the whole listing fail.
        if (row.token) {
          row.downloads = r[7].as<std::int64_t>();
          row.max_downloads = optional_int(r[8]);
          row.has_password = r[9].as<bool>();
        }
        out.rows.push_back(std::move(row));
      }
      // The usage figure is only shown: an unreadable one is 0.
      try {
        const auto usage = tx.exec_params(READ_USAGE, sub);
        // No row or a null leaves the figure at 0. A negative one is raised to 0 because it is
        // cast to unsigned for the reply, where -1 would turn into the largest 64-bit value.
        if (!usage.empty() && !usage[0][0].is_null())
          out.usage_bytes = std::max<std::int64_t>(0, usage[0][0].as<std::int64_t>());
      } catch (const std::exception&) {
      }
    } catch (const std::exception& e) {
      return std::unexpected(pg_error(e));
    }
    return out;
  };
  auto listing = co_await with_cloud_connection(config, std::move(job));
  if (!listing) co_return cloud_internal_reply(std::move(listing.error()));

  // One folder listing per send, one after another: at most 100, and only the owner's.
  records::SendListing reply;
  reply.plan = std::string(auth::plan_name(user->plan));
  for (const SendRow& row : listing->rows) {
    // The lenient count is used here: a store failure lowers the figures of one send, whereas
    // count_send_folder would return an error.
    const SendFolderTotals totals = co_await send_folder_totals(config, user->sub, row.id);
    reply.sends.push_back(send_item(config, row, totals));
  }
  reply.usage_bytes = static_cast<std::uint64_t>(listing->usage_bytes);
  reply.rules = send_rules(config, user->plan);
  co_return cloud_json_ok(records::send_listing_json(reply));
}

// Expires the row first and purges the files second. From the expiry on, the send is out of the
// listing and the active count, and a new completion request gets 410, even if the purge then
// fails.
asio::awaitable<StringResponse> delete_send(HubRequest& req) {
  const HubState& state = *req.state;
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;
  json::Object ok;
  ok.set("ok", true);
  const std::string* id = req.param("id");
  // No send has such an id, so there is nothing to look up.
  if (!id || !is_hex_id32(*id)) co_return cloud_json_ok(ok);

  auto job = [id = *id, sub = user->sub](pqxx::connection& c) -> Result<void> {
    try {
      pqxx::nontransaction tx(c);
      // An update that matches no row is no error, so an unknown id, or one of another owner, is
      // answered like a successful deletion.
      tx.exec_params(EXPIRE_SEND, id, sub, static_cast<std::int64_t>(unix_now()));
    } catch (const std::exception& e) {
      return std::unexpected(pg_error(e));
    }
    return {};
  };
  auto expired = co_await with_cloud_connection(config, std::move(job));
  if (!expired) co_return cloud_internal_reply(std::move(expired.error()));
  // A failed purge is reported to the caller, but the expiry set above stays in force.
  auto purged = co_await purge_send(config, user->sub, *id);
  if (!purged) co_return cloud_error_reply(purged.error());
  co_return cloud_json_ok(ok);
}

// ROWS has static storage, so the returned span stays valid after the call. answer_after names a
// body reader and the handler that receives its record. Opening a send takes a JSON body, while
// completing one takes it only if declared; read_complete_body supplies the default record
// otherwise.
std::span<const Route> cloud_send_routes() {
  static constexpr Route ROWS[] = {
      {Method::Post, "/storage/send", Guard::CloudAccount, BodyRule::Json, answer_after<read_send_create_req, create_send>},
      {Method::Get, "/storage/send", Guard::CloudAccount, BodyRule::None, answer_with<list_sends>},
      {Method::Delete, "/storage/send/{id}", Guard::CloudAccount, BodyRule::None, answer_with<delete_send>},
      {Method::Post, "/storage/send/{id}/complete", Guard::CloudAccount, BodyRule::JsonIfDeclared, answer_after<read_complete_body, complete_send>},
  };
  return ROWS;
}

}  // namespace quarn::hub
