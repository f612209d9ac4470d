// The send catalog's hashing pool on files already in the page cache: one large file (one worker,
// the single-threaded BLAKE3 rate) and eight files (one worker each, up to the processor count).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/core.h>

#include "agent/catalog/catalog.hpp"
#include "agent/catalog/hash_pool.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t ONE_FILE = std::size_t{1} << 30;
constexpr std::size_t EIGHT_FILES = 256u << 20;

const fs::path& bench_root() {
  static const fs::path root = [] {
    auto p = fs::temp_directory_path() / fmt::format("quarn-catalog-bench-{}", ::getpid());
    fs::create_directories(p);
    std::atexit([] { fs::remove_all(bench_root()); });
    return p;
  }();
  return root;
}

void write_random(const fs::path& p, std::size_t size) {
  std::vector<std::uint8_t> buf(size);
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ size;
  for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&buf[i], &x, 8);
  }
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(size));
}

// A folder of `count` files of `size` bytes, written once and read once into the page cache.
fs::path folder(const std::string& name, int count, std::size_t size) {
  const fs::path dir = bench_root() / name;
  if (!fs::exists(dir)) {
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i) write_random(dir / fmt::format("f{}", i), size);
    auto c = quarn::new_shared_catalog();
    auto added = quarn::build_send_catalog(*c, dir);
    if (added) (void)quarn::run_hash_pool(c, added->jobs);
  }
  return dir;
}

void hash_folder(benchmark::State& state, const fs::path& dir, std::size_t total,
                 const quarn::HashPoolOptions& options = {}) {
  for (auto _ : state) {
    auto c = quarn::new_shared_catalog();
    auto added = quarn::build_send_catalog(*c, dir);
    if (!added) {
      state.SkipWithError(added.error().message.c_str());
      return;
    }
    auto r = quarn::run_hash_pool(c, std::move(added->jobs), options);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_HashPool_OneLargeFile(benchmark::State& state) {
  hash_folder(state, folder("one", 1, ONE_FILE), ONE_FILE);
}
// Read sizes around the default, 64 MiB included.
void BM_HashPool_OneLargeFile_ReadSize(benchmark::State& state) {
  quarn::HashPoolOptions o;
  o.read_size = static_cast<std::size_t>(state.range(0)) << 10;
  hash_folder(state, folder("one", 1, ONE_FILE), ONE_FILE, o);
}
void BM_HashPool_EightFiles(benchmark::State& state) {
  hash_folder(state, folder("eight", 8, EIGHT_FILES), 8 * EIGHT_FILES);
}

}  // namespace

BENCHMARK(BM_HashPool_OneLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashPool_OneLargeFile_ReadSize)->Arg(256)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashPool_EightFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
