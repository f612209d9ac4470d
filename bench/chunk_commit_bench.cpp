// The receiver's per-chunk commit step on 4 MiB chunks written to a file on disk: plain BLAKE3
// verification, zstd and LZ4 decoding, and chaining-value mode, beside the bare BLAKE3 rate of the
// same chunk for comparison.
#include <benchmark/benchmark.h>

#include <lz4.h>
#include <unistd.h>
#include <zstd.h>

#include <cstring>
#include <filesystem>

#include "agent/receive/chunk_commit.hpp"
#include "core/integrity.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn;

constexpr std::uint64_t CHUNK = 4u << 20;
constexpr std::uint64_t CHUNKS = 64;  // a 256 MiB file, rewritten in turn

// Half random, half runs: compressible enough for the codecs to matter.
const std::vector<std::uint8_t>& chunk_data() {
  static const std::vector<std::uint8_t> buf = [] {
    std::vector<std::uint8_t> v(CHUNK);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < v.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const std::uint64_t word = (i / 4096) % 2 ? x : (i / 64);
      std::memcpy(&v[i], &word, 8);
    }
    return v;
  }();
  return buf;
}

struct Rig {
  fs::path dir;
  std::shared_ptr<ChunkDestination> dest;
  std::shared_ptr<ResumeJournal> journal;

  Rig() {
    dir = fs::temp_directory_path() / ("quarn-commit-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    FileManifest m;
    m.name = "bench.bin";
    m.chunk_size = CHUNK;
    m.chunk_count = CHUNKS;
    m.size = CHUNK * CHUNKS;
    auto f = open_positional_file(dir / "bench.bin.quarn", OpenMode::CreateReadWrite);
    dest = std::make_shared<ChunkDestination>(ChunkDestination{std::shared_ptr<PositionalFile>(std::move(*f)), m});
    journal = ResumeJournal::open(dir / "bench.bin.quarn-resume", m);
  }
  ~Rig() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void run_commits(benchmark::State& state, std::uint8_t codec, const std::vector<std::uint8_t>& payload,
                 const Hash32& hash, bool cv_mode) {
  Rig rig;
  auto cvs = cv_mode ? std::make_shared<ReceivedCvs>(CHUNKS) : nullptr;
  std::uint64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CommitInput in;
    in.index = i++ % CHUNKS;
    in.payload = payload;
    in.compressed = codec != 0;
    in.codec = codec;
    in.chunk_size = CHUNK;
    in.expected_len = CHUNK;
    in.destination = rig.dest;
    in.journal = rig.journal;
    in.received_cvs = cvs;
    in.hash = cv_mode ? chunk_cv(chunk_data(), in.index, CHUNK).value() : hash;
    state.ResumeTiming();
    auto r = commit_chunk(std::move(in));
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK));
}

void BM_Blake3Only(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(blake3_hash(chunk_data()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK));
}

void BM_CommitRaw(benchmark::State& state) { run_commits(state, 0, chunk_data(), blake3_hash(chunk_data()), false); }

void BM_CommitZstd(benchmark::State& state) {
  const auto& raw = chunk_data();
  std::vector<std::uint8_t> z(ZSTD_compressBound(raw.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 3));
  state.counters["ratio"] = static_cast<double>(z.size()) / static_cast<double>(raw.size());
  run_commits(state, 1, z, blake3_hash(raw), false);
}

void BM_CommitLz4(benchmark::State& state) {
  const auto& raw = chunk_data();
  std::vector<std::uint8_t> z(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
  z.resize(static_cast<std::size_t>(LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                                         reinterpret_cast<char*>(z.data()),
                                                         static_cast<int>(raw.size()), static_cast<int>(z.size()))));
  state.counters["ratio"] = static_cast<double>(z.size()) / static_cast<double>(raw.size());
  run_commits(state, 2, z, blake3_hash(raw), false);
}

void BM_CommitCv(benchmark::State& state) { run_commits(state, 0, chunk_data(), Hash32{}, true); }

}  // namespace

BENCHMARK(BM_Blake3Only)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitZstd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitLz4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitCv)->Unit(benchmark::kMillisecond);
