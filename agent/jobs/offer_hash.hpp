#pragma once
// Hashing of the command-line sender's offer before its catalog goes out: the chunk-size rule, the
// worker that builds one file's manifest (with its chaining-value layer when the file has at least
// two power-of-two chunks) and opens its chunk reader, and the pool of OS threads around it with the
// progress line shown for offers of 1 GiB or more.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/catalog/content_hash.hpp"
#include "agent/jobs/offer_scan.hpp"
#include "core/chunk_file.hpp"
#include "core/error.hpp"
#include "core/large_buffer.hpp"
#include "core/manifest.hpp"

namespace quarn {

struct ManifestBuildSettings {
  std::optional<std::int64_t> fixed_chunk_size;  // QUARN_MC_CHUNK; 0 stands for 4 MiB
  bool small_first_chunk = false;                // automatic sizing starts at 1 MiB (multiconnect)
  bool fit_cv_layer = false;                     // the layer must fit one control frame
  friend bool operator==(const ManifestBuildSettings&, const ManifestBuildSettings&) = default;
};

// From the two environment texts (none when unset): a valid QUARN_MC_CHUNK fixes the chunk size and
// turns the other two off; otherwise multiconnect and the QUARN_CV_LAYER_GRAIN switch decide.
ManifestBuildSettings manifest_settings(std::optional<std::string_view> mc_chunk,
                                        std::optional<std::string_view> cv_grain, bool multiconnect);
ManifestBuildSettings manifest_settings_from_env(bool multiconnect);

// The file's chunk size from the size planned for it: the fixed size, or the smallest of 1 (or 4)
// MiB doubled up to 8 MiB that keeps the file within 2^22 chunks (and the layer within one frame),
// else 16 MiB; always clamped to 64 KiB..64 MiB.
std::uint64_t choose_chunk_size(std::uint64_t planned_size, const ManifestBuildSettings& settings);

// What the metadata said of a source file when hashing began: a later difference means the bytes
// sent may no longer be the ones hashed.
struct SourceStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  friend bool operator==(const SourceStamp&, const SourceStamp&) = default;
};

// The stamp of the file now at `path`; none when its metadata cannot be read.
std::optional<SourceStamp> source_stamp(const std::filesystem::path& path);

struct PreparedFile {
  FileManifest manifest;
  std::shared_ptr<const ChunkReader> reader;
  std::shared_ptr<const std::vector<Hash32>> cvs;  // one per chunk; null when hashed whole
  std::filesystem::path path;
  SourceStamp stamp;
};

// Whether the file at the prepared path is no longer the one that was hashed (changed in place,
// replaced or gone).
bool source_changed(const PreparedFile& file);

struct ManifestJob {
  std::filesystem::path path;
  std::string rel_path;
  std::uint64_t planned_size = 0;  // only picks the chunk size
  std::size_t index = 0;
};

// A file that could not be hashed or opened: the error for the user of this side, which names the
// local path, and the bare reason, which a skip notice travelling to the peer may carry.
struct ManifestFailure {
  std::string message;  // "manifest <path>: <reason>" or "open <path>: <error>"
  std::string reason;   // "Permission denied"
  bool changed = false;  // the file changed while it was hashed: what was hashed may be no version of it
};

using ManifestOutcome = std::variant<std::monostate, PreparedFile, ManifestFailure>;

// What the workers of one offer share. The queue and every slot have their own lock.
struct ManifestWork {
  ManifestBuildSettings settings;
  std::mutex queue_mutex;
  std::deque<ManifestJob> queue;
  std::vector<std::unique_ptr<std::mutex>> slot_mutexes;
  std::vector<ManifestOutcome> slots;  // empty (monostate) until the job's worker stores its outcome
  std::atomic<std::uint64_t> hashed_bytes{0};
  std::atomic<std::size_t> files_done{0};
  HashHelpers helpers;
};

// One worker thread's loop: takes jobs until the queue is empty. Every job ends with exactly one
// outcome in its slot and one increment of files_done. On leaving, the worker adds itself to the
// spare helpers.
void hash_file_worker(ManifestWork& work);

// One file: the root (and the chaining values on the layered path) over exactly the size the
// metadata gave when the worker started on it. `buffer` is the worker's, grown as needed. With
// `helpers`, the layered path hashes chunks on up to 8 threads, borrowed while chunks remain; the
// outcome (values, root, bytes counted, the first failing chunk's error) is the same as on one.
Result<PreparedFile> build_file_manifest(const ManifestJob& job, const ManifestBuildSettings& settings,
                                         std::atomic<std::uint64_t>& hashed_bytes, PageAlignedBytes& buffer,
                                         HashHelpers* helpers = nullptr);
// The same, the failure with its bare reason.
std::expected<PreparedFile, ManifestFailure> prepare_file(const ManifestJob& job, const ManifestBuildSettings& settings,
                                                          std::atomic<std::uint64_t>& hashed_bytes,
                                                          PageAlignedBytes& buffer,
                                                          HashHelpers* helpers = nullptr);

struct HashOfferOptions {
  unsigned cpu_count = 0;  // 0: ask the system (4 when it cannot tell)
  std::uint64_t progress_from = std::uint64_t{1} << 30;
  std::chrono::milliseconds progress_period{1000};
  std::function<void(std::string_view)> write_progress;  // the hashing line's texts; empty: dropped
  std::function<void()> on_worker_start;                 // runs on each worker thread, for tests
};

// "\r[send] hashing the offer…  42%  (1.2 GB/s)   " and the final "\r[send] hashed … in …s (… GB/s)".
std::string hash_progress_line(std::uint64_t hashed, std::uint64_t total, double seconds);
std::string hash_final_line(std::uint64_t total, std::uint64_t hashed, double seconds);

// The files of an offer that could be hashed, in entry order, and a notice for each one that could
// not ("Photos/a.bin (cannot be read: Permission denied)", "Photos/b.log (changed while it was being
// read)"), which is left out of the offer.
struct HashedOffer {
  std::vector<PreparedFile> files;
  std::vector<std::string> skipped;
};

// "<relative path, or the name of a file offered by itself> (cannot be read: <reason>)".
std::string unreadable_notice(const OfferEntry& entry, std::string_view reason);
// "<the same> (changed while it was being read)".
std::string changed_notice(const OfferEntry& entry);

// Blocking: hashes every entry on min(CPUs, files) workers, the other processors helping with large
// files. A file that cannot be read, or that changed while it was hashed, is skipped with its notice
// and the rest is offered; when every entry fails, the first failure in entry order is the error.
Result<HashedOffer> hash_offer(std::span<const OfferEntry> entries, bool multiconnect,
                               const HashOfferOptions& options = {});

}  // namespace quarn
