#pragma once
// Opening a record whose required fields are not all at the front of its declared order: in object
// form each required key must be there (the first one missing, in declared order, is named); in
// array form the values stand in declared order and may stop only after the last required one.

#include <cstddef>
#include <span>
#include <string_view>

#include "core/json.hpp"

namespace quarn::records {

struct RecordShape {
  std::string_view name;                    // "ShareInfo": named as "struct ShareInfo"
  std::span<const std::string_view> fields;  // declared order, the array form's order
  std::span<const std::size_t> required;    // indexes into `fields`
  std::size_t min_values;                   // the shortest array form: through the last required field
};

json::JsonResult<json::RecordReader> open_record(const json::Value& v, const RecordShape& shape);

}  // namespace quarn::records
