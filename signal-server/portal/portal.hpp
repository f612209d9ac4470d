#pragma once
// Upload portals: one `cloud_portals` row lets people without an account send packages of files
// into a folder of the owner's storage. Here are the row as every portal route loads it, the two
// lookups, the owner's plan written where the public routes can read it, the availability rule of
// the public routes, and the owner's view of a portal. Include only from translation units that use
// Beast anyway.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <pqxx/connection>
#include <pqxx/row>

#include "core/auth/plan.hpp"
#include "core/json.hpp"
#include "signal/records/portal.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/http/detail/http.hpp"

namespace quarn::hub {

using quarn::auth::Plan;

// One portal with its owner's plan as last recorded in `cloud_usage`. Salt and hash are the stored
// bytes; a portal has a password only when both are there. Lives for one request.
struct PortalRow {
  std::string token;
  std::string owner_sub;
  std::string name;
  std::string message;
  std::string dest_path;
  bool require_email = true;
  std::optional<std::string> pass_salt;
  std::optional<std::string> pass_hash;
  std::int64_t max_package_bytes = 0;
  std::int64_t max_daily_bytes = 0;
  std::int64_t day_bytes = 0;
  std::int64_t day_start = 0;  // Unix seconds
  std::string notify_emails;
  std::optional<std::int64_t> expires_at;  // Unix seconds; none: never
  bool enabled = true;
  bool revoked = false;
  std::int64_t created_at = 0;
  std::int32_t packages = 0;
  std::int64_t bytes = 0;
  Plan plan = Plan::Free;
};

// The columns and source every portal lookup reads, in the order of PortalRow.
extern const std::string_view PORTAL_COLUMNS;
extern const std::string_view PORTAL_SOURCE;

// A row of PORTAL_COLUMNS, position by position; the plan word read as the claim words are.
PortalRow portal_from_row(const pqxx::row& row);

// A lookup's outcome: the row, or the refusal (cloud_error_reply answers it).
using PortalLookup = CloudResult<PortalRow>;

// The portal of a token whatever its state: 404 "no such portal" for none, 500 for a failed lookup
// (cause "portal: ..." logged).
boost::asio::awaitable<PortalLookup> load_portal(const CloudConfig& config, std::string token);
// load_portal limited to the caller's portals that are not revoked; every other token, the caller's
// revoked ones included, is the same 404.
boost::asio::awaitable<PortalLookup> load_owned_portal(const CloudConfig& config, std::string sub,
                                                       std::string token);

// Records the caller's plan for the public routes: a new usage row with zero totals, or only the
// plan of the existing one. A failure is swallowed; the calling route goes on as if it succeeded.
void sync_usage_plan(pqxx::connection& c, std::string_view sub, Plan plan);

// 410 {"error": message, "reason": word}.
StringResponse gone_reply(std::string_view message, std::string_view reason);
// Removed, then expired (at or past `expires_at`), then closed, each a CloudError::Gone.
CloudResult<void> check_portal_available(const PortalRow& portal, std::int64_t now);

// The object key of a folder's marker: the owner's storage root, "/", the folder and "/.keep".
std::string folder_marker_key(std::string_view sub, std::string_view folder);

// The configured public base, "/p/" and the token.
std::string portal_url(const CloudConfig& config, std::string_view token);

// The owner's view of a portal and the reply of a creation or a duplication, as signal/records
// writes them.
using records::Portal;
using records::PortalCreated;
using records::portal_created_json;
using records::portal_json;
Portal owner_portal(const CloudConfig& config, const PortalRow& row);

}  // namespace quarn::hub
