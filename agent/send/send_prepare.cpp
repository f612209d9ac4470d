/*
 * Turns one chunk of a file into what goes on the wire: it borrows a buffer, reads the chunk into
 * it, obtains the hash and, when a codec is set, may compress the bytes. prepare_chunk drives
 * these steps and times them. The compression gate is consulted before the codec runs and taught
 * by the result afterwards, so what one chunk yields steers later ones. The gate's state is atomic
 * and the buffer pool has its own mutex, since several workers share both.
 */
#include "agent/send/send_prepare.hpp"

#include <chrono>
#include <cstring>
#include <string_view>

#include <lz4.h>
#include <zstd.h>

#include "core/integrity.hpp"

namespace quarn {
namespace {

using Clock = std::chrono::steady_clock;

// A reversed pair gives 0, because a negative count cast to unsigned would become a huge duration
// in the counters.
std::uint64_t nanos_between(Clock::time_point a, Clock::time_point b) {
  return b > a ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) : 0;
}

bool starts_with(std::span<const std::uint8_t> d, std::string_view prefix) {
  return d.size() >= prefix.size() && std::memcmp(d.data(), prefix.data(), prefix.size()) == 0;
}

// One row of the magic table: a minimum length and a test on the bytes.
struct Magic {
  // Checked before the test runs, so a test may read at fixed offsets below it without a bounds
  // check of its own.
  std::size_t min_len;
  bool (*test)(std::span<const std::uint8_t>);
};

// The version byte must be 2 to 4, and the four size bytes at offsets 6 to 9 must have their top
// bit clear, as ID3v2 sizes store 7 bits per byte. Text that merely starts with "ID3" is thus
// mostly rejected.
bool is_id3v2(std::span<const std::uint8_t> d) {
  if (!starts_with(d, "ID3") || d[3] < 2 || d[3] > 4) return false;
  for (std::size_t i = 6; i < 10; ++i)
    if (d[i] >= 0x80) return false;
  return true;
}

// Three letters and a digit are weak evidence, so the six-byte block marker at offset 4 must
// follow as well, which makes the minimum length 10.
bool is_bzip2(std::span<const std::uint8_t> d) {
  return starts_with(d, "BZh") && d[3] >= '1' && d[3] <= '9' &&
         std::memcmp(d.data() + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0;
}

// The xz entry passes an explicit length because its signature ends in a zero byte, which a plain
// literal conversion would drop. Its literal is split so that the 7 is not read as part of the hex
// escape.
constexpr Magic MAGICS[] = {
    {4, [](auto d) { return starts_with(d, "PK\x03\x04"); }},
    {4, [](auto d) { return starts_with(d, "\x1f\x8b\x08"); }},
    {6, [](auto d) { return starts_with(d, std::string_view("7z\xbc\xaf\x27\x1c", 6)); }},
    {6, [](auto d) { return starts_with(d, std::string_view("Rar!\x1a\x07", 6)); }},
    {6, [](auto d) { return starts_with(d, std::string_view("\xfd" "7zXZ\x00", 6)); }},
    {4, [](auto d) { return starts_with(d, "\x28\xb5\x2f\xfd"); }},
    {8, [](auto d) { return starts_with(d, "\x89PNG\r\n\x1a\n"); }},
    {4, [](auto d) { return starts_with(d, "\xff\xd8\xff"); }},
    {6, [](auto d) { return starts_with(d, "GIF87a") || starts_with(d, "GIF89a"); }},
    {4, [](auto d) { return starts_with(d, "fLaC"); }},
    {4, [](auto d) { return starts_with(d, "OggS"); }},
    {4, [](auto d) { return starts_with(d, "\x1a\x45\xdf\xa3"); }},
    {10, is_id3v2},
    {10, is_bzip2},
    {8, [](auto d) { return std::memcmp(d.data() + 4, "ftyp", 4) == 0; }},
    {12, [](auto d) {
       // RIFF is a container shared with WAV, whose audio is usually uncompressed, so the form
       // type at offset 8 decides.
       return starts_with(d, "RIFF") &&
              (std::memcmp(d.data() + 8, "AVI ", 4) == 0 || std::memcmp(d.data() + 8, "WEBP", 4) == 0);
     }},
};

}  // namespace

std::uint8_t zstd_level_of(CompressLevel level) {
  switch (level) {
    case CompressLevel::Fast: return 1;
    case CompressLevel::Default: return 3;
    case CompressLevel::Max: return 19;
  }
  return 3;
}

bool has_compressed_magic(std::span<const std::uint8_t> head) {
  // The gzip and JPEG rows ask for 4 bytes though their signatures have 3, so a head of exactly 3
  // bytes is matched here.
  if (head.size() == 3) return starts_with(head, "\x1f\x8b\x08") || starts_with(head, "\xff\xd8\xff");
  for (const Magic& m : MAGICS)
    if (head.size() >= m.min_len && m.test(head)) return true;
  return false;
}

bool gate_admits(CompressGate& gate, std::uint64_t index, std::span<const std::uint8_t> data) {
  if (gate.gate_off.load()) return true;
  // Only chunk 0 holds the file's first bytes. The exchange lets one caller sniff them, and a gate
  // already proven by a smaller output is not overruled by a signature.
  if (index == 0 && !gate.proven.load()) {
    bool expected = false;
    if (gate.sniffed.compare_exchange_strong(expected, true) && has_compressed_magic(data)) gate.skip.store(true);
  }
  const std::uint64_t n = gate.chunks_seen.fetch_add(1);
  // Chunks are counted in order of arrival, not by index. Arrivals 0, 64, 128 and so on are tried
  // even when the gate is closed, so a file that turns compressible later can reopen it.
  if (n % 64 == 0) return true;
  return !gate.skip.load() && gate.misses.load() <= 7;
}

std::optional<std::vector<std::uint8_t>> keep_if_smaller(CompressGate& gate,
                                                         std::optional<std::vector<std::uint8_t>> output,
                                                         std::size_t input_len) {
  // One success clears both reasons to skip, so seven misses followed by a smaller output start
  // again from zero. Equal length counts as a miss, and so does a codec failure.
  if (output && output->size() < input_len) {
    gate.proven.store(true);
    gate.skip.store(false);
    gate.misses.store(0);
    return output;
  }
  std::uint32_t m = gate.misses.load();
  // Saturates instead of wrapping, since a wrap to 0 would reopen the gate. A failed exchange
  // reloads m, so the limit is tested again on the fresh value.
  while (m != UINT32_MAX && !gate.misses.compare_exchange_weak(m, m + 1)) {
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> compress_with(Codec codec, int level, std::span<const std::uint8_t> data) {
  if (codec == Codec::Zstd) {
    // With this bound a single call cannot run out of output space.
    std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
    const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    if (ZSTD_isError(n)) return std::nullopt;
    out.resize(n);
    return out;
  }
  if (codec == Codec::Lz4) {
    if (data.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return std::nullopt;
    std::vector<std::uint8_t> out(data.size() * 110 / 100 + 20);
    // The library switches to 16-bit positions by itself for inputs under 64 KiB.
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out.data()),
                                       static_cast<int>(data.size()), static_cast<int>(out.size()));
    // LZ4 reports failure as 0 rather than as an error code.
    if (n <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

PageAlignedBytes ChunkBufferPool::take() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return {};
  PageAlignedBytes buf = std::move(idle_.back());
  idle_.pop_back();
  return buf;
}

void ChunkBufferPool::give(PageAlignedBytes buf) {
  // A buffer without storage would take up an idle slot and save the next reader no allocation.
  if (buf.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(buf));
}

std::size_t ChunkBufferPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

Result<PreparedChunk> prepare_chunk(const PrepareContext& ctx, std::uint64_t index) {
  const auto t0 = Clock::now();
  PreparedChunk out;
  if (ctx.buffers) out.data = ctx.buffers->take();
  if (auto read = read_chunk_into(*ctx.source, index, out.data); !read) {
    // The buffer returns to the pool on a failed read too, and the exit comes before any counter
    // is touched.
    if (ctx.buffers) ctx.buffers->give(std::move(out.data));
    return std::unexpected(std::move(read.error()));
  }
  const auto t1 = Clock::now();
  // An index beyond the supplied layer falls through to computing the value from the data.
  if (ctx.cv_chunk_size && ctx.layer && index < ctx.layer->size()) {
    out.hash = (*ctx.layer)[static_cast<std::size_t>(index)];
  } else if (ctx.cv_chunk_size) {
    auto cv = chunk_cv(out.data, index, *ctx.cv_chunk_size);
    if (!cv) return std::unexpected(std::move(cv.error()));
    out.hash = *cv;
  } else {
    out.hash = blake3_hash(out.data);
  }
  const auto t2 = Clock::now();
  bool tried = false;
  // gate_admits comes last because calling it advances the gate's count, which must not happen for
  // a file without a codec.
  if (ctx.codec != Codec::None && ctx.gate && gate_admits(*ctx.gate, index, out.data)) {
    tried = true;
    const int level = ctx.level ? ctx.level->load() : 3;
    out.compressed = keep_if_smaller(*ctx.gate, compress_with(ctx.codec, level, out.data), out.data.size());
  }
  const auto t3 = Clock::now();
  if (ctx.progress) {
    ProgressMeter& m = *ctx.progress;
    const std::uint64_t h = nanos_between(t1, t2);
    const std::uint64_t z = nanos_between(t2, t3);
    m.read_ns.fetch_add(nanos_between(t0, t1));
    m.read_bytes.fetch_add(out.data.size());
    // Hashing and compression are also summed: 2 ms of hashing and 5 ms of compressing add 7 ms
    // here. A chunk the gate refused adds almost nothing to the compression time and no compressed
    // bytes.
    m.cpu_ns.fetch_add(h + z);
    m.hash_ns.fetch_add(h);
    m.compress_ns.fetch_add(z);
    if (tried) m.compress_bytes.fetch_add(out.data.size());
  }
  return out;
}

}  // namespace quarn
