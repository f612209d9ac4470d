/*
 * Sums up the ledger folder and the waiting rows for a status display, and erases both on request.
 * A status call lists the segments, takes each row count from a cache shared under one mutex or
 * decodes the file to get it, then drops cache entries whose file has gone. Clearing empties the
 * in-memory state first and then walks the folder, deleting only names the ledger uses.
 */
#include "agent/ledger/ledger_status.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "agent/ledger/ledger.hpp"
#include "agent/ledger/ledger_writer.hpp"
#include "core/salt.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"

namespace fs = std::filesystem;

namespace quarn {

namespace {

struct CachedCount {
  std::uint64_t size = 0;
  std::uint32_t rows = 0;
};

std::mutex g_cache_mutex;
std::map<fs::path, CachedCount> g_cache;

// Compares against the room left before adding, so the sum cannot wrap. With a 32-bit total of
// 4294967290 and 10 to add, 5 are left and the result is 4294967295.
template <class T>
T saturating_add(T a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<T>::max();
  return static_cast<T>(b > max - a ? max : a + b);
}

// The rows of one segment file, or none when it cannot be read or decoded.
std::optional<std::uint64_t> count_rows(const fs::path& path) {
  auto content = read_sealed_file(path);
  if (!content || !*content) return std::nullopt;
  auto segment = decode_segment(**content);
  if (!segment) return std::nullopt;
  return segment->rows.size();
}

}  // namespace

std::optional<fs::path> diagnostics_folder_if_present() {
  auto dir = diagnostics_path();
  if (!dir) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return std::nullopt;
  return dir;
}

LedgerStatus ledger_status() {
  LedgerStatus st;
  st.pending = static_cast<std::uint32_t>(
      std::min<std::size_t>(pending_rows().size(), std::numeric_limits<std::uint32_t>::max()));
  st.on_disk = diagnostics_dir().has_value();
  const auto dir = diagnostics_folder_if_present();
  if (!dir) return st;

  const auto segments = list_segments(*dir);
  std::lock_guard lock(g_cache_mutex);
  for (const auto& seg : segments) {
    st.segments = saturating_add(st.segments, 1);
    st.total_bytes = saturating_add(st.total_bytes, seg.size);
    if (!st.oldest || *st.oldest > seg.time) st.oldest = seg.time;
    if (!st.newest || *st.newest < seg.time) st.newest = seg.time;
    // The size serves as the freshness check: a segment that has grown since it was counted misses
    // here and is decoded again.
    if (auto hit = g_cache.find(seg.path); hit != g_cache.end() && hit->second.size == seg.size) {
      st.rows = saturating_add(st.rows, hit->second.rows);
      continue;
    }
    const auto rows = count_rows(seg.path);
    // The file and its bytes are already in the totals. Dropping the stale entry makes the next
    // call try the file again.
    if (!rows) {
      g_cache.erase(seg.path);
      continue;
    }
    const auto counted = static_cast<std::uint32_t>(std::min<std::uint64_t>(*rows, std::numeric_limits<std::uint32_t>::max()));
    g_cache[seg.path] = CachedCount{seg.size, counted};
    st.rows = saturating_add(st.rows, counted);
  }
  // Without this sweep, entries for deleted segments would stay for the life of the process. A
  // failed existence check also drops the entry, which costs only a recount.
  for (auto it = g_cache.begin(); it != g_cache.end();) {
    std::error_code ec;
    if (!fs::exists(it->first, ec) || ec)
      it = g_cache.erase(it);
    else
      ++it;
  }
  return st;
}

void forget_segment_counts() {
  std::lock_guard lock(g_cache_mutex);
  g_cache.clear();
}

bool is_ledger_file(std::string_view name) {
  return parse_segment_name(name).has_value() || name == "salt.qrp" || name.ends_with(".qrtmp");
}

Result<std::uint64_t> clear_ledger() {
  // One lock after the other, none held while files are deleted.
  pending_rows().clear();
  forget_salt();
  forget_segment_counts();
  std::uint64_t removed = 0;
  std::optional<std::string> first_failure;
  if (const auto dir = diagnostics_folder_if_present()) {
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!is_ledger_file(name)) continue;
      std::error_code rm;
      // Gives false without an error when the file has already gone, so the total covers only
      // segments this call deleted itself.
      const bool gone = fs::remove(it->path(), rm);
      if (rm && rm != std::errc::no_such_file_or_directory) {
        if (!first_failure) first_failure = "remove " + it->path().string() + ": " + rm.message();
        continue;
      }
      // The salt and temporary files are deleted too but not counted.
      if (gone && parse_segment_name(name)) ++removed;
    }
  }
  if (first_failure) return fail(ErrorKind::Io, *first_failure);
  return removed;
}

}  // namespace quarn
