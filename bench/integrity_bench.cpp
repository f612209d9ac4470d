// hash_file on a 1 GiB file already in the page cache (one thread and the default pool), and the
// per-chunk chaining values a receiver computes, at the three chunk sizes senders use.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <unistd.h>

#include "core/integrity.hpp"

namespace {

constexpr std::size_t FILE_SIZE = std::size_t{1} << 30;

const std::vector<std::uint8_t>& data() {
  static const std::vector<std::uint8_t> buf = [] {
    std::vector<std::uint8_t> v(FILE_SIZE);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < v.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&v[i], &x, 8);
    }
    return v;
  }();
  return buf;
}

// Written once per run and removed at exit; reading it once pulls it into the page cache.
const std::filesystem::path& cached_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("quarn-integrity-bench-" + std::to_string(::getpid()));
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data().data()), FILE_SIZE);
    std::atexit([] { std::filesystem::remove(cached_file()); });
    (void)quarn::detail::hash_file_tuned(p, {.threads = 1});
    return p;
  }();
  return path;
}

void hash_file_with(benchmark::State& state, quarn::detail::HashFileTuning tuning) {
  const auto& path = cached_file();
  for (auto _ : state) {
    auto h = quarn::detail::hash_file_tuned(path, tuning);
    if (!h) state.SkipWithError(h.error().message.c_str());
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}

void BM_HashFile_OneThread(benchmark::State& state) { hash_file_with(state, {.threads = 1}); }
void BM_HashFile_Parallel(benchmark::State& state) { hash_file_with(state, {}); }

void BM_ChunkCvs(benchmark::State& state) {
  const auto chunk = static_cast<std::uint64_t>(state.range(0)) << 20;
  const auto& buf = data();
  for (auto _ : state) {
    for (std::uint64_t i = 0; i * chunk < buf.size(); ++i) {
      auto cv = quarn::chunk_cv(std::span(buf).subspan(i * chunk, chunk), i, chunk);
      benchmark::DoNotOptimize(cv);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

}  // namespace

BENCHMARK(BM_HashFile_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashFile_Parallel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkCvs)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
