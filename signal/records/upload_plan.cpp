#include "signal/records/upload_plan.hpp"

namespace quarn::records {

json::Object upload_plan_json(const UploadPlan& plan) {
  json::Object o;
  o.set("uploadId", plan.upload_id);
  o.set("partSize", plan.part_size);
  o.set("partCount", plan.part_count);
  return o;
}

json::Object upload_status_json(const UploadPlan& plan, std::uint64_t size) {
  json::Object o = upload_plan_json(plan);
  json::Array have;
  have.reserve(plan.have.size());
  for (const std::uint32_t n : plan.have) have.emplace_back(n);
  o.set("size", size);
  o.set("have", std::move(have));
  return o;
}

json::JsonResult<UploadPlan> decode_upload_plan(const json::Value& v) {
  static constexpr std::string_view F[] = {"uploadId", "partSize", "partCount", "have"};
  if (!v.is_object())
    return json::json_fail(json::ErrorCode::InvalidType, "invalid type: " + json::describe(v) + ", expected struct UploadPlan");
  auto r = json::RecordReader::open(v, "UploadPlan", F, 3);
  if (!r) return std::unexpected(std::move(r.error()));
  UploadPlan p;
  r->text(0, p.upload_id).uint(1, p.part_size).uint(2, p.part_count);
  r->custom(3, p.have, [](const json::Value& list) -> json::JsonResult<std::vector<std::uint32_t>> {
    const auto* a = list.as_array();
    if (!a) return json::json_fail(json::ErrorCode::InvalidType, "invalid type: " + json::describe(list) + ", expected a sequence");
    std::vector<std::uint32_t> out;
    for (const auto& item : *a) {
      auto n = json::expect_uint(item, UINT32_MAX, 32);
      if (!n) return std::unexpected(std::move(n.error()));
      out.push_back(static_cast<std::uint32_t>(*n));
    }
    return out;
  });
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return p;
}

}  // namespace quarn::records
