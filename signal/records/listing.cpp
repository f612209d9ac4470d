#include "signal/records/listing.hpp"

#include "core/json_list.hpp"
#include "signal/records/record_shape.hpp"

namespace quarn::records {

namespace {

json::JsonResult<std::optional<std::int64_t>> read_modified(const json::Value& v) {
  if (v.is_null()) return std::optional<std::int64_t>();
  auto n = json::expect_int64(v);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::int64_t>(*n);
}

}  // namespace

json::Object entry_json(const Entry& e) {
  json::Object o;
  o.set("isDir", e.is_dir);
  if (e.modified) o.set("modified", *e.modified);
  o.set("name", e.name);
  o.set("size", e.size);
  return o;
}

json::JsonResult<Entry> decode_entry(const json::Value& v) {
  static constexpr std::string_view fields[] = {"name", "size", "isDir", "modified"};
  static constexpr std::size_t required[] = {0, 2};
  auto r = open_record(v, {"Entry", fields, required, 3});
  if (!r) return std::unexpected(std::move(r.error()));
  Entry e;
  r->text(0, e.name).uint(1, e.size).boolean(2, e.is_dir).custom(3, e.modified, read_modified);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return e;
}

json::Object listing_json(std::span<const Entry> entries, std::string_view path) {
  json::Array items;
  items.reserve(entries.size());
  for (const Entry& e : entries) items.emplace_back(entry_json(e));
  json::Object o;
  o.set("entries", std::move(items));
  o.set("path", path);
  return o;
}

json::JsonResult<std::vector<Entry>> decode_listing(const json::Value& v) {
  return json::read_list_record(v, "L", "entries", decode_entry);
}

}  // namespace quarn::records
