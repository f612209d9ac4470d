#pragma once
// The staging folder of an upload as the upload code reads it: its name, its parts' names and the
// registry's clock, shared by begin, parts, status and the reclaim of interrupted uploads.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

// The record a begin leaves beside the parts, named so that it never reads as a part index.
inline constexpr std::string_view BOOKING_RECORD_NAME = "booking";

inline std::int64_t registry_now(const UploadRegistry& registry) {
  return registry.now ? registry.now() : static_cast<std::int64_t>(unix_now());
}

inline std::string staging_folder(std::string_view owner, std::string_view upload_id) {
  return storage_root(owner) + "/.uploads/" + std::string(upload_id);
}

inline std::string booking_record_key(std::string_view owner, std::string_view upload_id) {
  return staging_folder(owner, upload_id) + "/" + std::string(BOOKING_RECORD_NAME);
}

// The length part `index` of an upload of `size` bytes in parts of `part_size` has once stored whole.
// A store cut off mid-write (a hub killed while it put the part) may keep a shorter object under the
// part's name: that one is not a staged part, and the part is taken again.
inline std::uint64_t staged_part_length(std::uint64_t size, std::uint64_t part_size, std::uint32_t index) {
  const std::uint64_t offset = part_size * index;
  return size > offset ? std::min(part_size, size - offset) : 0;
}

// A staged part's name: digits with one optional "+", within 32 bits. Anything else under the
// staging folder (the booking record, stray names) is no part.
inline std::optional<std::uint32_t> parse_part_index(std::string_view name) {
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace quarn::hub
