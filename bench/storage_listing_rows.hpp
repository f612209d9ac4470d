#pragma once
// A storage listing for the browser benches: `count` entries of one folder, every tenth a folder,
// names out of order (so a sort has work), in the order a listing might bring them.

#include <cstdint>
#include <string>
#include <vector>

#include "s3/storage_browse.hpp"

namespace quarn::bench {

inline std::vector<s3::StorageEntry> interleaved_listing(int count) {
  std::vector<s3::StorageEntry> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    s3::StorageEntry e;
    const bool folder = i % 10 == 0;
    e.name = (i % 2 ? "Report-" : "photo-") + std::to_string((i * 7919) % count) + (folder ? "" : ".jpg");
    e.key = "albums/2026/" + e.name;
    e.folder = folder;
    e.size = folder ? 0 : 1000 + static_cast<std::uint64_t>(i);
    if (!folder) e.modified = 1'700'000'000 + i;
    rows.push_back(std::move(e));
  }
  return rows;
}

}  // namespace quarn::bench
