#pragma once
// A JSON array read element by element into records, for the many replies that carry a list.

#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace quarn::json {

// Every element of the array through `read`, in order; a value that is no array, or one element
// that does not read, fails the list.
template <class Read>
auto read_list(const Value& v, Read&& read)
    -> JsonResult<std::vector<typename std::invoke_result_t<Read, const Value&>::value_type>> {
  const Array* items = v.as_array();
  if (!items) return json_fail(ErrorCode::InvalidType, "invalid type: " + describe(v) + ", expected a sequence");
  std::vector<typename std::invoke_result_t<Read, const Value&>::value_type> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    auto one = read(item);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace quarn::json
