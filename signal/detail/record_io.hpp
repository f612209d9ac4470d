#pragma once
// Shared steps of the payload record readers and writers.

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quarn::detail {

// Opens `v` as record `name` with `fields`, the first `required` of them mandatory, lets
// `fill(reader, record)` read the fields and returns the record or the first failure.
template <class T, std::size_t N, class Fill>
json::JsonResult<T> read_record(const json::Value& v, std::string_view name, const std::string_view (&fields)[N],
                                std::size_t required, Fill&& fill) {
  auto r = json::RecordReader::open(v, name, fields, required);
  if (!r) return std::unexpected(std::move(r.error()));
  T rec;
  fill(*r, rec);
  if (auto f = r->finish(); !f) return std::unexpected(f.error());
  return rec;
}

// Writers leave out empty texts, empty lists and zero numbers of optional members.
inline void set_if(json::Object& o, std::string key, const std::string& text) {
  if (!text.empty()) o.set(std::move(key), text);
}

inline json::Array text_array(const std::vector<std::string>& list) { return json::Array(list.begin(), list.end()); }

inline void set_if(json::Object& o, std::string key, const std::vector<std::string>& list) {
  if (!list.empty()) o.set(std::move(key), text_array(list));
}

template <std::integral I>
void set_if(json::Object& o, std::string key, I n) {
  if (n != 0) o.set(std::move(key), n);
}

}  // namespace quarn::detail
