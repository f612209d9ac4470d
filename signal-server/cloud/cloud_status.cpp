#include "signal-server/cloud/detail/cloud_status.hpp"

#include <algorithm>
#include <exception>

#include <pqxx/pqxx>

#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/cloud/detail/cloud_send_rules.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

const std::string READ_USAGE = "SELECT bytes, objects FROM cloud_usage WHERE user_sub = $1";
const std::string READ_TRAFFIC = "SELECT ingress, egress FROM cloud_traffic WHERE user_sub = $1 AND ym = $2";
const std::string RECORD_PLAN =
    "INSERT INTO cloud_usage (user_sub, plan, updated_at) VALUES ($1,$2,$3) "
    "ON CONFLICT (user_sub) DO UPDATE SET plan = EXCLUDED.plan";
constexpr std::string_view CLOUD_ALPN = "quarn-cloud/1";

struct Counts {
  std::int64_t bytes = 0, objects = 0, ingress = 0, egress = 0;
};

// An inconsistent database may hold a negative count; the account is shown 0.
std::uint64_t shown(std::int64_t stored) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, stored)); }

asio::awaitable<StringResponse> storage_status(HubRequest& req) {
  const HubState& state = *req.state;
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;
  const std::string month = traffic_month();
  // The counts are read before the plan is recorded, so a new account's first answer shows zeros.
  auto job = [sub = user->sub, word = std::string(quarn::auth::plan_name(user->plan)),
              month](pqxx::connection& c) -> Result<Counts> {
    Counts out;
    pqxx::nontransaction tx(c);
    try {
      if (const auto rows = tx.exec_params(READ_USAGE, sub); !rows.empty()) {
        out.bytes = rows[0][0].as<std::int64_t>();
        out.objects = rows[0][1].as<std::int64_t>();
      }
      if (const auto rows = tx.exec_params(READ_TRAFFIC, sub, month); !rows.empty()) {
        out.ingress = rows[0][0].as<std::int64_t>();
        out.egress = rows[0][1].as<std::int64_t>();
      }
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("pg", e));
    }
    try {
      tx.exec_params(RECORD_PLAN, sub, word, static_cast<std::int64_t>(unix_now()));
    } catch (const std::exception&) {
      // The plan is recorded again on the next status or booking.
    }
    return out;
  };
  auto counts = co_await with_cloud_connection(config, std::move(job));
  if (!counts) co_return cloud_internal_reply(std::move(counts.error()));
  const records::CloudStatus status{
      .plan = std::string(quarn::auth::plan_name(user->plan)),
      .limits = limits_record(plan_limits(config, user->plan)),
      .usage = {.objects = shown(counts->objects), .bytes = shown(counts->bytes)},
      .traffic = {.month = month, .ingress = shown(counts->ingress), .egress = shown(counts->egress)},
  };
  // The record the clients decode, plus the hub's own `enabled`.
  json::Object body = records::cloud_status_json(status);
  body.set("enabled", true);
  co_return cloud_json_ok(body);
}

asio::awaitable<StringResponse> storage_quic_info(HubRequest& req) {
  const HubState& state = *req.state;
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  json::Object body;
  const DataPlaneInfo* endpoint = state.cloud_quic_info.get();
  body.set("enabled", endpoint != nullptr);
  if (endpoint) {
    body.set("addr", endpoint->advertise);
    body.set("alpn", CLOUD_ALPN);
    body.set("certSha256", endpoint->cert_sha256);
  }
  co_return cloud_json_ok(body);
}

}  // namespace

std::span<const Route> cloud_status_routes() {
  static constexpr Route ROWS[] = {
      {Method::Get, "/storage/status", Guard::CloudAccount, BodyRule::None, answer_with<storage_status>},
      {Method::Get, "/storage/quic-info", Guard::CloudAccount, BodyRule::None, answer_with<storage_quic_info>},
  };
  return ROWS;
}

}  // namespace quarn::hub
