// The command-line sender's offer hashing on files already in the page cache: one 4 GiB file (one
// worker, chunk chaining values at 4 MiB) next to a plain single-thread BLAKE3 pass over the same
// bytes, and 4,096 files of 4 KiB (every worker busy) with the process's peak resident size.
// QUARN_BENCH_BIG_FILE_MIB shrinks the large file when the disk is short.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/core.h>

#include "agent/jobs/offer_hash.hpp"
#include "blake3.h"

namespace fs = std::filesystem;

namespace {

std::size_t big_file_size() {
  const char* mib = std::getenv("QUARN_BENCH_BIG_FILE_MIB");
  const std::size_t n = mib ? std::strtoull(mib, nullptr, 10) : 0;
  return (n ? n : 4096) << 20;
}

// Never destroyed, so the removal at exit still finds it.
const fs::path& bench_root() {
  static const fs::path* root = [] {
    auto* p = new fs::path(fs::temp_directory_path() / fmt::format("quarn-hash-offer-bench-{}", ::getpid()));
    fs::create_directories(*p);
    std::atexit([] { fs::remove_all(bench_root()); });
    return p;
  }();
  return *root;
}

void fill(std::vector<std::uint8_t>& buf, std::uint64_t seed) {
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ seed;
  for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&buf[i], &x, 8);
  }
}

// Written once, then read once so the runs find it in the page cache.
const fs::path& big_file() {
  static const fs::path path = [] {
    const fs::path p = bench_root() / "big.bin";
    std::ofstream out(p, std::ios::binary);
    std::vector<std::uint8_t> block(64 << 20);
    for (std::size_t done = 0; done < big_file_size(); done += block.size()) {
      fill(block, done);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    std::ifstream in(p, std::ios::binary);
    while (in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()))) {
    }
    return p;
  }();
  return path;
}

const std::vector<quarn::OfferEntry>& small_files() {
  static const std::vector<quarn::OfferEntry> entries = [] {
    std::vector<quarn::OfferEntry> out;
    const fs::path dir = bench_root() / "small";
    fs::create_directories(dir);
    std::vector<std::uint8_t> content(4096);
    for (int i = 0; i < 4096; ++i) {
      fill(content, static_cast<std::uint64_t>(i));
      const fs::path p = dir / fmt::format("f{:04}", i);
      std::ofstream(p, std::ios::binary)
          .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
      out.push_back({p, fmt::format("small/f{:04}", i)});
    }
    return out;
  }();
  return entries;
}

quarn::HashOfferOptions quiet() {
  quarn::HashOfferOptions o;
  o.write_progress = [](std::string_view) {};
  return o;
}

void hash_entries(benchmark::State& state, const std::vector<quarn::OfferEntry>& entries, std::size_t total) {
  for (auto _ : state) {
    auto r = quarn::hash_offer(entries, false, quiet());
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(r->files.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_HashOffer_OneLargeFile(benchmark::State& state) {
  const std::vector<quarn::OfferEntry> one = {{big_file(), ""}};
  hash_entries(state, one, big_file_size());
}

// The reference: one thread, one BLAKE3 hasher, 1 MiB reads of the same file.
void BM_PlainBlake3_OneLargeFile(benchmark::State& state) {
  std::vector<std::uint8_t> buf(1 << 20);
  for (auto _ : state) {
    const int fd = ::open(big_file().c_str(), O_RDONLY | O_CLOEXEC);
    blake3_hasher h;
    blake3_hasher_init(&h);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      blake3_hasher_update(&h, buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::uint8_t out[32];
    blake3_hasher_finalize(&h, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_file_size()));
}

// BLAKE3 alone over bytes already in memory, for the machine's per-thread hashing rate.
void BM_Blake3_InMemory(benchmark::State& state) {
  std::vector<std::uint8_t> buf(64 << 20);
  fill(buf, 1);
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, buf.data(), buf.size());
    std::uint8_t out[32];
    blake3_hasher_finalize(&h, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

void BM_HashOffer_SmallFiles(benchmark::State& state) {
  hash_entries(state, small_files(), 4096 * 4096);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["files_per_s"] = benchmark::Counter(4096.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

}  // namespace

// The small files run first so the peak resident size is not the large file's buffers.
BENCHMARK(BM_HashOffer_SmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Blake3_InMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainBlake3_OneLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HashOffer_OneLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
