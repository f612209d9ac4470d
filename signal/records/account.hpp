#pragma once
// The account's figures as the hub's storage status answers them: the plan's allowances, what is
// stored, this month's traffic, and the status reply that carries the three with the plan's name.

#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace quarn::records {

// Byte counts, 0 for no limit; all three required.
struct CloudLimits {
  std::uint64_t storage_bytes = 0;  // `storageBytes`
  std::uint64_t ingress_bytes = 0;  // `ingressBytes`, per month
  std::uint64_t egress_bytes = 0;   // `egressBytes`, per month
  friend bool operator==(const CloudLimits&, const CloudLimits&) = default;
};
json::Object cloud_limits_json(const CloudLimits& limits);
json::JsonResult<CloudLimits> decode_cloud_limits(const json::Value& v);

// Both required.
struct Usage {
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};
json::Object usage_json(const Usage& usage);
json::JsonResult<Usage> decode_usage(const json::Value& v);

// All three required; `month` is the hub's month key, taken as any text.
struct Traffic {
  std::string month;
  std::uint64_t ingress = 0;
  std::uint64_t egress = 0;
  friend bool operator==(const Traffic&, const Traffic&) = default;
};
json::Object traffic_json(const Traffic& traffic);
json::JsonResult<Traffic> decode_traffic(const json::Value& v);

// The reply of GET /status: all four required, in any order; the hub's other members are passed
// over.
struct CloudStatus {
  std::string plan;
  CloudLimits limits;
  Usage usage;
  Traffic traffic;
  friend bool operator==(const CloudStatus&, const CloudStatus&) = default;
};
json::Object cloud_status_json(const CloudStatus& status);
json::JsonResult<CloudStatus> decode_cloud_status(const json::Value& v);

}  // namespace quarn::records
