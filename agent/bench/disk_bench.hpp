#pragma once
// The disk stage of the hardware benchmark: sequential write and read of one temporary file with the
// page cache bypassed (O_DIRECT) and writes forced through (O_DSYNC), then random 64 KiB reads and
// writes from four threads. This is the blocking body; benchmark.hpp runs it on the blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/bench/bench_report.hpp"
#include "core/error.hpp"

namespace quarn {

inline constexpr std::uint64_t DISK_SEQ_BLOCK = 4ull << 20;
inline constexpr std::uint64_t DISK_RAND_BLOCK = 64ull << 10;
inline constexpr int DISK_RAND_WORKERS = 4;
inline constexpr double DISK_RAND_SECS = 2.0;
inline constexpr std::chrono::seconds BENCH_STALE_AGE{3600};

// Set by the front end at any time; null means the run cannot be cancelled.
using BenchCancel = std::shared_ptr<std::atomic<bool>>;

// Sizes the disk stage works with for a requested `mib`.
struct DiskGeometry {
  std::uint64_t blocks = 0;         // 4 MiB blocks written: the clamped size rounded up
  std::uint64_t written_bytes = 0;  // blocks × 4 MiB, the file's length
  std::uint64_t edge_blocks = 0;    // k: blocks in the head and tail windows
  std::uint64_t rand_blocks = 0;    // 64 KiB blocks the random phases address
};
DiskGeometry disk_bench_geometry(std::uint64_t mib);

// Head and tail write rates from the per-block timestamps (seconds since the write began).
struct EdgeRates {
  double head_bps = 0;
  double tail_bps = 0;
};
EdgeRates write_edge_rates(std::span<const double> block_secs);

// "quarn-bench-<pid>.tmp"
std::string bench_temp_name(long pid);
bool is_bench_temp_name(std::string_view name);

// Removes entries named "quarn-bench-*.tmp" in `dir` whose own mtime is more than an hour before
// `now`. Links are removed, never followed; nothing is reported.
void sweep_stale_bench_files(const std::filesystem::path& dir,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

enum class IoDirection { Read, Write };

struct RandomRates {
  double bps = 0;
  double iops = 0;
};
// Four workers × about 2 s of 64 KiB positional transfers at random 64 KiB-aligned offsets.
Result<RandomRates> random_io_phase(const std::filesystem::path& path, std::uint64_t len, IoDirection dir,
                                    const BenchCancel& cancel);

// Called as each phase begins: "write", "read", "rand read", "rand write".
using DiskPhaseHook = std::function<void(std::string_view phase)>;

Result<DiskBench> disk_bench_blocking(const std::filesystem::path& dir, std::uint64_t mib,
                                      const BenchCancel& cancel, const DiskPhaseHook& on_phase = {});

}  // namespace quarn
