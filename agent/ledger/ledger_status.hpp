#pragma once
// What the diagnostics ledger holds on this device, for `diagnostics status`: the segment files
// with their rows counted, and the rows still waiting in memory. Rows themselves are never shown.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"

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

// Segments, the salt file and leftover temporary files: what a clear deletes.
bool is_ledger_file(std::string_view name);

// Erases the ledger: the queued rows, the cached salt (the next row gets a new one) and the row
// counts, then every ledger file of the account's diagnostics folder. Gives the number of segments
// deleted; a file that will not go fails the clear with "remove <path>: <reason>" once all the
// others were tried (a file already gone is no failure). Blocks on the file system.
Result<std::uint64_t> clear_ledger();

}  // namespace quarn
