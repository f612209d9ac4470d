#pragma once
// A JSON array read element by element into records, for the many replies that carry a list.

#include <string_view>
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

// A record whose one member, required, is such a list (`{"entries": [...]}`).
template <class Read>
auto read_list_record(const Value& v, std::string_view record, std::string_view member, Read&& read)
    -> JsonResult<std::vector<typename std::invoke_result_t<Read, const Value&>::value_type>> {
  const std::string_view fields[] = {member};
  auto r = RecordReader::open(v, record, fields, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<typename std::invoke_result_t<Read, const Value&>::value_type> out;
  r->custom(0, out, [&read](const Value& list) { return read_list(list, read); });
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace quarn::json
