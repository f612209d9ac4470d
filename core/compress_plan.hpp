#pragma once
// Compression codec and level words, and the per-file compression gate's starting state.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace quarn {

enum class Codec : std::uint8_t { None = 0, Zstd = 1, Lz4 = 2 };
enum class CompressLevel : std::uint8_t { Fast = 0, Default = 1, Max = 2 };

Codec parse_codec(std::string_view word);
CompressLevel parse_compress_level(std::string_view word);

// One per file, shared by all data workers of that file; chunk preparation advances it.
struct CompressGate {
  std::atomic<std::uint64_t> chunks_seen{0};
  std::atomic<std::uint32_t> misses{0};   // attempts in a row that did not shrink a chunk (saturating)
  std::atomic<bool> skip{false};          // believed to hold compressed content
  std::atomic<bool> sniffed{false};       // the first chunk has been examined
  std::atomic<bool> proven{false};        // some attempt shrank a chunk
  std::atomic<bool> gate_off{false};      // compress every chunk, count nothing

  CompressGate() = default;
  CompressGate(const CompressGate& o)
      : chunks_seen(o.chunks_seen.load()), misses(o.misses.load()), skip(o.skip.load()),
        sniffed(o.sniffed.load()), proven(o.proven.load()), gate_off(o.gate_off.load()) {}
};

// True when the last component's extension names an already-compressed format.
bool has_compressed_extension(std::string_view path);

// With the gate switched off every chunk is compressed; otherwise a known compressed format starts
// out skipped.
CompressGate plan_compression(std::string_view path, bool enabled);

}  // namespace quarn
