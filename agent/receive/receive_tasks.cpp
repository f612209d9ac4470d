/*
 * Checks, stores and hashes chunks of a received file. Seeding and rebuilt-chunk storage both
 * write a chunk's bytes into the partial file before marking it in the journal, so a failed write
 * leaves it unmarked. Chaining values gathered while storing go into a shared table, and the root
 * step works on such a table, reading back only the chunks named as missing.
 */
#include "agent/receive/receive_tasks.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/integrity.hpp"

namespace quarn {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::uint64_t elapsed_ns(SteadyClock::time_point from, SteadyClock::time_point to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// With a size of 2500 and chunks of 1024, index 2 starts at 2048 and gives 452, while index 3
// starts past the end and gives 0; that early return also keeps the unsigned subtraction from
// wrapping.
std::uint64_t chunk_length(const FileManifest& m, std::uint64_t index) {
  const std::uint64_t offset = index * m.chunk_size;
  if (offset >= m.size) return 0;
  return std::min(m.chunk_size, m.size - offset);
}

}  // namespace

std::vector<std::uint64_t> seed_from_local_copy(const std::filesystem::path& local_path, const FileManifest& manifest,
                                                std::span<const Hash32> cv_layer, ResumeJournal& journal,
                                                const PositionalFile& partial) {
  std::vector<std::uint64_t> seeded;
  std::error_code ec;
  // Unlike `status`, this does not follow a link, so a link fails the regular-file test below.
  const auto status = std::filesystem::symlink_status(local_path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return seeded;
  const std::uint64_t local_len = std::filesystem::file_size(local_path, ec);
  if (ec) return seeded;
  auto reader = open_chunk_reader(local_path, manifest);
  if (!reader) return seeded;

  for (std::uint64_t i = 0; i < manifest.chunk_count && i < cv_layer.size(); ++i) {
    if (journal.is_chunk_done(i)) continue;
    const std::uint64_t offset = i * manifest.chunk_size;
    const std::uint64_t length = chunk_length(manifest, i);
    // A shorter local file can still supply its leading chunks: with 1500 bytes and full chunks of
    // 1024, chunk 0 fits, but chunk 1 would end at 2048 and is skipped.
    if (offset + length > local_len) continue;
    auto bytes = read_chunk(*reader, i);
    if (!bytes || bytes->size() != length) continue;
    auto cv = chunk_cv(*bytes, i, manifest.chunk_size);
    // Compared before the write, so local bytes that differ from the manifest's file never reach
    // the partial.
    if (!cv || !hash_eq(*cv, cv_layer[i])) continue;
    if (!write_all_at(partial, *bytes, offset)) continue;
    if (!journal.mark_chunk_done(i)) continue;
    seeded.push_back(i);
  }
  if (!seeded.empty()) (void)journal.flush_resume_sidecar();
  return seeded;
}

std::expected<FecWriteTimes, FecFailure> store_fec_chunk(std::uint64_t index, std::span<const std::uint8_t> bytes,
                                                         std::uint64_t chunk_size, const PositionalFile& partial,
                                                         ReceivedCvs* cvs, ResumeJournal& journal) {
  const auto t0 = SteadyClock::now();
  // An empty chunk needs no write but is still hashed and marked.
  if (!bytes.empty()) {
    if (auto w = write_all_at(partial, bytes, index * chunk_size); !w)
      return std::unexpected(FecFailure{"io_error", fmt::format("write chunk {}: {}", index, w.error().message)});
  }
  const auto t1 = SteadyClock::now();
  if (cvs) {
    std::lock_guard lock(cvs->mu);
    // A chunk size that is no tree node leaves the entry empty; the root step then reads it back.
    if (auto cv = chunk_cv(bytes, index, chunk_size); cv && index < cvs->cvs.size())
      cvs->cvs[static_cast<std::size_t>(index)] = *cv;
  }
  const auto t2 = SteadyClock::now();
  if (auto m = journal.mark_chunk_done(index); !m)
    return std::unexpected(FecFailure{"io_error", fmt::format("journal mark {}: {}", index, m.error().message)});
  const auto t3 = SteadyClock::now();
  // Hashing time comes first, then write plus journal time: stamps of 0, 5, 7 and 8 give 2 and 6.
  return FecWriteTimes{elapsed_ns(t1, t2), elapsed_ns(t0, t1) + elapsed_ns(t2, t3)};
}

Result<Hash32> rehash_received_file(std::vector<std::optional<Hash32>> table, std::span<const std::uint64_t> missing,
                                    const ChunkReader* reader) {
  for (std::uint64_t i : missing) {
    // A null reader is fine as long as `missing` is empty.
    if (!reader || i >= table.size()) return fail(ErrorKind::Io, fmt::format("cv read {}: no reader", i));
    auto bytes = read_chunk(*reader, i);
    if (!bytes) return fail(ErrorKind::Io, fmt::format("cv read {}: {}", i, bytes.error().message));
    auto cv = chunk_cv(*bytes, i, reader->manifest().chunk_size);
    if (!cv) return fail(ErrorKind::Io, fmt::format("cv read {}: {}", i, cv.error().message));
    table[static_cast<std::size_t>(i)] = *cv;
  }
  std::vector<Hash32> values;
  values.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Catches an empty entry that `missing` did not list.
    if (!table[i]) return fail(ErrorKind::Io, fmt::format("cv read {}: chaining value missing", i));
    values.push_back(*table[i]);
  }
  if (values.size() < 2) return fail(ErrorKind::Io, "root hash needs at least two chunks");
  return root_from_cvs(values);
}

}  // namespace quarn
