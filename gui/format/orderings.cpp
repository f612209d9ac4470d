/*
 * Supplies the comparisons for sorting entries and speed-test rows. Each one reduces its keys to a
 * negative, zero or positive number through three_way and applies the direction last, so equal
 * items come before each other in neither direction, as std::sort requires.
 */
#include "gui/format/orderings.hpp"

#include <algorithm>
#include <limits>

#include <utf8proc.h>

namespace quarn::gui {
namespace {

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Lower-cases both names anew on every call, so a long sort repeats that work. Names that differ
// only in case compare equal.
int compare_names(std::string_view a, std::string_view b) { return three_way(unicode_lower(a), unicode_lower(b)); }

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A byte that cannot be decoded is copied and skipped alone, so decoding resumes at the next
    // one.
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

bool compare_remote_entries(const ListedEntry& a, const ListedEntry& b, EntrySort key, bool ascending) {
  // Decided before the direction is applied, which is what keeps folders on top when descending.
  if (a.is_dir != b.is_dir) return a.is_dir;
  int c = 0;
  if (key == EntrySort::Size) {
    c = three_way(a.size, b.size);
    if (c == 0) c = compare_names(a.name, b.name);
  } else {
    c = compare_names(a.name, b.name);
    if (c == 0) c = three_way(a.size, b.size);
  }
  // Testing c > 0, and not negating c < 0, keeps equal entries unordered.
  return ascending ? c < 0 : c > 0;
}

bool compare_by_folder_and_name(const ListedEntry& a, const ListedEntry& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return compare_names(a.name, b.name) < 0;
}

std::string speedtest_transport_label(const SpeedtestRow& row) {
  const std::string transport = row.https ? "HTTPS" : "QUIC";
  if (row.connections > 1) {
    // Streams per connection, rounded down and at least 1: 9 streams over 2 connections show as 4.
    const std::uint32_t per = std::max<std::uint32_t>(1, row.streams / row.connections);
    return transport + " \u00B7 " + std::to_string(row.connections) + "\u00D7" + std::to_string(per);
  }
  return transport + " \u00D7" + std::to_string(row.streams);
}

// a and b are indices into rows, which stays unmoved, and both must be below its size.
bool compare_speedtest_rows(std::span<const SpeedtestRow> rows, std::size_t a, std::size_t b, int column,
                            bool descending) {
  const SpeedtestRow& x = rows[a];
  const SpeedtestRow& y = rows[b];
  int c = 0;
  switch (column) {
    // Labels compare as text, so "QUIC ×16" comes before "QUIC ×8".
    case 1: c = three_way(speedtest_transport_label(x), speedtest_transport_label(y)); break;
    case 2: c = three_way(x.upload_rate, y.upload_rate); break;
    case 3: c = three_way(x.download_rate, y.download_rate); break;
    case 4: {
      // Puts rows without a figure last when ascending and first when descending.
      constexpr double MISSING = std::numeric_limits<double>::max();
      c = three_way(x.latency.value_or(MISSING), y.latency.value_or(MISSING));
      break;
    }
    default: c = three_way(x.timestamp, y.timestamp); break;
  }
  return descending ? c > 0 : c < 0;
}

}  // namespace quarn::gui
