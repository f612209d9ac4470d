/*
 * Creates, lists, changes, duplicates and revokes an owner's portals, stored as rows of
 * cloud_portals. A change runs from the JSON body through apply_portal_settings, then
 * settle_password, then the folder marker, and reaches the database last, so a refused setting or
 * a failed hash leaves the row untouched. Create and duplicate share insert_portal, while
 * push_settings fixes the parameter order that the insert and the update both rely on. Creating,
 * duplicating and general edits call for a paid plan; listing, revoking and merely disabling do
 * not.
 */
#include "signal-server/portal/portal_routes.hpp"

#include <exception>
#include <utility>

#include <fmt/core.h>
#include <pqxx/pqxx>

#include "core/digest.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/portal/portal.hpp"
#include "signal-server/portal/portal_settings.hpp"
#include "signal-server/base/random_id.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view NO_SUCH_PORTAL = "no such portal";

// The filter names the owner and nothing else, so revoked, disabled and expired portals are not
// left out here.
const std::string LIST_PORTALS = fmt::format(
    "SELECT {} {} WHERE p.owner_sub = $1 ORDER BY p.created_at DESC LIMIT {}", PORTAL_COLUMNS, PORTAL_SOURCE,
    PORTAL_LISTING_LIMIT);
// $1 and $2 are token and owner, $3 to $12 the ten values of push_settings, $13 the creation time.
// Columns not named here, such as enabled and revoked, take the table's defaults.
const std::string INSERT_PORTAL =
    "INSERT INTO cloud_portals (token, owner_sub, name, message, dest_path, require_email, pass_salt, pass_hash, "
    "max_package_bytes, max_daily_bytes, notify_emails, expires_at, created_at) "
    "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13)";
// Numbered like the insert up to $12, with the enabled switch as $13. The NOT revoked condition
// makes revocation final: an edit that races with it changes no row, and update_portal reads that
// count.
const std::string UPDATE_PORTAL =
    "UPDATE cloud_portals SET name = $3, message = $4, dest_path = $5, require_email = $6, pass_salt = $7, "
    "pass_hash = $8, max_package_bytes = $9, max_daily_bytes = $10, notify_emails = $11, expires_at = $12, "
    "enabled = $13 WHERE token = $1 AND owner_sub = $2 AND NOT revoked";
// Read before revoking, so that revoke_portal can tell a missing portal from one that is already
// revoked.
const std::string REVOKED_OF = "SELECT revoked FROM cloud_portals WHERE token = $1 AND owner_sub = $2";
const std::string REVOKE_PORTAL =
    "UPDATE cloud_portals SET revoked = TRUE, enabled = FALSE WHERE token = $1 AND owner_sub = $2";

// Logs name a token by its first eight characters only.
std::string_view token_prefix(std::string_view token) { return token.substr(0, 8); }

// Bytes travel as PostgreSQL's hex text form of bytea, so every parameter is text or NULL.
std::optional<std::string> bytea_param(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  // The two bytes 0x12 0x34 become the text \x1234, which PostgreSQL parses back into the same two
  // bytes. An absent value became NULL above, which differs from an empty byte string.
  return "\\x" + hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

// An absent number becomes SQL NULL; for expires_at that is a portal without an expiry.
std::optional<std::string> int_param(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

std::string bool_param(bool b) { return b ? "true" : "false"; }

// The settings columns in the order both the insert (from $3) and the update (from $3) take them.
void push_settings(PgParams& params, const PortalSettings& s) {
  // Position is all that ties a value to its column. A new setting has to be added here and in
  // both statements, and the numbers after it shift, including the $13 that each caller appends
  // itself.
  params.push_back(s.name);
  params.push_back(s.message);
  params.push_back(s.dest_path);
  params.push_back(bool_param(s.require_email));
  params.push_back(bytea_param(s.pass_salt));
  params.push_back(bytea_param(s.pass_hash));
  params.push_back(std::to_string(s.max_package_bytes));
  params.push_back(std::to_string(s.max_daily_bytes));
  params.push_back(s.notify_emails);
  // The enabled switch is left out on purpose of the shared order: the insert has no such column,
  // and update_portal appends it afterwards.
  params.push_back(int_param(s.expires_at));
}

// Hashes the password a rule set, if any: "" leaves the portal without one.
asio::awaitable<Result<void>> settle_password(PortalSettings& s) {
  // An unset password means no rule touched it, so the stored salt and hash stay as they are. That
  // is the path of an update whose body has no password.
  if (!s.password) co_return Result<void>{};
  // The exchange empties the field while handing its text over, so the settings object no longer
  // carries the plain password when it is written or logged from.
  auto material = co_await new_password_hash(std::exchange(s.password, std::nullopt));
  if (!material) co_return std::unexpected(std::move(material.error()));
  // Success with an empty optional is the answer for "", and it clears both columns. Salt and hash
  // are set or cleared together, as one is useless without the other.
  s.pass_salt = *material ? std::optional((*material)->salt) : std::nullopt;
  s.pass_hash = *material ? std::optional((*material)->hash) : std::nullopt;
  co_return Result<void>{};
}

// The caller's plan recorded, then one new row; the plan stays recorded when the insert fails.
asio::awaitable<Result<void>> insert_portal(const CloudConfig& config, const BearerUser& user, std::string token,
                                            const PortalSettings& settings, std::int64_t created_at) {
  PgParams params = {std::move(token), user.sub};
  push_settings(params, settings);
  params.push_back(std::to_string(created_at));
  auto job = [params = std::move(params), sub = user.sub, plan = user.plan](pqxx::connection& c) -> Result<void> {
    // Runs before tx is opened, since libpqxx allows one active transaction object per connection.
    // It also stands outside the insert's own statement, so a failed insert does not undo it.
    sync_usage_plan(c, sub, plan);
    try {
      pqxx::nontransaction tx(c);
      exec_with_params(tx, INSERT_PORTAL, params);
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("portal insert", e));
    }
    return {};
  };
  co_return co_await with_cloud_connection(config, std::move(job));
}

std::string path_token(const HubRequest& req) {
  const std::string* token = req.param("token");
  return token ? *token : std::string();
}

}  // namespace

asio::awaitable<StringResponse> list_portals(HubRequest& req) {
  const HubState& state = *req.state;
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;
  // Rows are turned into JSON inside the job, while the query result is still alive. Holding
  // config by reference is fine because the handler waits for the job before it returns.
  auto job = [sub = user->sub, &config](pqxx::connection& c) -> Result<json::Array> {
    json::Array portals;
    try {
      pqxx::nontransaction tx(c);
      for (const auto& row : tx.exec_params(LIST_PORTALS, sub))
        portals.push_back(portal_json(owner_portal(config, portal_from_row(row))));
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("pg", e));
    }
    return portals;
  };
  auto portals = co_await with_cloud_connection(config, std::move(job));
  if (!portals) co_return cloud_internal_reply(std::move(portals.error()));
  json::Object reply;
  reply.set("portals", std::move(*portals));
  co_return cloud_json_ok(reply);
}

// The row is inserted after the folder marker has been stored, so a failed put leaves no portal
// without its folder. The reverse can happen: when the insert fails, the marker remains.
asio::awaitable<StringResponse> create_portal(HubRequest& req, PortalReq body) {
  const HubState& state = *req.state;
  auto user = paid_cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;

  // One clock reading serves both the expiry and the creation time. With now at 1000 and
  // expiresSecs at 3600 the row gets created_at 1000 and expires_at 4600.
  const std::uint64_t now = unix_now();
  auto settings = apply_portal_settings(patch_of(std::move(body)), SettingsMode::Create, PortalSettings{}, now);
  if (!settings) co_return error_reply(settings.error());
  if (auto hashed = co_await settle_password(*settings); !hashed) co_return cloud_internal_reply(std::move(hashed.error()));
  if (auto made = co_await ensure_package_folder(config, user->sub, settings->dest_path); !made)
    co_return error_reply(made.error());

  const std::string token = random_hex_id();
  auto inserted = co_await insert_portal(config, *user, token, *settings, static_cast<std::int64_t>(now));
  if (!inserted) co_return cloud_internal_reply(std::move(inserted.error()));
  // Kept in a named local because the log fields below take a view of it, which must stay valid
  // until log_event returns.
  const std::string user_hash = short_hash_hex(user->sub);
  log_event(LogLevel::Info, "cloud_portal_create",
            {{"event", std::string_view("cloud_portal_create")},
             {"user", std::string_view(user_hash)},
             {"portal", token_prefix(token)},
             {"plan", plan_name(user->plan)},
             {"password", settings->pass_hash.has_value()},
             {"expires", settings->expires_at.has_value()}});
  co_return cloud_json_ok(portal_created_json(PortalCreated{token, portal_url(config, token)}));
}

asio::awaitable<StringResponse> update_portal(HubRequest& req, PortalPatch body) {
  const HubState& state = *req.state;
  // Closing a portal needs no storage plan: an owner who lost theirs can still shut the door.
  const bool only_disable = is_only_disable(body);
  // A body of just {"enabled": false} takes the first branch. Adding a name to it, or sending
  // {"enabled": true}, makes the request need a paid plan.
  auto user = only_disable ? cloud_caller(req) : paid_cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;
  const std::string token = path_token(req);
  auto portal = co_await load_owned_portal(config, user->sub, token);
  if (!portal) co_return cloud_error_reply(portal.error());

  // The stored row is the base because UPDATE_PORTAL writes all the settings columns, not just the
  // patched ones. Starting from a fresh PortalSettings would wipe whatever the body leaves out.
  auto settings = apply_portal_settings(body, SettingsMode::Update, settings_of(*portal), unix_now());
  if (!settings) co_return error_reply(settings.error());
  if (auto hashed = co_await settle_password(*settings); !hashed) co_return cloud_internal_reply(std::move(hashed.error()));
  // Compared after the rules ran, so a blank destPath, which keeps the stored folder, causes no
  // write to the object store.
  if (settings->dest_path != portal->dest_path) {
    if (auto made = co_await ensure_package_folder(config, user->sub, settings->dest_path); !made)
      co_return error_reply(made.error());
  }

  PgParams params = {token, user->sub};
  push_settings(params, *settings);
  // Must come last: it fills $13, right after the ten values of push_settings.
  params.push_back(bool_param(settings->enabled));
  auto job = [params = std::move(params), sub = user->sub,
              plan = user->plan](pqxx::connection& c) -> Result<std::size_t> {
    sync_usage_plan(c, sub, plan);
    try {
      pqxx::nontransaction tx(c);
      // The count is passed out because a WHERE that matches nothing is no database error; without
      // it, a portal revoked in the meantime would look like a successful update.
      return exec_with_params(tx, UPDATE_PORTAL, params).affected_rows();
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("pg", e));
    }
  };
  auto changed = co_await with_cloud_connection(config, std::move(job));
  if (!changed) co_return cloud_internal_reply(std::move(changed.error()));
  // Revoked since the lookup.
  if (*changed == 0) co_return json_error_reply(404, NO_SUCH_PORTAL);
  const std::string user_hash = short_hash_hex(user->sub);
  log_event(LogLevel::Info, "cloud_portal_update",
            {{"event", std::string_view("cloud_portal_update")},
             {"user", std::string_view(user_hash)},
             {"portal", token_prefix(token)},
             {"enabled", settings->enabled},
             {"only_disable", only_disable}});
  co_return cloud_ok_reply();
}

// Neither hashes nor creates a folder: settings_of carries the stored salt and hash over and
// leaves the plain password unset, and the copy keeps the source's destination path. The new row
// differs in token, name and creation time, besides the columns left to defaults.
asio::awaitable<StringResponse> duplicate_portal(HubRequest& req) {
  const HubState& state = *req.state;
  auto user = paid_cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;
  const std::string source = path_token(req);
  auto portal = co_await load_owned_portal(config, user->sub, source);
  if (!portal) co_return cloud_error_reply(portal.error());

  // Same settings, salt and hash (so the same password opens it) and expiry instant; a fresh
  // switch, counters and day window come from the table's defaults.
  PortalSettings settings = settings_of(*portal);
  settings.name = copy_name(portal->name);
  const std::string token = random_hex_id();
  auto inserted = co_await insert_portal(config, *user, token, settings, static_cast<std::int64_t>(unix_now()));
  if (!inserted) co_return cloud_internal_reply(std::move(inserted.error()));
  const std::string user_hash = short_hash_hex(user->sub);
  log_event(LogLevel::Info, "cloud_portal_duplicate",
            {{"event", std::string_view("cloud_portal_duplicate")},
             {"user", std::string_view(user_hash)},
             {"portal", token_prefix(token)},
             {"from", token_prefix(source)}});
  co_return cloud_json_ok(portal_created_json(PortalCreated{token, portal_url(config, token)}));
}

// Can be repeated: a second call finds the portal revoked and still answers ok, but writes and
// logs nothing. The row itself is kept, so the portal's packages can still be listed.
asio::awaitable<StringResponse> revoke_portal(HubRequest& req) {
  const HubState& state = *req.state;
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;
  const std::string token = path_token(req);

  enum class Outcome { Missing, AlreadyRevoked, Revoked };
  auto job = [token, sub = user->sub](pqxx::connection& c) -> Result<Outcome> {
    try {
      pqxx::nontransaction tx(c);
      const auto rows = tx.exec_params(REVOKED_OF, token, sub);
      if (rows.empty()) return Outcome::Missing;
      // Leaving here skips the update, which keeps the log event below tied to a call that did the
      // revoking.
      if (rows[0][0].as<bool>()) return Outcome::AlreadyRevoked;
      tx.exec_params(REVOKE_PORTAL, token, sub);
      return Outcome::Revoked;
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("pg", e));
    }
  };
  auto outcome = co_await with_cloud_connection(config, std::move(job));
  if (!outcome) co_return cloud_internal_reply(std::move(outcome.error()));
  if (*outcome == Outcome::Missing) co_return json_error_reply(404, NO_SUCH_PORTAL);
  if (*outcome == Outcome::Revoked) {
    const std::string user_hash = short_hash_hex(user->sub);
    log_event(LogLevel::Info, "cloud_portal_revoke",
              {{"event", std::string_view("cloud_portal_revoke")},
               {"user", std::string_view(user_hash)},
               {"portal", token_prefix(token)}});
  }
  co_return cloud_ok_reply();
}

std::span<const Route> portal_routes() {
  // Static, as the span handed out refers to it. In the answer_after rows the first function turns
  // the JSON body into the argument that the handler takes; DELETE is bound to revoking, not to
  // removing the row.
  static constexpr Route ROWS[] = {
      {Method::Get, "/storage/portals", Guard::CloudAccount, BodyRule::None, answer_with<list_portals>},
      {Method::Post, "/storage/portals", Guard::CloudAccount, BodyRule::Json, answer_after<read_portal_req, create_portal>},
      {Method::Patch, "/storage/portals/{token}", Guard::CloudAccount, BodyRule::Json, answer_after<read_portal_patch, update_portal>},
      {Method::Delete, "/storage/portals/{token}", Guard::CloudAccount, BodyRule::None, answer_with<revoke_portal>},
      {Method::Post, "/storage/portals/{token}/duplicate", Guard::CloudAccount, BodyRule::None, answer_with<duplicate_portal>},
  };
  return ROWS;
}

}  // namespace quarn::hub
