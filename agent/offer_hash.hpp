#pragma once
// Hashing of the command-line sender's offer before its catalog goes out: the chunk-size rule, the
// worker that builds one file's manifest (with its chaining-value layer when the file has at least
// two power-of-two chunks) and opens its chunk reader, and the pool of OS threads around it with the
// progress line shown for offers of 1 GiB or more.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/offer_scan.hpp"
#include "core/chunk_file.hpp"
#include "core/error.hpp"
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

struct PreparedFile {
  FileManifest manifest;
  std::shared_ptr<const ChunkReader> reader;
  std::shared_ptr<const std::vector<Hash32>> cvs;  // one per chunk; null when hashed whole
};

struct ManifestJob {
  std::filesystem::path path;
  std::string rel_path;
  std::uint64_t planned_size = 0;  // only picks the chunk size
  std::size_t index = 0;
};

using ManifestOutcome = std::variant<std::monostate, PreparedFile, std::string>;

// Processors of an offer that no worker is using: a worker on a large layered file borrows them
// to hash its chunks in parallel, and a worker that found the queue empty hands itself over.
class HashHelpers {
 public:
  explicit HashHelpers(unsigned spare = 0) : spare_(spare) {}
  // One processor, when any is spare.
  bool claim() {
    unsigned n = spare_.load();
    while (n > 0 && !spare_.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
  }
  void give_back(unsigned n) { spare_.fetch_add(n); }
  unsigned spare() const { return spare_.load(); }

 private:
  std::atomic<unsigned> spare_;
};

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
// outcome in its slot ("manifest <path>: <error>" or "open <path>: <error>" for a failure) and one
// increment of files_done. On leaving, the worker adds itself to the spare helpers.
void hash_file_worker(ManifestWork& work);

// One file: the root (and the chaining values on the layered path) over exactly the size the
// metadata gave when the worker started on it. `buffer` is the worker's, grown as needed. With
// `helpers`, the layered path hashes chunks on up to 8 threads, borrowed while chunks remain; the
// outcome (values, root, bytes counted, the first failing chunk's error) is the same as on one.
Result<PreparedFile> build_file_manifest(const ManifestJob& job, const ManifestBuildSettings& settings,
                                         std::atomic<std::uint64_t>& hashed_bytes, std::vector<std::uint8_t>& buffer,
                                         HashHelpers* helpers = nullptr);

struct HashOfferOptions {
  unsigned cpu_count = 0;  // 0: ask the system (4 when it cannot tell)
  std::uint64_t progress_from = std::uint64_t{1} << 30;
  std::chrono::milliseconds progress_period{1000};
  std::function<void(std::string_view)> write_progress;  // default: standard error
  std::function<void()> on_worker_start;                 // runs on each worker thread, for tests
};

// "\r[send] hashing the offer…  42%  (1.2 GB/s)   " and the final "\r[send] hashed … in …s (… GB/s)".
std::string hash_progress_line(std::uint64_t hashed, std::uint64_t total, double seconds);
std::string hash_final_line(std::uint64_t total, std::uint64_t hashed, double seconds);

// Blocking: hashes every entry (all of them, even after a failure) on min(CPUs, files) workers, the
// other processors helping with large files, and gives the prepared files in entry order, or the
// first failure in entry order.
Result<std::vector<PreparedFile>> hash_offer(std::span<const OfferEntry> entries, bool multiconnect,
                                             const HashOfferOptions& options = {});

}  // namespace quarn
