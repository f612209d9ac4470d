#pragma once
// The cloud figures of the admin reports: one account's or every account's stored totals, this
// month's traffic and live share links, and the JSON object they are shown as with the plan's caps.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "signal-server/cloud/cloud_config.hpp"

namespace quarn::hub {

struct UserCloudUsage {
  std::string user_sub;
  std::string plan;  // as the cloud tables record it
  std::uint64_t bytes = 0;
  std::uint64_t objects = 0;
  std::uint64_t ingress = 0;  // of the month asked for, 0 without a row
  std::uint64_t egress = 0;
  std::uint64_t shares = 0;  // not revoked; expired ones count
  friend bool operator==(const UserCloudUsage&, const UserCloudUsage&) = default;
};

// The account's row, none without one; a failure is the connection's or the statement's error.
boost::asio::awaitable<Result<std::optional<UserCloudUsage>>> user_cloud_usage(const CloudConfig& config,
                                                                               std::string sub, std::string month);

// Every account with a usage row, in no particular order.
boost::asio::awaitable<Result<std::vector<UserCloudUsage>>> all_cloud_usage(const CloudConfig& config,
                                                                            std::string month);

// {bytes, egress, egress_cap, ingress, ingress_cap, objects, shares, storage_cap}: zeros without a row,
// the caps of `limits` always.
json::Value cloud_usage_json(const std::optional<UserCloudUsage>& usage, const CloudLimits& limits);

}  // namespace quarn::hub
