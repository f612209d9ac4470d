// The sender's chunk preparation per 4 MiB chunk read from a file: hash only, zstd at levels 1 and
// 3, and LZ4, on text-like and random data; with random data the gate soon stops compressing, so
// those runs should come close to the hash-only rate.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/send/send_prepare.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn;

constexpr std::uint64_t CHUNK = 4u << 20;
constexpr std::uint64_t CHUNKS = 16;

std::shared_ptr<const ChunkReader> make_file(bool text) {
  const fs::path path = fs::temp_directory_path() /
                        ("quarn-prepare-bench-" + std::to_string(::getpid()) + (text ? "-text" : "-random"));
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> buf(CHUNK * CHUNKS);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    static constexpr std::string_view words = "lorem ipsum dolor sit amet, consectetur adipiscing elit ";
    for (std::size_t i = 0; i < buf.size(); ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      buf[i] = text ? words[(i + (x % 7 == 0 ? x >> 40 : 0)) % words.size()] : static_cast<char>(x >> 32);
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
  FileManifest m;
  m.name = "bench.bin";
  m.size = CHUNK * CHUNKS;
  m.chunk_size = CHUNK;
  m.chunk_count = CHUNKS;
  auto reader = open_chunk_reader(path, m);
  fs::remove(path);  // the open file stays readable
  return std::make_shared<const ChunkReader>(std::move(*reader));
}

void run(benchmark::State& state, Codec codec, std::uint8_t level, bool text) {
  static auto text_file = make_file(true);
  static auto random_file = make_file(false);
  PrepareContext ctx;
  ctx.source = text ? text_file : random_file;
  ctx.codec = codec;
  ctx.level = std::make_shared<std::atomic<std::uint8_t>>(level);
  ctx.gate = std::make_shared<CompressGate>(plan_compression("bench.bin", true));
  ctx.progress = std::make_shared<ProgressMeter>();
  // Let the gate learn first: on random data it stops compressing after eight misses.
  std::uint64_t i = 0;
  for (; i < 9; ++i) benchmark::DoNotOptimize(prepare_chunk(ctx, i % CHUNKS));
  for (auto _ : state) {
    auto p = prepare_chunk(ctx, i++ % CHUNKS);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK));
}

void BM_raw_text(benchmark::State& s) { run(s, Codec::None, 0, true); }
void BM_raw_random(benchmark::State& s) { run(s, Codec::None, 0, false); }
void BM_zstd1_text(benchmark::State& s) { run(s, Codec::Zstd, 1, true); }
void BM_zstd1_random(benchmark::State& s) { run(s, Codec::Zstd, 1, false); }
void BM_zstd3_text(benchmark::State& s) { run(s, Codec::Zstd, 3, true); }
void BM_zstd3_random(benchmark::State& s) { run(s, Codec::Zstd, 3, false); }
void BM_lz4_text(benchmark::State& s) { run(s, Codec::Lz4, 0, true); }
void BM_lz4_random(benchmark::State& s) { run(s, Codec::Lz4, 0, false); }

BENCHMARK(BM_raw_text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zstd1_text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zstd1_random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zstd3_text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zstd3_random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lz4_text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lz4_random)->Unit(benchmark::kMillisecond);

}  // namespace
