#include "signal-server/cloud/detail/cloud_send_rules.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include <pqxx/pqxx>

#include "core/runtime.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

const std::string READ_SEND =
    "SELECT expires_at, completed_at FROM cloud_sends WHERE id = $1 AND owner_sub = $2 AND purged_at IS NULL";

struct SendRow {
  std::int64_t expires_at = 0;
  bool completed = false;
};

}  // namespace

Result<void> check_send_file_size(Plan plan, std::string_view path, std::uint64_t declared) {
  if (plan != Plan::Free || declared <= FREE_SEND_MAX_FILE_BYTES || !is_send_file_path(path)) return {};
  return fail_with_status(ErrorKind::Invalid, 413, "this file is larger than your plan allows per file (500 MB)");
}

CloudLimits free_send_limits(const CloudLimitsMap& table) {
  if (auto it = table.find("free-send"); it != table.end()) return it->second;
  return FREE_SEND_DEFAULT_LIMITS;
}

CloudLimits path_limits(const CloudConfig& config, Plan plan, std::string_view path) {
  if (plan == Plan::Free && is_send_file_path(path)) return free_send_limits(config.limits_override);
  return plan_limits(config, plan);
}

records::CloudLimits limits_record(const CloudLimits& limits) {
  return records::CloudLimits{limits.storage_bytes, limits.ingress_bytes, limits.egress_bytes};
}

json::Value cloud_limits_json(const CloudLimits& limits) { return records::cloud_limits_json(limits_record(limits)); }

records::SendRules send_rules(const CloudConfig& config, Plan plan) {
  const bool free = plan == Plan::Free;
  const std::int64_t max_ttl = free ? FREE_SEND_MAX_TTL_SECS : PAID_SEND_MAX_TTL_SECS;
  records::SendRules rules;
  rules.default_ttl_secs = std::min(max_ttl, SEND_DEFAULT_TTL_CAP_SECS);
  rules.limits = limits_record(free ? free_send_limits(config.limits_override) : plan_limits(config, plan));
  rules.max_file_bytes = free ? FREE_SEND_MAX_FILE_BYTES : std::uint64_t(0);
  rules.max_ttl_secs = max_ttl;
  return rules;
}

json::Value send_limits_json(const CloudConfig& config, Plan plan) { return records::send_rules_json(send_rules(config, plan)); }

namespace {

std::unexpected<CloudError> send_refusal(ErrorKind kind, unsigned status, std::string message) {
  return std::unexpected(CloudError::refused(with_status(kind, status, std::move(message))));
}

}  // namespace

asio::awaitable<CloudResult<void>> check_send_open(const CloudConfig& config, std::string owner_sub,
                                                   std::string path) {
  if (!is_send_file_path(path)) co_return send_refusal(ErrorKind::Invalid, 400, "invalid send path");
  std::string id = path.substr(6, 32);
  auto job = [id = std::move(id), owner_sub = std::move(owner_sub)](pqxx::connection& c) -> Result<std::optional<SendRow>> {
    try {
      pqxx::nontransaction tx(c);
      const auto rows = tx.exec_params(READ_SEND, id, owner_sub);
      if (rows.empty()) return std::optional<SendRow>();
      return SendRow{rows[0][0].as<std::int64_t>(), !rows[0][1].is_null()};
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("pg", e));
    }
  };
  auto row = co_await with_cloud_connection(config, std::move(job));
  if (!row) co_return std::unexpected(CloudError{CloudError::Internal{std::move(row.error())}});
  if (!*row) co_return send_refusal(ErrorKind::NotFound, 404, "no such send");
  if (static_cast<std::int64_t>(unix_now()) >= (*row)->expires_at) co_return send_refusal(ErrorKind::NotFound, 410, "this send has expired");
  if ((*row)->completed)
    co_return send_refusal(ErrorKind::Conflict, 409, "this send is already finished \u2014 start a new one to add files");
  co_return CloudResult<void>{};
}

}  // namespace quarn::hub
