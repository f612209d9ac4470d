#pragma once
// BLAKE3 integrity of transferred files. A file is cut into power-of-two chunks; each chunk's
// chaining value (CV) is the node of the file's BLAKE3 tree that covers it, so every chunk can be
// checked alone and the root is rebuilt from the CVs without hashing the file again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "core/manifest.hpp"

namespace quarn {

// Plain BLAKE3 of a buffer.
Hash32 blake3_hash(std::span<const std::uint8_t> bytes);

// Chaining value of chunk `index` (its bytes placed at offset index * chunk_size). Fails when
// chunk_size is not a power of two of at least 1024 bytes, since such chunks are not nodes of the
// tree: callers then verify the whole file instead.
Result<Hash32> chunk_cv(std::span<const std::uint8_t> chunk, std::uint64_t index, std::uint64_t chunk_size);

// CV of the subtree formed by consecutive chunk CVs (split at the largest power of two below the
// count). An empty list is a caller bug and gives an all-zero value that matches no real hash.
Hash32 merge_chunk_cvs(std::span<const Hash32> cvs);

// Root hash of a file of two or more chunks from its chunk CVs; equals blake3_hash of the file.
// Fewer than two values is a caller bug (a one-chunk file's root is its plain hash) and gives zeros.
Hash32 root_from_cvs(std::span<const Hash32> cvs);

// Constant-time equality: every byte is compared whatever the first difference.
bool hash_eq(const Hash32& a, const Hash32& b);

// BLAKE3 of a whole stored file: mapped and hashed on a few threads when possible, otherwise read
// through a 64 KiB buffer. Missing files, folders and read failures give an Io error.
Result<Hash32> hash_file(const std::filesystem::path& path);

namespace detail {

// Knobs of hash_file that tests and benchmarks turn; the defaults are what hash_file uses.
struct HashFileTuning {
  bool map = true;                  // false forces the 64 KiB read loop
  unsigned threads = 0;             // 0: hardware threads, at most 8
  std::uint64_t segment_size = 0;   // per-thread subtree size (power of two >= 1024); 0: automatic
  std::uint64_t parallel_min = 8u << 20;  // mapped files below this size use one thread
};

Result<Hash32> hash_file_tuned(const std::filesystem::path& path, const HashFileTuning& tuning);

}  // namespace detail
}  // namespace quarn
