#pragma once
// The speed test over the hub's HTTP API and the speed-test information route. Include only from
// translation units that use Beast anyway.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/json.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/base/hub_env.hpp"

namespace quarn::hub {

// 429 with cache-control "no-store" and the JSON error body.
StringResponse speedtest_busy_reply(std::string_view message);

// GET /storage/speedtest/ping, GET /storage/speedtest/down, POST /storage/speedtest/up.
boost::asio::awaitable<void> speedtest_ping(HubRequest& req);
// The query of the download (`secs`), read before the guard.
Result<std::optional<std::uint64_t>> read_down_query(std::string_view raw);
boost::asio::awaitable<void> speedtest_down(HubRequest& req, std::optional<std::uint64_t> secs);
boost::asio::awaitable<void> speedtest_up(HubRequest& req);

// The `Info` record for a client address, reading the environment through `env`.
json::Value speedtest_info_record(const HubState& state, const IpAddr& client, const EnvLookup& env);
// GET /storage/speedtest-info.
boost::asio::awaitable<void> speedtest_info(HubRequest& req);

// The family's route rows.
std::span<const Route> speedtest_routes();

}  // namespace quarn::hub
