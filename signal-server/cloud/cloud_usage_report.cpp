/*
 * Reads stored totals, a month's traffic and share counts from the cloud tables and shapes them
 * for reports. Both queries run as jobs on a pooled connection and share one row reader, so their
 * column lists must stay identical in order. Exceptions inside a job become Io errors, and
 * connection failures come back through the same Result.
 */
#include "signal-server/cloud/cloud_usage_report.hpp"

#include <algorithm>
#include <exception>

#include <pqxx/pqxx>

#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/db/detail/pg_text.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// Shares are counted per owner before the join, so an account stays one row however many links it
// has. The left joins keep accounts without traffic or shares, and COALESCE turns their nulls into
// 0.
const std::string ONE_ACCOUNT =
    "SELECT u.user_sub, u.plan, u.bytes, u.objects, COALESCE(t.ingress, 0), COALESCE(t.egress, 0), "
    "COALESCE(s.n, 0) FROM cloud_usage u "
    "LEFT JOIN cloud_traffic t ON t.user_sub = u.user_sub AND t.ym = $1 "
    "LEFT JOIN (SELECT owner_sub, count(*) AS n FROM cloud_shares WHERE NOT revoked GROUP BY owner_sub) s "
    "ON s.owner_sub = u.user_sub WHERE u.user_sub = $2";
const std::string EVERY_ACCOUNT =
    "SELECT u.user_sub, u.plan, u.bytes, u.objects, COALESCE(t.ingress, 0), COALESCE(t.egress, 0), "
    "COALESCE(s.n, 0) FROM cloud_usage u "
    "LEFT JOIN cloud_traffic t ON t.user_sub = u.user_sub AND t.ym = $1 "
    "LEFT JOIN (SELECT owner_sub, count(*) AS n FROM cloud_shares WHERE NOT revoked GROUP BY owner_sub) s "
    "ON s.owner_sub = u.user_sub";

// Clamps before the cast: a stored -5 becomes 0, where a bare cast would give
// 18446744073709551611.
std::uint64_t count_of(const pqxx::field& f) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, f.as<std::int64_t>()));
}

UserCloudUsage usage_of(const pqxx::row& row) {
  return UserCloudUsage{row[0].as<std::string>(), row[1].as<std::string>(), count_of(row[2]), count_of(row[3]),
                        count_of(row[4]),         count_of(row[5]),         count_of(row[6])};
}

}  // namespace

asio::awaitable<Result<std::optional<UserCloudUsage>>> user_cloud_usage(const CloudConfig& config, std::string sub,
                                                                        std::string month) {
  // The job owns its strings because it runs later, on another thread.
  auto job = [sub = std::move(sub), month = std::move(month)](pqxx::connection& c) -> Result<std::optional<UserCloudUsage>> {
    try {
      pqxx::nontransaction tx(c);
      const auto rows = tx.exec_params(ONE_ACCOUNT, month, sub);
      // An unknown account is a success without a value, not an error.
      if (rows.empty()) return std::optional<UserCloudUsage>();
      return usage_of(rows[0]);
    } catch (const std::exception& e) {
      return std::unexpected(Error(ErrorKind::Io, pg_message(e)));
    }
  };
  auto out = co_await with_cloud_connection(config, std::move(job));
  co_return out;
}

asio::awaitable<Result<std::vector<UserCloudUsage>>> all_cloud_usage(const CloudConfig& config, std::string month) {
  auto job = [month = std::move(month)](pqxx::connection& c) -> Result<std::vector<UserCloudUsage>> {
    try {
      pqxx::nontransaction tx(c);
      std::vector<UserCloudUsage> out;
      // usage_of copies the texts out, so nothing refers to the result set afterwards.
      for (const auto& row : tx.exec_params(EVERY_ACCOUNT, month)) out.push_back(usage_of(row));
      return out;
    } catch (const std::exception& e) {
      return std::unexpected(Error(ErrorKind::Io, pg_message(e)));
    }
  };
  auto out = co_await with_cloud_connection(config, std::move(job));
  co_return out;
}

json::Value cloud_usage_json(const std::optional<UserCloudUsage>& usage, const CloudLimits& limits) {
  const UserCloudUsage none;
  // Both branches are const lvalues, so this binds without a copy and `none` supplies the zeros.
  const UserCloudUsage& u = usage ? *usage : none;
  json::Object out;
  out.set("bytes", u.bytes);
  out.set("objects", u.objects);
  out.set("storage_cap", limits.storage_bytes);
  out.set("ingress", u.ingress);
  out.set("ingress_cap", limits.ingress_bytes);
  out.set("egress", u.egress);
  out.set("egress_cap", limits.egress_bytes);
  out.set("shares", u.shares);
  return out;
}

}  // namespace quarn::hub
