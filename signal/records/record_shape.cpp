/*
 * Opens a record in two stages, adding to the reader's own checks those for required fields
 * scattered through the declared order.
 */
#include "signal/records/record_shape.hpp"

#include <fmt/core.h>

namespace quarn::records {

json::JsonResult<json::RecordReader> open_record(const json::Value& v, const RecordShape& shape) {
  if (const json::Array* values = v.as_array(); values && values->size() < shape.min_values)
    return json::json_fail(json::ErrorCode::InvalidLength,
                           fmt::format("invalid length {}, expected struct {} with {} elements", values->size(),
                                       shape.name, shape.fields.size()));
  // The count is 0 because it can only describe leading fields; the loop below checks the required
  // ones by index.
  auto r = json::RecordReader::open(v, shape.name, shape.fields, 0);
  if (!r) return r;
  // Arrays are left out because the length test above already covers them.
  if (v.is_object()) {
    for (std::size_t i : shape.required)
      if (!r->slot(i))
        return json::json_fail(json::ErrorCode::MissingField, fmt::format("missing field `{}`", shape.fields[i]));
  }
  return r;
}

}  // namespace quarn::records
