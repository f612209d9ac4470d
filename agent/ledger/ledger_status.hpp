#pragma once
// What the diagnostics ledger holds on this device, for `diagnostics status`: the segment files
// with their rows counted, and the rows still waiting in memory. Rows themselves are never shown.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quarn {

struct LedgerStatus {
  std::optional<std::uint64_t> oldest;  // smallest segment name time; none without segments
  std::optional<std::uint64_t> newest;
  std::uint64_t total_bytes = 0;  // saturating
  std::uint32_t segments = 0;
  std::uint32_t rows = 0;
  std::uint32_t pending = 0;  // queued, not yet written
  bool on_disk = false;       // a diagnostics folder is available now
};

// Never fails. Row counts are cached per segment path and size for the life of the process; a
// segment that cannot be read or decoded counts its file and bytes but no rows, and is not cached.
// A folder that cannot be listed counts as holding no segments.
LedgerStatus ledger_status();

// The account's diagnostics folder when it exists; creates nothing.
std::optional<std::filesystem::path> diagnostics_folder_if_present();

// Empties the row-count cache (after the segments were deleted).
void forget_segment_counts();

}  // namespace quarn
