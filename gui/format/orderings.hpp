#pragma once
// The "is less" tests the storage browser and the speed-test history sort with. Names compare after
// Unicode lower-casing, byte by byte.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn::gui {

// Each code point lower-cased; bytes that are not UTF-8 stay as they are.
std::string unicode_lower(std::string_view text);

struct ListedEntry {
  std::string_view name;
  std::uint64_t size = 0;
  bool is_dir = false;
};

enum class EntrySort { Name, Size };

// Folders first in either direction; then the key, the other key breaking ties, reversed when
// descending.
bool compare_remote_entries(const ListedEntry& a, const ListedEntry& b, EntrySort key, bool ascending);
// Folders first, then the lower-cased names ascending.
bool compare_by_folder_and_name(const ListedEntry& a, const ListedEntry& b);

struct SpeedtestRow {
  std::uint64_t timestamp = 0;
  bool https = false;  // else QUIC
  std::uint32_t streams = 1;
  std::uint32_t connections = 1;  // above 1 for a bonded run
  double upload_rate = 0;
  double download_rate = 0;
  std::optional<double> latency;
};

// "QUIC ×8", or for a bonded run "QUIC · 2×4".
std::string speedtest_transport_label(const SpeedtestRow& row);

// Row a before row b in `column` (0 time, 1 transport label, 2 and 3 the rates, 4 the optional
// figure, a missing one as the largest finite value), reversed when descending.
bool compare_speedtest_rows(std::span<const SpeedtestRow> rows, std::size_t a, std::size_t b, int column,
                            bool descending);

}  // namespace quarn::gui
