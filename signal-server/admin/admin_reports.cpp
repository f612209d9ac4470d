// The read-only admin reports (usage, users, statistics, live sessions, health) and the address
// lookup of signed-in users. Replies are built as sorted maps; refusals are plain text.

#include <map>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "signal-server/admin/admin.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/auth/cloud_gate.hpp"
#include "signal-server/cloud/cloud_usage_report.hpp"
#include "signal-server/base/console.hpp"
#include "signal-server/admin/detail/admin_routes.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/geoip.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/signalling/join.hpp"
#include "signal-server/admin/store_admin.hpp"

namespace quarn::hub::admin_detail {

namespace asio = boost::asio;

namespace {

// The most signed-in subjects the user list takes from the session history.
constexpr std::int64_t USER_LIST_LIMIT = 2000;

std::uint64_t per_transfer_cap(std::string_view plan) {
  return parse_plan(std::string(plan)) == Plan::Free ? FREE_PLAN_MAX_BYTES : 0;
}

json::Value text_or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

asio::awaitable<void> get_admin_usage(HubRequest& req) {
  // The guard checks the token before the parameters, so a caller without one learns nothing of them;
  // the admin token (not the usage token) also shows who the user is.
  const auto& state = *req.state;
  const bool admin = check_admin_token(state.admin_token, authorization_of(req.ex));
  std::string sub;
  std::optional<std::string> plan_param;
  QueryDecoder query(req.query());
  query.required_text("sub", sub).text("plan", plan_param);
  if (auto refused = query.refusal()) {
    co_await req.ex.respond(std::move(*refused));
    co_return;
  }
  std::optional<UserSessionSummary> summary;
  if (state.history.pool) {
    HistoryStore store = state.history;
    std::string subject = sub;
    auto found = co_await user_session_summary(std::move(store), std::move(subject));
    if (!found) {
      auto res = admin_error_reply(found.error());
      co_await req.ex.respond(std::move(res));
      co_return;
    }
    summary = std::move(*found);
  }
  const std::string month = traffic_month();
  std::optional<UserCloudUsage> cloud_row;
  if (state.cloud_store) {
    auto row = co_await user_cloud_usage(*state.cloud_store, sub, month);
    if (!row) {
      Console::process().err("quarn-signal: /admin/usage cloud query failed: " + row.error().message);
      auto res = plain_text_reply(500, "usage query failed");
      co_await req.ex.respond(std::move(res));
      co_return;
    }
    cloud_row = std::move(*row);
  }
  std::string plan = "free";
  const auto trimmed = plan_param ? trim_white_space(*plan_param) : std::string_view();
  if (!trimmed.empty())
    plan = std::string(trimmed);
  else if (summary)
    plan = summary->plan;
  else if (cloud_row)
    plan = cloud_row->plan;

  json::Object reply;
  reply.set("sub", sub);
  reply.set("plan", plan);
  reply.set("found", summary.has_value() || cloud_row.has_value());
  reply.set("month", month);
  reply.set("cloud_enabled", state.cloud_store != nullptr);
  reply.set("history_enabled", state.history.pool != nullptr);
  reply.set("per_transfer_cap", per_transfer_cap(plan));
  reply.set("sessions", summary ? summary->sessions : 0);
  reply.set("p2p_bytes", summary ? summary->bytes : 0);
  reply.set("last_seen", summary ? json::Value(summary->last_seen) : json::Value());
  reply.set("cloud", state.cloud_store ? cloud_usage_json(cloud_row, plan_limits(*state.cloud_store, parse_plan(plan)))
                                       : json::Value());
  if (admin) {
    reply.set("username", summary ? text_or_null(summary->username) : json::Value());
    reply.set("app_version", summary ? text_or_null(summary->app_version) : json::Value());
    reply.set("platform", summary ? text_or_null(summary->platform) : json::Value());
  }
  auto res = json_reply(200, json::to_string(json::Value(std::move(reply))));
  co_await req.ex.respond(std::move(res));
}

asio::awaitable<void> get_admin_users(HubRequest& req) {
  const auto& state = *req.state;
  std::vector<UserSessionSummary> summaries;
  if (state.history.pool) {
    HistoryStore store = state.history;
    auto found = co_await session_summaries(std::move(store), USER_LIST_LIMIT);
    if (!found) {
      auto res = admin_error_reply(found.error());
      co_await req.ex.respond(std::move(res));
      co_return;
    }
    summaries = std::move(*found);
  }
  const std::string month = traffic_month();
  // A failed cloud listing only leaves the cloud figures at zero.
  std::vector<UserCloudUsage> cloud_rows;
  if (state.cloud_store)
    if (auto rows = co_await all_cloud_usage(*state.cloud_store, month)) cloud_rows = std::move(*rows);
  // Ordered by subject byte for byte; the session history's plan comes before the cloud's.
  struct Entry {
    const UserSessionSummary* session = nullptr;
    const UserCloudUsage* cloud = nullptr;
    std::optional<std::string> plan;
  };
  std::map<std::string, Entry> by_subject;
  for (const auto& s : summaries) {
    auto& e = by_subject[s.user_sub];
    e.session = &s;
    e.plan = s.plan;
  }
  for (const auto& c : cloud_rows) {
    auto& e = by_subject[c.user_sub];
    if (!e.plan) e.plan = c.plan;
    e.cloud = &c;
  }
  json::Array users;
  users.reserve(by_subject.size());
  for (const auto& [sub, e] : by_subject) {
    const UserSessionSummary none;
    const UserSessionSummary& s = e.session ? *e.session : none;
    const std::string plan = e.plan.value_or("free");
    json::Object o;
    o.set("sub", sub);
    o.set("username", text_or_null(s.username));
    o.set("plan", plan);
    o.set("per_transfer_cap", per_transfer_cap(plan));
    o.set("sessions", s.sessions);
    o.set("p2p_bytes", s.bytes);
    o.set("last_seen", e.session ? json::Value(s.last_seen) : json::Value());
    o.set("app_version", text_or_null(s.app_version));
    o.set("platform", text_or_null(s.platform));
    o.set("cloud", state.cloud_store
                       ? cloud_usage_json(e.cloud ? std::optional(*e.cloud) : std::nullopt,
                                          plan_limits(*state.cloud_store, parse_plan(plan)))
                       : json::Value());
    users.push_back(std::move(o));
  }
  json::Object reply;
  reply.set("month", month);
  reply.set("cloud_enabled", state.cloud_store != nullptr);
  reply.set("history_enabled", state.history.pool != nullptr);
  reply.set("users", std::move(users));
  auto res = json_reply(200, json::to_string(json::Value(std::move(reply))));
  co_await req.ex.respond(std::move(res));
}

asio::awaitable<void> get_admin_stats(HubRequest& req) {
  auto res = json_reply(200, stats_reply(*req.state, snapshot_live_sessions(*req.state)));
  co_await req.ex.respond(std::move(res));
}

asio::awaitable<void> get_admin_sessions(HubRequest& req) {
  auto res = json_reply(200, sessions_reply(snapshot_live_sessions(*req.state)));
  co_await req.ex.respond(std::move(res));
}

asio::awaitable<void> get_admin_healthz(HubRequest& req) {
  // The hub serves without its database, so the status stays 200 and the first line "ok"; the
  // second names the database's state as a short connection attempt finds it (one a second at
  // most, whoever asks), so a monitor tells an outage from a healthy hub by the body.
  std::string body = "ok";
  if (const auto probe = req.state->db.probe) {
    auto look = [probe] { return probe->check(); };
    const Result<void> reached = co_await spawn_blocking(std::move(look));
    body += reached ? "\ndatabase: reachable" : "\ndatabase: unreachable";
  }
  auto res = plain_text_reply(200, body);
  // The header tells how the history's last use of the database went.
  const auto& history = req.state->history;
  if (history.pool)
    res.set("x-history-db", history.shared->reachable.load(std::memory_order_relaxed) ? "ok" : "unavailable");
  co_await req.ex.respond(std::move(res));
}

asio::awaitable<void> get_geo(HubRequest& req) {
  std::optional<std::string> ip_text;
  {
    QueryDecoder query(req.query());
    for (const auto& [name, value] : query.pairs())
      if (name == "ip") ip_text = value;  // the last one wins
  }
  const auto& state = *req.state;
  const auto ip = ip_text ? IpAddr::parse(*ip_text) : std::nullopt;
  if (!ip) {
    auto res = plain_text_reply(400, "bad or missing ip");
    co_await req.ex.respond(std::move(res));
    co_return;
  }
  const auto where = geo_lookup(state.geoip.get(), *ip);
  json::Object reply;
  reply.set("ip", ip->to_string());
  reply.set("country", text_or_null(where.country));
  reply.set("city", text_or_null(where.city));
  reply.set("configured", state.geoip != nullptr);
  auto res = json_reply(200, json::to_string(json::Value(std::move(reply))));
  co_await req.ex.respond(std::move(res));
}

}  // namespace quarn::hub::admin_detail
