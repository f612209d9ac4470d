#pragma once
// A folder of the owner's hosted storage as the hub lists it: {"entries": [Entry...], "path"}.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quarn::records {

// Written with `modified` only when there is one (the hub gives it for files, never for folders).
// Read with `name` and `isDir` required, `size` 0 when absent, `modified` none when absent or null;
// the array form's order is the members' (`name`, `size`, `isDir`, `modified`).
struct Entry {
  std::string name;
  std::uint64_t size = 0;
  bool is_dir = false;                   // `isDir`
  std::optional<std::int64_t> modified;  // whole Unix seconds
  friend bool operator==(const Entry&, const Entry&) = default;
};
json::Object entry_json(const Entry& e);
json::JsonResult<Entry> decode_entry(const json::Value& v);

// The listing reply; the reader needs `entries` alone and passes over `path`.
json::Object listing_json(std::span<const Entry> entries, std::string_view path);
json::JsonResult<std::vector<Entry>> decode_listing(const json::Value& v);
// The same from the reply's text, read without a tree of the whole reply: each entry is built
// alone and read by decode_entry, so a large folder costs its entries and one entry's tree.
json::JsonResult<std::vector<Entry>> decode_listing_text(std::string_view text);

}  // namespace quarn::records
