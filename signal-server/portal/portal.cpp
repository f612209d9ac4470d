#include "signal-server/portal/portal.hpp"

#include <exception>
#include <utility>

#include <pqxx/pqxx>

#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

const std::string_view PORTAL_COLUMNS =
    "p.token, p.owner_sub, p.name, p.message, p.dest_path, p.require_email, p.pass_salt, p.pass_hash, "
    "p.max_package_bytes, p.max_daily_bytes, p.day_bytes, p.day_start, p.notify_emails, p.expires_at, p.enabled, "
    "p.revoked, p.created_at, p.packages, p.bytes, COALESCE(u.plan, 'free')";
const std::string_view PORTAL_SOURCE = "FROM cloud_portals p LEFT JOIN cloud_usage u ON u.user_sub = p.owner_sub";

namespace {

constexpr std::string_view NO_SUCH_PORTAL = "no such portal";

const std::string LOAD_PORTAL =
    fmt::format("SELECT {} {} WHERE p.token = $1", PORTAL_COLUMNS, PORTAL_SOURCE);
const std::string SYNC_PLAN =
    "INSERT INTO cloud_usage (user_sub, plan, updated_at) VALUES ($1,$2,$3) "
    "ON CONFLICT (user_sub) DO UPDATE SET plan = EXCLUDED.plan";

std::optional<std::string> optional_bytes(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  const pqxx::binarystring bytes(f);
  return bytes.str();
}

std::optional<std::int64_t> optional_int(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<std::int64_t>();
}

}  // namespace

PortalRow portal_from_row(const pqxx::row& row) {
  PortalRow p;
  p.token = row[0].as<std::string>();
  p.owner_sub = row[1].as<std::string>();
  p.name = row[2].as<std::string>();
  p.message = row[3].as<std::string>();
  p.dest_path = row[4].as<std::string>();
  p.require_email = row[5].as<bool>();
  p.pass_salt = optional_bytes(row[6]);
  p.pass_hash = optional_bytes(row[7]);
  p.max_package_bytes = row[8].as<std::int64_t>();
  p.max_daily_bytes = row[9].as<std::int64_t>();
  p.day_bytes = row[10].as<std::int64_t>();
  p.day_start = row[11].as<std::int64_t>();
  p.notify_emails = row[12].as<std::string>();
  p.expires_at = optional_int(row[13]);
  p.enabled = row[14].as<bool>();
  p.revoked = row[15].as<bool>();
  p.created_at = row[16].as<std::int64_t>();
  p.packages = row[17].as<std::int32_t>();
  p.bytes = row[18].as<std::int64_t>();
  p.plan = quarn::auth::parse_plan(row[19].as<std::string>());
  return p;
}

asio::awaitable<PortalLookup> load_portal(const CloudConfig& config, std::string token) {
  auto job = [token = std::move(token)](pqxx::connection& c) -> Result<std::optional<PortalRow>> {
    try {
      pqxx::nontransaction tx(c);
      const auto rows = tx.exec_params(LOAD_PORTAL, token);
      if (rows.empty()) return std::optional<PortalRow>();
      return std::optional(portal_from_row(rows[0]));
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("portal", e));
    }
  };
  auto found = co_await with_cloud_connection(config, std::move(job));
  if (!found) co_return std::unexpected(CloudError{CloudError::Internal{std::move(found.error())}});
  if (!*found) co_return std::unexpected(CloudError::refused(with_status(ErrorKind::NotFound, 404, std::string(NO_SUCH_PORTAL))));
  co_return std::move(**found);
}

asio::awaitable<PortalLookup> load_owned_portal(const CloudConfig& config, std::string sub, std::string token) {
  auto portal = co_await load_portal(config, std::move(token));
  if (!portal) co_return portal;
  if (portal->owner_sub != sub || portal->revoked)
    co_return std::unexpected(CloudError::refused(with_status(ErrorKind::NotFound, 404, std::string(NO_SUCH_PORTAL))));
  co_return portal;
}

void sync_usage_plan(pqxx::connection& c, std::string_view sub, Plan plan) {
  try {
    pqxx::nontransaction tx(c);
    tx.exec_params(SYNC_PLAN, std::string(sub), std::string(quarn::auth::plan_name(plan)),
                   static_cast<std::int64_t>(unix_now()));
  } catch (const std::exception&) {
    // The public routes then read the plan recorded before; the owner's request is not refused for it.
  }
}

StringResponse gone_reply(std::string_view message, std::string_view reason) {
  return cloud_error_reply(CloudError::gone(std::string(message), std::string(reason)));
}

CloudResult<void> check_portal_available(const PortalRow& portal, std::int64_t now) {
  if (portal.revoked) return std::unexpected(CloudError::gone("this portal was removed", "removed"));
  if (portal.expires_at && now >= *portal.expires_at)
    return std::unexpected(CloudError::gone("this portal has expired", "expired"));
  if (!portal.enabled) return std::unexpected(CloudError::gone("this portal is closed", "closed"));
  return {};
}

std::string folder_marker_key(std::string_view sub, std::string_view folder) {
  return cloud_object_key(sub, folder) + "/.keep";
}

std::string portal_url(const CloudConfig& config, std::string_view token) {
  return config.public_url + "/p/" + std::string(token);
}

Portal owner_portal(const CloudConfig& config, const PortalRow& row) {
  Portal p;
  p.token = row.token;
  p.url = portal_url(config, row.token);
  p.name = row.name;
  p.message = row.message;
  p.dest_path = row.dest_path;
  p.require_email = row.require_email;
  p.has_password = row.pass_hash.has_value();
  p.max_package_bytes = static_cast<std::uint64_t>(row.max_package_bytes);
  p.max_daily_bytes = static_cast<std::uint64_t>(row.max_daily_bytes);
  p.notify_emails = row.notify_emails;
  p.expires_at = row.expires_at;
  p.enabled = row.enabled;
  p.revoked = row.revoked;
  p.created_at = row.created_at;
  p.packages = static_cast<std::uint64_t>(row.packages);
  p.bytes = static_cast<std::uint64_t>(row.bytes);
  return p;
}

}  // namespace quarn::hub
