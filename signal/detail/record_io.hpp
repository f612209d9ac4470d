#pragma once
// Shared steps of the payload record readers and writers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_list.hpp"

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

// The "none on any failure" form of a record reader, for callers that only need to know it failed.
template <class Read>
auto read_optional(const std::optional<json::Value>& payload, Read&& read)
    -> std::optional<typename std::invoke_result_t<Read, const json::Value&>::value_type> {
  if (!payload) return std::nullopt;
  auto r = read(*payload);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A JSON array whose every element reads as a record; one bad element fails the list.
using json::read_list;

// {key: value}, for the single-member records.
inline json::Value one_member(std::string key, json::Value value) {
  json::Object o;
  o.set(std::move(key), std::move(value));
  return o;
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
