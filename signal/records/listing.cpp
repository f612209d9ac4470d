/*
 * Writes folder entries and listings as JSON and reads a listing back by two routes. One works on
 * a parsed value; the other walks the reply's text and builds one element's value at a time,
 * making its own checks for duplicate and missing keys. Both hand their elements to the same entry
 * decoder, so the rules for an entry live in one place.
 */
#include "signal/records/listing.hpp"

#include <set>
#include <string>

#include <fmt/core.h>

#include "core/json_list.hpp"
#include "signal/records/record_shape.hpp"

namespace quarn::records {

namespace {

// The result has two layers: the outer one tells whether the read succeeded, the inner one whether
// there is a time. Null is a success with no time; what expect_int64 refuses stays an error.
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
  // `required` names `name` and `isDir` by index, and `isDir` at index 2 makes three values the
  // shortest array form. So ["a", 5] is refused for its length, while ["a", 5, false] goes on to
  // be read.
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

json::JsonResult<std::vector<Entry>> decode_listing_text(std::string_view text) {
  json::Reader r(text);
  auto first = r.peek();
  if (!first) return std::unexpected(std::move(first.error()));
  // Only the object form is walked; the rare array form goes through the tree.
  if (*first != json::Token::Object) return json::read_record_text(text, decode_listing);
  if (auto opened = r.begin_object(); !opened) return std::unexpected(std::move(opened.error()));
  std::optional<std::vector<Entry>> entries;
  // Holds ignored keys as well as `entries`, so a second `path` is refused just as a second
  // `entries` is.
  std::set<std::string, std::less<>> seen;
  for (;;) {
    // Taken before the key is read, so a duplicate is reported where that key's reading began, not
    // after it.
    const std::size_t at = r.offset();
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    // An empty key inside a successful result is the end of the object, the loop's normal exit.
    if (!*key) break;
    if (!seen.insert(**key).second)
      return std::unexpected(r.error_at(at, json::ErrorCode::DuplicateField, fmt::format("duplicate field `{}`", **key)));
    if (**key != "entries") {
      if (auto skipped = r.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
      continue;
    }
    auto kind = r.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != json::Token::Array) {
      // Not a list: the tree's reader names what it is.
      auto value = r.read_value();
      if (!value) return std::unexpected(std::move(value.error()));
      // The value is known not to be an array here, so the list reader must fail and its error is
      // taken without a test. This relies on the kind check above.
      auto refused = json::read_list(*value, decode_entry);
      return std::unexpected(std::move(refused.error()));
    }
    if (auto opened = r.begin_array(); !opened) return std::unexpected(std::move(opened.error()));
    std::vector<Entry> list;
    for (;;) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto item = r.read_value();
      if (!item) return std::unexpected(std::move(item.error()));
      auto entry = decode_entry(*item);
      if (!entry) return std::unexpected(std::move(entry.error()));
      list.push_back(std::move(*entry));
    }
    // Set even for an empty array, which keeps an empty folder apart from a reply without
    // `entries`.
    entries = std::move(list);
  }
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  if (!entries) return json::json_fail(json::ErrorCode::MissingField, "missing field `entries`");
  return std::move(*entries);
}

}  // namespace quarn::records
