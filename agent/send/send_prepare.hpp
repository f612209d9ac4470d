#pragma once
// Chunk preparation for the data workers: read the chunk, hash it and, when the session has a codec,
// compress it if the file's compression gate thinks it worthwhile. Runs on the blocking pool; the
// gate is shared by every worker of a file and learns from each attempt.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "agent/report/progress.hpp"
#include "core/chunk_file.hpp"
#include "core/compress_plan.hpp"
#include "core/error.hpp"
#include "core/large_buffer.hpp"
#include "core/manifest.hpp"

namespace quarn {

struct PreparedChunk {
  PageAlignedBytes data;           // the chunk as read
  Hash32 hash{};                   // over the raw chunk: plain BLAKE3, or its chaining value with cv on
  std::optional<std::vector<std::uint8_t>> compressed;  // only when strictly smaller than data
  // Bytes that go on the wire.
  std::span<const std::uint8_t> wire() const {
    if (compressed) return *compressed;
    return data;
  }
};

// Chunk buffers a file's workers hand back once a chunk is written, so the next preparation reads
// into memory that is already allocated and mapped instead of a fresh zero-filled one.
class ChunkBufferPool {
 public:
  explicit ChunkBufferPool(std::size_t max_idle) : max_idle_(max_idle) {}
  // A kept buffer (of any size), or an empty one.
  PageAlignedBytes take();
  // Keeps the buffer when fewer than max_idle wait; otherwise it is freed.
  void give(PageAlignedBytes buf);
  std::size_t idle() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PageAlignedBytes> idle_;
  std::size_t max_idle_;
};

// What every preparation of one file shares.
struct PrepareContext {
  std::shared_ptr<const ChunkReader> source;
  std::optional<std::uint64_t> cv_chunk_size;  // set when chunks are hashed as chaining values
  // The chaining values the receiver already holds and checks every chunk against (the layer
  // went out with the Hello): a chunk's value is taken from here instead of hashing it again.
  std::shared_ptr<const std::vector<Hash32>> layer;
  std::shared_ptr<ChunkBufferPool> buffers;  // null: a fresh buffer per chunk
  Codec codec = Codec::None;
  std::shared_ptr<std::atomic<std::uint8_t>> level;  // current zstd level (1, 3 or 19)
  std::shared_ptr<CompressGate> gate;
  std::shared_ptr<ProgressMeter> progress;
};

// zstd level of a level preset: fast 1, default 3, best 19.
std::uint8_t zstd_level_of(CompressLevel level);

// Blocking. The chunk's read error is returned unchanged and leaves every counter alone.
Result<PreparedChunk> prepare_chunk(const PrepareContext& ctx, std::uint64_t index);

// --- Pieces of the gate, exposed for tests.

// Whether the first bytes of a file mark an already-compressed format (zip, gzip, 7z, RAR, xz, zstd,
// PNG, JPEG, GIF, FLAC, Ogg, Matroska, MP3 with ID3v2, bzip2, the MP4 family, AVI, WebP).
bool has_compressed_magic(std::span<const std::uint8_t> head);

// Whether chunk `index` (whose bytes are `data`) should be compressed; advances the gate's count.
bool gate_admits(CompressGate& gate, std::uint64_t index, std::span<const std::uint8_t> data);

// Keeps `output` only when it is strictly shorter than the input, and teaches the gate either way.
std::optional<std::vector<std::uint8_t>> keep_if_smaller(CompressGate& gate,
                                                         std::optional<std::vector<std::uint8_t>> output,
                                                         std::size_t input_len);

// One zstd frame at `level`, or one raw LZ4 block; none when the codec fails or the output does not
// fit the LZ4 buffer.
std::optional<std::vector<std::uint8_t>> compress_with(Codec codec, int level, std::span<const std::uint8_t> data);

}  // namespace quarn
