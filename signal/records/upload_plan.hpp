#pragma once
// A multipart upload's plan as the hub answers its start and its status.

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace quarn::records {

// Read with `uploadId`, `partSize` and `partCount` required, `have` empty when absent, other
// members (the status's `size`) passed over.
struct UploadPlan {
  std::string upload_id;        // `uploadId`
  std::uint64_t part_size = 0;  // `partSize`
  std::uint32_t part_count = 0;  // `partCount`
  std::vector<std::uint32_t> have;  // the parts stored so far, ascending
  friend bool operator==(const UploadPlan&, const UploadPlan&) = default;
};
// The start's reply: {"partCount", "partSize", "uploadId"}, `have` left out.
json::Object upload_plan_json(const UploadPlan& plan);
// The status's reply: the start's members, `have` and the file's `size`.
json::Object upload_status_json(const UploadPlan& plan, std::uint64_t size);
json::JsonResult<UploadPlan> decode_upload_plan(const json::Value& v);

}  // namespace quarn::records
