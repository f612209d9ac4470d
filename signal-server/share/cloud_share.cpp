/*
 * Creates, lists, changes and revokes the share links of the calling owner, and supplies the rows
 * that route requests to those four handlers. Each handler identifies the caller, checks any input
 * and then hands one job to with_cloud_connection. The statements on existing rows also match the
 * caller's owner_sub, so a token of another owner behaves like an unknown one. A request body is
 * decoded by its read function before the handler runs. Optional values travel as std::optional
 * from JSON to SQL NULL and back, and numbers too large for a signed 64-bit value are held at its
 * maximum.
 */
#include "signal-server/share/cloud_share.hpp"

#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "core/digest.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/base/random_id.hpp"
#include "signal-server/limits/share_access.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view NO_SUCH_SHARE = "no such share";
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// The order of the columns must agree with the params list in create_share, which fills $9,
// created_at, by its index 8.
const std::string INSERT_SHARE =
    "INSERT INTO cloud_shares (token, owner_sub, path, is_dir, pass_salt, pass_hash, expires_at, max_downloads, "
    "created_at, name, message) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)";
// Revoked and expired links are listed too. share_info reads these columns by position, and the
// hash is reduced to a yes or no inside the database, so a listing does not load it.
const std::string LIST_SHARES =
    "SELECT token, path, is_dir, pass_hash IS NOT NULL, expires_at, max_downloads, downloads, created_at, revoked, "
    "name, message FROM cloud_shares WHERE owner_sub = $1 ORDER BY created_at DESC LIMIT 500";
// Does not test revoked, so revoking a link twice matches the row both times and succeeds both
// times.
const std::string REVOKE_SHARE = "UPDATE cloud_shares SET revoked = TRUE WHERE token = $1 AND owner_sub = $2";
const std::string LOAD_SETTINGS =
    "SELECT pass_salt, pass_hash, expires_at, max_downloads, name, message FROM cloud_shares "
    "WHERE token = $1 AND owner_sub = $2 AND revoked = FALSE";
// Tests revoked again, though LOAD_SETTINGS did: a link revoked between the two statements then
// matches no row, and the update ends as a 404 instead of changing a dead link.
const std::string WRITE_SETTINGS =
    "UPDATE cloud_shares SET pass_salt = $3, pass_hash = $4, expires_at = $5, max_downloads = $6, name = $7, "
    "message = $8 WHERE token = $1 AND owner_sub = $2 AND revoked = FALSE";

// Bytes travel as PostgreSQL's hex text form of bytea, so every parameter is text or NULL.
std::optional<std::string> bytea_param(const std::optional<std::string>& bytes) {
  // None becomes SQL NULL. The two bytes 0x01 0x20 become the text \x0120.
  if (!bytes) return std::nullopt;
  return "\\x" + hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

std::optional<std::string> int_param(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

std::optional<std::string> optional_text(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<std::string>();
}

std::optional<std::int64_t> optional_int(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<std::int64_t>();
}

// binarystring undoes the bytea encoding, so the result is raw bytes again and can go back through
// bytea_param, as update_share does for a password it keeps.
std::optional<std::string> optional_bytes(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  const pqxx::binarystring bytes(f);
  return bytes.str();
}

json::JsonResult<bool> optional_bool(const json::Value& v) {
  if (v.is_null()) return false;
  return json::expect_bool(v);
}

// A password, salt and hash; none for no password.
struct PasswordColumns {
  std::optional<std::string> salt;
  std::optional<std::string> hash;
};

// Fills both columns or neither. An empty password takes no salt and costs no hash. For a set one
// the salt is returned with the hash, because checking a guess needs the same salt again.
asio::awaitable<Result<PasswordColumns>> password_columns(std::string password) {
  if (password.empty()) co_return PasswordColumns{};
  const ShareSalt salt = new_share_salt();
  auto hash = co_await hash_share_password(salt, std::move(password));
  if (!hash) co_return std::unexpected(std::move(hash.error()).context("password hash"));
  co_return PasswordColumns{std::string(salt.begin(), salt.end()), std::string(hash->begin(), hash->end())};
}

// Whether the target of a new link is there: stored, being uploaded, or behind a store that could
// not tell. The folder check reads only the first entry under the folder.
asio::awaitable<Result<void>> check_share_target(const CloudConfig& config, const std::string& sub,
                                                 const std::string& path, bool dir) {
  const std::string key = cloud_object_key(sub, path);
  if (dir) {
    // The slash asks for entries inside the folder, so a file named docs2 does not vouch for a
    // folder named docs.
    auto pages = config.object_store->list_all(key + "/", 1);
    auto first = co_await pages->next();
    // A listing error lets the link through, since it does not show that the folder is missing. An
    // end without a page, or an empty page, goes on to the upload check.
    if (!first || (*first && !(*first)->empty())) co_return Result<void>{};
    if (path_in_active_upload(config, sub, path, true)) co_return Result<void>{};
    co_return fail(ErrorKind::NotFound, "no such folder (or it is empty)");
  }
  auto head = co_await config.object_store->head(key);
  // Only a clear NotFound counts as absent; another error leaves the target in doubt, and the link
  // is allowed.
  if (head || head.error().kind != ErrorKind::NotFound) co_return Result<void>{};
  if (path_in_active_upload(config, sub, path, false)) co_return Result<void>{};
  co_return fail(ErrorKind::NotFound, "no such file");
}

ShareInfo share_info(const CloudConfig& config, const pqxx::row& row) {
  ShareInfo info;
  info.token = row[0].as<std::string>();
  info.url = share_url(config, info.token);
  info.path = row[1].as<std::string>();
  info.is_dir = row[2].as<bool>();
  info.has_password = row[3].as<bool>();
  info.expires_at = optional_int(row[4]);
  info.max_downloads = optional_int(row[5]);
  info.downloads = row[6].as<std::int64_t>();
  info.created_at = row[7].as<std::int64_t>();
  info.revoked = row[8].as<bool>();
  info.name = optional_text(row[9]);
  info.message = optional_text(row[10]);
  return info;
}

}  // namespace

// FIELDS gives each key its index and the reads below use those numbers, so a key moved in the
// list must be renumbered there too.
json::JsonResult<ShareReq> read_share_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"path",     "dir",         "name",        "message",
                                                "password", "expiresSecs", "maxDownloads"};
  auto r = json::RecordReader::open(v, "ShareReq", FIELDS, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  ShareReq out;
  r->text(0, out.path)
      .custom(1, out.dir, optional_bool)
      .custom(2, out.name, json::expect_optional_string)
      .custom(3, out.message, json::expect_optional_string)
      .custom(4, out.password, json::expect_optional_string)
      .custom(5, out.expires_secs, json::expect_optional_u64)
      .custom(6, out.max_downloads, json::expect_optional_u64);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// The fields stay optional up to update_share, where absent and zero differ: absent keeps the
// stored limit, zero removes it.
json::JsonResult<ShareUpdateReq> read_share_update_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"expiresSecs", "maxDownloads", "password", "name", "message"};
  auto r = json::RecordReader::open(v, "ShareUpdateReq", FIELDS, 0);
  if (!r) return std::unexpected(std::move(r.error()));
  ShareUpdateReq out;
  r->custom(0, out.expires_secs, json::expect_optional_u64)
      .custom(1, out.max_downloads, json::expect_optional_u64)
      .custom(2, out.password, json::expect_optional_string)
      .custom(3, out.name, json::expect_optional_string)
      .custom(4, out.message, json::expect_optional_string);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

std::string share_url(const CloudConfig& config, std::string_view token) {
  return config.public_url + "/s/" + std::string(token);
}

// Compares with cap - now instead of adding first, so the sum cannot wrap: now 1700000000 and secs
// 3600 give 1700003600, while a secs above cap - now gives I64_MAX. The test on now keeps cap -
// now from wrapping in turn.
std::int64_t share_expiry(std::uint64_t now, std::uint64_t secs) {
  const auto cap = static_cast<std::uint64_t>(I64_MAX);
  if (now >= cap || secs > cap - now) return I64_MAX;
  return static_cast<std::int64_t>(now + secs);
}

// The comparison is made unsigned, before the cast: a value above I64_MAX would turn negative in
// it, and the access check would take the limit as already reached.
std::int64_t share_download_limit(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(I64_MAX) ? I64_MAX : static_cast<std::int64_t>(value);
}

// Checks path, name, message and target before the password is hashed, so a refused request costs
// no hash. The token and its link are returned only once the row is stored.
asio::awaitable<StringResponse> create_share(HubRequest& req, ShareReq body) {
  const HubState& state = *req.state;
  auto user = paid_cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;
  auto path = checked_cloud_path(body.path, false);
  if (!path) co_return error_reply(path.error());
  auto name = limit_text_field(body.name, "name", SHARE_NAME_MAX_CHARS);
  if (!name) co_return error_reply(name.error());
  auto message = limit_text_field(body.message, "message", SHARE_MESSAGE_MAX_CHARS);
  if (!message) co_return error_reply(message.error());
  if (auto there = co_await check_share_target(config, user->sub, *path, body.dir); !there)
    co_return error_reply(there.error());

  const std::string token = random_hex_id();
  auto password = co_await password_columns(body.password.value_or(""));
  if (!password) co_return cloud_internal_reply(std::move(password.error()));
  std::optional<std::int64_t> expires_at;
  // Zero and absent mean the same on creation, no expiry, stored as NULL. The download limit below
  // follows the same rule.
  if (body.expires_secs.value_or(0) != 0) expires_at = share_expiry(unix_now(), *body.expires_secs);
  std::optional<std::int64_t> max_downloads;
  if (body.max_downloads.value_or(0) != 0) max_downloads = share_download_limit(*body.max_downloads);

  PgParams params = {token,
                     user->sub,
                     *path,
                     body.dir ? "true" : "false",
                     bytea_param(password->salt),
                     bytea_param(password->hash),
                     int_param(expires_at),
                     int_param(max_downloads),
                     std::nullopt,
                     std::move(*name),
                     std::move(*message)};
  auto job = [params = std::move(params)](pqxx::connection& c) mutable -> Result<void> {
    // Fills the slot left empty above when the job runs, so created_at is the time of the insert
    // and not of the request. The index must change with the list above.
    params[8] = std::to_string(unix_now());
    try {
      pqxx::nontransaction tx(c);
      exec_with_params(tx, INSERT_SHARE, params);
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("share insert", e));
    }
    return {};
  };
  auto inserted = co_await with_cloud_connection(config, std::move(job));
  if (!inserted) co_return cloud_internal_reply(std::move(inserted.error()));
  co_return cloud_json_ok(share_created_json(ShareCreated{token, share_url(config, token)}));
}

asio::awaitable<StringResponse> list_shares(HubRequest& req) {
  const HubState& state = *req.state;
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;
  // config is captured by reference, which holds because this coroutine waits for the job before
  // it returns.
  auto job = [sub = user->sub, &config](pqxx::connection& c) -> Result<json::Array> {
    json::Array shares;
    try {
      pqxx::nontransaction tx(c);
      for (const auto& row : tx.exec_params(LIST_SHARES, sub))
        shares.push_back(share_info_json(share_info(config, row)));
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("pg", e));
    }
    return shares;
  };
  auto shares = co_await with_cloud_connection(config, std::move(job));
  if (!shares) co_return cloud_internal_reply(std::move(shares.error()));
  json::Object reply;
  reply.set("shares", std::move(*shares));
  co_return cloud_json_ok(reply);
}

// Sets a flag instead of deleting the row, so the link stays in the owner's listing and
// check_share_access can tell a visitor that it was revoked.
asio::awaitable<StringResponse> revoke_share(HubRequest& req) {
  const HubState& state = *req.state;
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;
  const std::string* token = req.param("token");
  auto job = [token = token ? *token : std::string(), sub = user->sub](pqxx::connection& c) -> Result<std::size_t> {
    try {
      pqxx::nontransaction tx(c);
      return tx.exec_params(REVOKE_SHARE, token, sub).affected_rows();
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("revoke", e));
    }
  };
  auto changed = co_await with_cloud_connection(config, std::move(job));
  if (!changed) co_return cloud_internal_reply(std::move(changed.error()));
  // No matching row means an unknown token or one of another owner. Both get the same answer, so
  // the reply does not tell them apart.
  if (*changed != 1) co_return json_error_reply(404, NO_SUCH_SHARE);
  co_return cloud_ok_reply();
}

// Loads the stored settings, lays the fields of the request over them and writes the full set
// back. An absent field keeps its value, an empty password or a zero limit removes it, and another
// value replaces it.
asio::awaitable<StringResponse> update_share(HubRequest& req, ShareUpdateReq body) {
  const HubState& state = *req.state;
  auto user = paid_cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;
  auto name = limit_text_field(body.name, "name", SHARE_NAME_MAX_CHARS);
  if (!name) co_return error_reply(name.error());
  auto message = limit_text_field(body.message, "message", SHARE_MESSAGE_MAX_CHARS);
  if (!message) co_return error_reply(message.error());
  // A new password is hashed before a connection is taken: the hash waits its turn and needs none.
  std::optional<PasswordColumns> new_password;
  if (body.password) {
    auto columns = co_await password_columns(std::move(*body.password));
    if (!columns) co_return cloud_internal_reply(std::move(columns.error()));
    // For an empty password this holds a pair without salt and hash, which differs from holding
    // nothing: the pair clears the stored password, nothing keeps it.
    new_password = std::move(*columns);
  }

  const std::string* token = req.param("token");
  auto job = [token = token ? *token : std::string(), sub = user->sub, body = std::move(body), name = std::move(*name),
              message = std::move(*message),
              new_password = std::move(new_password)](pqxx::connection& c) -> Result<std::size_t> {
    // Two statements without a transaction: of two overlapping updates the later write wins whole.
    pqxx::nontransaction tx(c);
    pqxx::result current;
    try {
      current = tx.exec_params(LOAD_SETTINGS, token, sub);
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("share load", e));
    }
    if (current.empty()) return 0;
    const auto row = current[0];
    PasswordColumns pass =
        new_password ? *new_password : PasswordColumns{optional_bytes(row[0]), optional_bytes(row[1])};
    std::optional<std::int64_t> expires_at = optional_int(row[2]);
    // A new lifetime counts from now, not from the creation or the old expiry: 3600 sent at
    // 1700000000 gives 1700003600, whatever was stored.
    if (body.expires_secs)
      expires_at = *body.expires_secs == 0 ? std::nullopt : std::optional(share_expiry(unix_now(), *body.expires_secs));
    std::optional<std::int64_t> max_downloads = optional_int(row[3]);
    // The downloads already counted are not reset, so a limit of 5 set on a file link with 5
    // downloads refuses the next one.
    if (body.max_downloads)
      max_downloads =
          *body.max_downloads == 0 ? std::nullopt : std::optional(share_download_limit(*body.max_downloads));
    PgParams params = {token,
                       sub,
                       bytea_param(pass.salt),
                       bytea_param(pass.hash),
                       int_param(expires_at),
                       int_param(max_downloads),
                       body.name ? name : optional_text(row[4]),
                       body.message ? message : optional_text(row[5])};
    try {
      return exec_with_params(tx, WRITE_SETTINGS, params).affected_rows();
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("share update", e));
    }
  };
  auto changed = co_await with_cloud_connection(config, std::move(job));
  if (!changed) co_return cloud_internal_reply(std::move(changed.error()));
  if (*changed != 1) co_return json_error_reply(404, NO_SUCH_SHARE);
  co_return cloud_ok_reply();
}

// The rows are static, so the returned span stays valid after the call. Rows with a JSON body pair
// the handler with its read function; the others name the handler alone.
std::span<const Route> cloud_share_routes() {
  static constexpr Route ROWS[] = {
      {Method::Post, "/storage/share", Guard::CloudAccount, BodyRule::Json, answer_after<read_share_req, create_share>},
      {Method::Get, "/storage/share", Guard::CloudAccount, BodyRule::None, answer_with<list_shares>},
      {Method::Delete, "/storage/share/{token}", Guard::CloudAccount, BodyRule::None, answer_with<revoke_share>},
      {Method::Patch, "/storage/share/{token}", Guard::CloudAccount, BodyRule::Json, answer_after<read_share_update_req, update_share>},
  };
  return ROWS;
}

}  // namespace quarn::hub
