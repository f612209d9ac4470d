#pragma once
// The blocking step that turns one received chunk frame into bytes on disk: decompress when the
// frame says so, check the length, verify the BLAKE3 value or chaining value, write at the chunk's
// offset, record the chaining value and mark the chunk in the resume journal.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/sink/resume.hpp"
#include "core/chunk_file.hpp"
#include "core/manifest.hpp"
#include "signal/message.hpp"

namespace quarn {

// Where a file's chunks go: the partial file opened for positional writes, and its manifest.
struct ChunkDestination {
  std::shared_ptr<PositionalFile> file;
  FileManifest manifest;
  // The kernel takes a file's lock for every write anyway; commits that queue here sleep instead of
  // spinning on it in the kernel, one per stream.
  std::shared_ptr<std::mutex> write_mutex = std::make_shared<std::mutex>();
};

// One optional chaining value per chunk, filled as chunks commit (chaining-value mode).
struct ReceivedCvs {
  std::mutex mu;
  std::vector<std::optional<Hash32>> cvs;
  explicit ReceivedCvs(std::uint64_t chunk_count) : cvs(static_cast<std::size_t>(chunk_count)) {}
};

struct ChunkTimings {
  std::uint64_t verify_ns = 0;  // start of the step to the start of the write
  std::uint64_t write_ns = 0;   // start of the write to the end of the journal mark
};

struct CommitInput {
  std::uint64_t index = 0;
  std::optional<bool> compressed;  // absent for frames without a flag byte
  Hash32 hash{};
  std::vector<std::uint8_t> payload;
  std::uint8_t codec = 0;  // 0 none, 1 zstd, 2 lz4
  std::uint64_t chunk_size = 0;
  std::size_t expected_len = 0;
  std::shared_ptr<const ChunkDestination> destination;
  std::shared_ptr<ResumeJournal> journal;
  std::shared_ptr<ReceivedCvs> received_cvs;                // chaining-value mode when present
  std::shared_ptr<const std::vector<Hash32>> expected_cvs;  // the sender's cv layer, when held
};

// Blocks on decompression, hashing and disk I/O: run it on the blocking pool. The caller makes sure
// no other step for the same index runs at once.
std::expected<ChunkTimings, ProtoError> commit_chunk(CommitInput in);
// The same, leaving in.payload (the frame's buffer, or the decompressed chunk) to the caller, so a
// stream can read its next frame into memory it already has.
std::expected<ChunkTimings, ProtoError> commit_chunk_keeping(CommitInput& in);

// Decodes one compressed chunk into exactly `expected_len` bytes; the error is the codec's text or
// "decompress: got {} bytes, expected {}".
Result<std::vector<std::uint8_t>> decompress_chunk(std::uint8_t codec, std::span<const std::uint8_t> payload,
                                                   std::size_t expected_len);

}  // namespace quarn
