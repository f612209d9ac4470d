/*
 * Serves an owner's requests to list, poll and delete received packages. A handler resolves the
 * caller, then passes a job to with_cloud_connection, which runs it against PostgreSQL and yields
 * a Result that becomes the HTTP reply. The two listings share list_packages and differ in their
 * statement and its two parameters. The statements filter on owner_sub themselves, so a caller
 * reaches their own rows whatever id or token the path carries.
 */
#include "signal-server/portal/portal_packages.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <fmt/core.h>
#include <pqxx/pqxx>

#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/portal/portal.hpp"
#include "signal-server/portal/portal_package.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view NO_SUCH_PORTAL = "no such portal";
constexpr std::string_view NO_SUCH_PACKAGE = "no such package";
constexpr std::string_view PACKAGE_SOURCE = "FROM cloud_packages k JOIN cloud_portals p ON p.token = k.portal_token";

// $1 is the portal token and $2 the owner. Rows whose folder is NULL stay out, and when more rows
// match than the limit, the oldest are the ones cut off.
const std::string PORTAL_PACKAGES = fmt::format(
    "SELECT {} {} WHERE k.portal_token = $1 AND k.owner_sub = $2 AND k.folder IS NOT NULL "
    "ORDER BY k.created_at DESC LIMIT {}",
    PACKAGE_COLUMNS, PACKAGE_SOURCE, PACKAGE_LISTING_LIMIT);
// $1 is the owner and $2 the cursor, used twice. A package without a completion time counts as
// completed at 0, so for a cursor of 0 or more its creation time alone decides. With cursor 500, a
// package created at 400 and completed at 510 is reported, though it sorts by 400.
const std::string FEED_PACKAGES = fmt::format(
    "SELECT {} {} WHERE k.owner_sub = $1 AND k.folder IS NOT NULL AND (k.created_at > $2 OR "
    "COALESCE(k.completed_at, 0) > $2) ORDER BY k.created_at DESC LIMIT {}",
    PACKAGE_COLUMNS, PACKAGE_SOURCE, PACKAGE_LISTING_LIMIT);
// The EXISTS test looks up the package row to prove ownership, so this has to run before
// DELETE_PACKAGE; the other way round it would match nothing and leave the file rows behind.
const std::string DELETE_PACKAGE_FILES =
    "DELETE FROM cloud_package_files WHERE package_id = $1 AND EXISTS (SELECT 1 FROM cloud_packages WHERE id = $1 "
    "AND owner_sub = $2)";
const std::string DELETE_PACKAGE = "DELETE FROM cloud_packages WHERE id = $1 AND owner_sub = $2";

// The listing of one statement with its two parameters, as Package records in row order.
asio::awaitable<Result<json::Array>> list_packages(const CloudConfig& config, const std::string& statement,
                                                   std::string first, std::string second) {
  // The statement is held by reference, which works because callers pass the namespace-scope
  // strings above; the two parameters are moved in, so the job owns them.
  auto job = [&statement, first = std::move(first), second = std::move(second)](pqxx::connection& c)
      -> Result<json::Array> {
    json::Array packages;
    try {
      pqxx::nontransaction tx(c);
      for (const auto& row : tx.exec_params(statement, first, second)) packages.push_back(package_json(row));
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("pg", e));
    }
    return packages;
  };
  co_return co_await with_cloud_connection(config, std::move(job));
}

std::string path_param(const HubRequest& req, std::string_view name) {
  const std::string* value = req.param(name);
  return value ? *value : std::string();
}

}  // namespace

asio::awaitable<StringResponse> list_portal_packages(HubRequest& req) {
  const HubState& state = *req.state;
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  // Stays below the caller check, since a hub without cloud storage has to be refused before this
  // dereference.
  const CloudConfig& config = *state.cloud_store;
  const std::string token = path_param(req, "token");
  // Revoked, closed and expired portals of the owner keep their packages listed.
  auto portal = co_await load_portal(config, token);
  if (!portal) co_return cloud_error_reply(portal.error());
  // Another owner's portal is answered as a missing one, so the reply does not confirm that the
  // token exists.
  if (portal->owner_sub != user->sub) co_return json_error_reply(404, NO_SUCH_PORTAL);
  auto packages = co_await list_packages(config, PORTAL_PACKAGES, token, user->sub);
  if (!packages) co_return cloud_internal_reply(std::move(packages.error()));
  json::Object reply;
  reply.set("packages", std::move(*packages));
  co_return cloud_json_ok(reply);
}

// A query without `since` yields an empty optional rather than an error; package_feed then starts
// from 0, which is a client's first poll.
Result<std::optional<std::int64_t>> read_feed_query(std::string_view raw) {
  std::optional<std::int64_t> since;
  QueryDecoder query(raw);
  query.number("since", since);
  if (auto checked = query.check(); !checked) return std::unexpected(std::move(checked.error()));
  return since;
}

asio::awaitable<StringResponse> package_feed(HubRequest& req, std::optional<std::int64_t> since) {
  const HubState& state = *req.state;
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;
  // Read before the listing and handed back with an overlap: a completion stamped before this
  // query but committed after it is then still newer than the next poll's cursor.
  const std::int64_t started = std::max<std::int64_t>(portal_now(), 0);
  auto packages = co_await list_packages(config, FEED_PACKAGES, user->sub, std::to_string(since.value_or(0)));
  if (!packages) co_return cloud_internal_reply(std::move(packages.error()));
  json::Object reply;
  // A poll started at 1000 hands back 940. A package stamped 995 but committed at 1003 is missed
  // by that poll and found by the next one, because 995 > 940. The floor of 0 keeps the cursor
  // from going negative.
  reply.set("now", std::max<std::int64_t>(started - PACKAGE_FEED_OVERLAP_SECS, 0));
  reply.set("packages", std::move(*packages));
  co_return cloud_json_ok(reply);
}

// Removes database rows and touches nothing in the object store. A package that is missing,
// already deleted or owned by someone else gives the same 404.
asio::awaitable<StringResponse> delete_package(HubRequest& req) {
  const HubState& state = *req.state;
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;
  // One transaction: a package never stays listed without the declared files its bookings check.
  auto job = [id = path_param(req, "id"), sub = user->sub](pqxx::connection& c) -> Result<bool> {
    try {
      pqxx::work tx(c);
      tx.exec_params(DELETE_PACKAGE_FILES, id, sub);
      // The verdict comes from the package row, not from the file rows, because a package may have
      // no files declared. An exception before commit() rolls both deletes back when tx is
      // destroyed.
      const bool deleted = tx.exec_params(DELETE_PACKAGE, id, sub).affected_rows() > 0;
      tx.commit();
      return deleted;
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("pg", e));
    }
  };
  auto deleted = co_await with_cloud_connection(config, std::move(job));
  if (!deleted) co_return cloud_internal_reply(std::move(deleted.error()));
  if (!*deleted) co_return json_error_reply(404, NO_SUCH_PACKAGE);
  co_return cloud_ok_reply();
}

std::span<const Route> portal_packages_routes() {
  // Static storage, because the returned span points into this array after the function has
  // returned.
  static constexpr Route ROWS[] = {
      {Method::Get, "/storage/portals/packages", Guard::CloudAccount, BodyRule::None, answer_after<read_feed_query, package_feed>},
      {Method::Delete, "/storage/portals/packages/{id}", Guard::CloudAccount, BodyRule::None, answer_with<delete_package>},
      {Method::Get, "/storage/portals/{token}/packages", Guard::CloudAccount, BodyRule::None, answer_with<list_portal_packages>},
  };
  return ROWS;
}

}  // namespace quarn::hub
