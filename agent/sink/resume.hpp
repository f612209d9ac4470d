#pragma once
// The resume journal of one partly received file: a have-bitmap of its chunks, kept in memory and
// saved now and then as a small JSON sidecar "{D}.quarn-resume" beside the destination D. A keyed
// BLAKE3 tag in the sidecar catches a bitmap that was damaged or written only in part.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/manifest.hpp"

namespace quarn {

inline constexpr std::string_view SIDECAR_SUFFIX = ".quarn-resume";
inline constexpr std::string_view SIDECAR_TMP_SUFFIX = ".quarn-resume.tmp";

// The sidecar record, written with its keys in this order.
struct Sidecar {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  Hash32 root_hash{};
  std::vector<std::uint8_t> have_bitmap;
  std::vector<std::uint8_t> mac_key;
  Hash32 mac{};
};

// Compact JSON: name, size, chunkSize, chunkCount, rootHash (hex), haveBitmap, macKey (padded
// base64), mac (hex).
std::string encode_sidecar(const Sidecar& s);
// An object with all eight keys, none twice (others ignored); lowercase hex and canonical padded
// base64 only.
Result<Sidecar> decode_sidecar(std::string_view text);

// Keyed BLAKE3 (32-byte output) of the bitmap; the key must be 32 bytes.
Hash32 sidecar_mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> bitmap);

// Marks between two saves: about one save per 64 MiB of new data, at least 1, at most 8192.
std::uint64_t journal_write_every(std::uint64_t chunk_size);

// Fails (kind Invalid) with "refusing to follow a symlink in the destination: {path}" when the path
// itself, not followed, is a symbolic link; anything else, or nothing there, passes.
Result<void> refuse_link(const std::filesystem::path& path);

// Deletes a file; one that is not there counts as deleted.
Result<void> remove_file_if_present(const std::filesystem::path& path);

// Run before every sidecar write: the receiver flushes the partial file here, so a saved bitmap
// never claims a chunk whose bytes are not on stable storage.
using SyncHook = std::function<Result<void>()>;

// Thread-safe. The state lock guards the bitmap and counters and is never held during file work;
// the write lock keeps sidecar writes of one journal one after another.
class ResumeJournal {
 public:
  // Reads and checks the sidecar at `sidecar_path`; anything missing, unreadable, damaged or made for
  // other content starts a fresh journal. Only a chunk-count mismatch is reported (a line for the
  // user in `restart_notice`). Nothing is written or deleted.
  static std::shared_ptr<ResumeJournal> open(std::filesystem::path sidecar_path, const FileManifest& manifest);
  // Why an earlier journal of the file was set aside, when that was a stale chunk count.
  const std::optional<std::string>& restart_notice() const { return restart_notice_; }

  bool is_chunk_done(std::uint64_t index) const;
  // Sets the chunk's bit and saves the sidecar every `write_every` new marks, or on the first new
  // mark 5 seconds (app clock) after the last save. Out-of-range indices fail and change nothing.
  Result<void> mark_chunk_done(std::uint64_t index);
  std::uint64_t done_chunks() const;
  bool journal_complete() const;
  // A copy of the bitmap, or nothing while no chunk is held.
  std::optional<std::vector<std::uint8_t>> have_bitmap_snapshot() const;
  // Saves now.
  Result<void> flush_resume_sidecar();
  // Writes the sidecar for `bitmap` through "{sidecar}.tmp", fsync and rename. When the file system
  // is full, the sidecar is overwritten in place instead, which needs no new space once a sidecar
  // of this journal exists.
  Result<void> write_sidecar(const std::vector<std::uint8_t>& bitmap);
  // Saves the current state once when there is no sidecar yet, so that a disk that fills before
  // the first periodic save still has a sidecar to overwrite.
  Result<void> reserve_sidecar();
  void attach_sync_hook(SyncHook hook);
  // The receiver's name for it: install before the journal is shared.
  void set_pre_save(SyncHook hook) { attach_sync_hook(std::move(hook)); }

  const std::filesystem::path& sidecar_path() const { return sidecar_path_; }
  const FileManifest& manifest() const { return manifest_; }
  std::uint64_t write_every() const { return write_every_; }
  // Whether the journal was taken over from a sidecar.
  bool resumed() const { return resumed_; }

 private:
  std::optional<std::string> restart_notice_;
  ResumeJournal() = default;

  mutable std::mutex state_mu_;
  std::chrono::steady_clock::time_point last_write_;
  std::uint64_t done_ = 0;
  std::uint64_t marks_since_write_ = 0;
  std::vector<std::uint8_t> bitmap_;

  std::mutex write_mu_;
  SyncHook sync_hook_;

  FileManifest manifest_;
  std::filesystem::path sidecar_path_;
  std::vector<std::uint8_t> mac_key_;
  std::uint64_t write_every_ = 1;
  bool resumed_ = false;
};

// The sidecar of destination D: "{D}.quarn-resume".
std::filesystem::path sidecar_path_for(const std::filesystem::path& destination);

}  // namespace quarn
