/*
 * Converts the account's storage figures between structs and JSON. The decoders share one course:
 * open the record against a table of names, pull members by index, then ask finish whether it all
 * held before returning the struct. The status record is built from the other three, so a change
 * to one of them also changes the status reply.
 */
#include "signal/records/account.hpp"

#include "signal/records/record_shape.hpp"

namespace quarn::records {

json::Object cloud_limits_json(const CloudLimits& limits) {
  json::Object o;
  o.set("egressBytes", limits.egress_bytes);
  o.set("ingressBytes", limits.ingress_bytes);
  o.set("storageBytes", limits.storage_bytes);
  return o;
}

json::JsonResult<CloudLimits> decode_cloud_limits(const json::Value& v) {
  // The numbers in required and in the uint calls are positions in this table, so reordering the
  // names means changing both. The writer above sets its members in another order and does not
  // depend on it.
  static constexpr std::string_view fields[] = {"storageBytes", "ingressBytes", "egressBytes"};
  static constexpr std::size_t required[] = {0, 1, 2};
  auto r = open_record(v, {"CloudLimits", fields, required, 3});
  if (!r) return std::unexpected(std::move(r.error()));
  CloudLimits out;
  r->uint(0, out.storage_bytes).uint(1, out.ingress_bytes).uint(2, out.egress_bytes);
  // The chained reads return the reader and not a result, so a missing or mistyped member shows up
  // only here, and out must not be used earlier.
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::Object usage_json(const Usage& usage) {
  json::Object o;
  o.set("bytes", usage.bytes);
  o.set("objects", usage.objects);
  return o;
}

json::JsonResult<Usage> decode_usage(const json::Value& v) {
  static constexpr std::string_view fields[] = {"objects", "bytes"};
  static constexpr std::size_t required[] = {0, 1};
  auto r = open_record(v, {"Usage", fields, required, 2});
  if (!r) return std::unexpected(std::move(r.error()));
  Usage out;
  // Both members have the same type, so swapped indexes would compile and silently exchange the
  // object count with the byte count.
  r->uint(0, out.objects).uint(1, out.bytes);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::Object traffic_json(const Traffic& traffic) {
  json::Object o;
  o.set("egress", traffic.egress);
  o.set("ingress", traffic.ingress);
  o.set("month", traffic.month);
  return o;
}

json::JsonResult<Traffic> decode_traffic(const json::Value& v) {
  static constexpr std::string_view fields[] = {"month", "ingress", "egress"};
  static constexpr std::size_t required[] = {0, 1, 2};
  auto r = open_record(v, {"Traffic", fields, required, 3});
  if (!r) return std::unexpected(std::move(r.error()));
  Traffic out;
  r->text(0, out.month).uint(1, out.ingress).uint(2, out.egress);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::Object cloud_status_json(const CloudStatus& status) {
  json::Object o;
  o.set("limits", cloud_limits_json(status.limits));
  o.set("plan", status.plan);
  o.set("traffic", traffic_json(status.traffic));
  o.set("usage", usage_json(status.usage));
  return o;
}

json::JsonResult<CloudStatus> decode_cloud_status(const json::Value& v) {
  static constexpr std::string_view fields[] = {"plan", "limits", "usage", "traffic"};
  static constexpr std::size_t required[] = {0, 1, 2, 3};
  auto r = open_record(v, {"CloudStatus", fields, required, 4});
  if (!r) return std::unexpected(std::move(r.error()));
  CloudStatus out;
  // The nested records go through their own decoders, so their required members count here too: a
  // status whose "usage" lacks "bytes" fails as a whole.
  r->text(0, out.plan)
      .custom(1, out.limits, decode_cloud_limits)
      .custom(2, out.usage, decode_usage)
      .custom(3, out.traffic, decode_traffic);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace quarn::records
