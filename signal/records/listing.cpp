#include "signal/records/listing.hpp"

#include "core/json_list.hpp"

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
  static constexpr std::string_view fields[] = {"name", "isDir", "size", "modified"};
  auto r = json::RecordReader::open(v, "Entry", fields, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  Entry e;
  r->text(0, e.name).boolean(1, e.is_dir).uint(2, e.size).custom(3, e.modified, read_modified);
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
