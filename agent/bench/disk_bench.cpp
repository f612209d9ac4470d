/*
 * Measures a folder's disk by writing one temporary file, reading it back in order, then reading
 * and overwriting random blocks of it from several threads. The phases depend on their order: the
 * sequential write gives the file the length that later phases address, and each phase opens the
 * file anew with its own flags. Failures travel back as Result values, and a scope guard unlinks
 * the file on every return. A shared atomic flag, checked between transfers, lets another thread
 * stop the work early.
 */
#include "agent/bench/disk_bench.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "agent/bench/bench_payload.hpp"

namespace quarn {
namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string errno_text(int err) { return std::system_category().message(err); }

// A null pointer reads as not cancelled. Relaxed order is enough because the flag guards no other
// data.
bool cancelled(const BenchCancel& cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

// Links are never followed: the folder may be shared, and a planted link must not redirect us.
constexpr int OPEN_BASE = O_DIRECT | O_NOFOLLOW | O_CLOEXEC;
// O_DSYNC makes each write wait until its data has reached the device, so the per-block timestamps
// measure storage and not queued writes.
constexpr int OPEN_SEQ_WRITE = O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC | OPEN_BASE;
constexpr int OPEN_READ = O_RDONLY | OPEN_BASE;
// Has neither O_CREAT nor O_TRUNC: the random phase must overwrite the file already written and
// keep its length.
constexpr int OPEN_RAND_WRITE = O_WRONLY | O_DSYNC | OPEN_BASE;

// tmpfs and ramfs accept O_DIRECT on recent kernels, but what they measure is memory.
bool in_memory_fs(const std::filesystem::path& dir) {
  // A failed statfs counts as not in memory, which leaves the open call to report the real
  // problem.
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return false;
  return st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC;
}

std::string create_error(const std::filesystem::path& path, std::string_view err) {
  return fmt::format(
      "create {}: {} (unbuffered I/O — a filesystem without O_DIRECT support, e.g. tmpfs, cannot give honest "
      "numbers; pick another --path)",
      path.string(), err);
}

// Removes the temporary file when the stage ends, whichever way it ends.
struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit() { ::unlink(path.c_str()); }
};

// One random worker: positional 64 KiB transfers at random block offsets until the interval ends.
Result<std::uint64_t> bench_random_offsets(Clock::time_point phase_start, const std::filesystem::path& path,
                                           std::uint64_t blocks, const BenchCancel& cancel, IoDirection dir) {
  // Each worker has its own descriptor and buffer, so the threads share only the file, the start
  // time and the cancel flag.
  UniqueFd fd(::open(path.c_str(), dir == IoDirection::Read ? OPEN_READ : OPEN_RAND_WRITE));
  if (!fd.ok()) return fail(ErrorKind::Other, fmt::format("open: {}", errno_text(errno)));
  auto buf = bench_garbage(DISK_RAND_BLOCK);

  std::mt19937_64 rng(std::random_device{}());
  // The distribution includes both ends, hence blocks - 1. With zero blocks that would wrap
  // around, so the range becomes 0..0 and the loop below does not run.
  std::uniform_int_distribution<std::uint64_t> pick(0, blocks == 0 ? 0 : blocks - 1);
  std::uint64_t ops = 0;
  // The limit counts from the start of the phase, not of this thread, so a worker that starts late
  // still stops with the others. Cancelling ends the loop normally with the operations counted so
  // far.
  while (blocks > 0 && secs_since(phase_start) < DISK_RAND_SECS && !cancelled(cancel)) {
    // Whole-block multiples keep the offset aligned, as O_DIRECT generally requires. With 1024
    // blocks the highest offset is 1023 × 65536, so the transfer ends exactly at the end of the
    // file.
    const auto off = static_cast<off_t>(pick(rng) * DISK_RAND_BLOCK);
    ssize_t n;
    do {
      n = dir == IoDirection::Read ? ::pread(fd.get(), buf.data(), DISK_RAND_BLOCK, off)
                                   : ::pwrite(fd.get(), buf.data(), DISK_RAND_BLOCK, off);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
      return fail(ErrorKind::Other,
                  fmt::format("{}: {}", dir == IoDirection::Read ? "rand read" : "rand write", errno_text(errno)));
    ++ops;
  }
  return ops;
}

// Loops because write may accept fewer bytes than asked. An interrupted call is retried with the
// same position, and a return of zero is an error, since looping on it might never end.
Result<void> write_all(int fd, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Other, fmt::format("write: {}", errno_text(errno)));
    }
    if (n == 0) return fail(ErrorKind::Other, "write: failed to write whole buffer");
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// For 65 MiB this gives 17 blocks, 68 MiB written, an edge window of 1 block and 1088 random
// blocks.
DiskGeometry disk_bench_geometry(std::uint64_t mib) {
  DiskGeometry g;
  g.blocks = (bench_target_bytes(mib) + DISK_SEQ_BLOCK - 1) / DISK_SEQ_BLOCK;
  g.written_bytes = g.blocks * DISK_SEQ_BLOCK;
  g.edge_blocks = std::max<std::uint64_t>(g.blocks / 10, 1);
  g.rand_blocks = g.written_bytes / DISK_RAND_BLOCK;
  return g;
}

// Entry i holds the time at which block i finished. With 256 entries k is 25: the head rate
// divides 25 blocks by t[24], and the tail rate divides 25 blocks by t[255] - t[230], the time
// taken by blocks 231 to 255.
EdgeRates write_edge_rates(std::span<const double> t) {
  const std::size_t n = t.size();
  if (n == 0) return {};
  const std::size_t k = std::max<std::size_t>(n / 10, 1);
  const double window = static_cast<double>(k * DISK_SEQ_BLOCK);
  const std::size_t j = n - 1 >= k ? n - 1 - k : 0;
  return {window / bench_secs(t[k - 1]), window / bench_secs(t[n - 1] - t[j])};
}

std::string bench_temp_name(long pid) { return fmt::format("quarn-bench-{}.tmp", pid); }

bool is_bench_temp_name(std::string_view name) {
  return name.starts_with("quarn-bench-") && name.ends_with(".tmp");
}

// Age is the only sign that a file was abandoned, so a file that another running process wrote
// recently is left alone. A folder that cannot be opened and entries that cannot be examined are
// skipped silently.
void sweep_stale_bench_files(const std::filesystem::path& dir, std::chrono::system_clock::time_point now) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  while (const dirent* e = ::readdir(d)) {
    if (!is_bench_temp_name(e->d_name)) continue;
    struct stat st {};
    // Checks the entry itself and not a link's target; unlinkat likewise removes the link. Both
    // work relative to the open directory, so they act on the folder being listed.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (now_ns - mtime_ns > std::chrono::nanoseconds(BENCH_STALE_AGE).count()) ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

Result<RandomRates> random_io_phase(const std::filesystem::path& path, std::uint64_t len, IoDirection dir,
                                    const BenchCancel& cancel) {
  const auto start = Clock::now();
  const std::uint64_t blocks = len / DISK_RAND_BLOCK;
  // An empty slot means the worker did not finish normally, which differs from a slot holding an
  // error. Each thread writes only its own slot, so no lock is needed.
  std::array<std::optional<Result<std::uint64_t>>, DISK_RAND_WORKERS> results;
  {
    // The inner scope matters: jthread joins in its destructor, so the slots are read only after
    // all writers have ended.
    std::vector<std::jthread> workers;
    workers.reserve(DISK_RAND_WORKERS);
    for (auto& slot : results) {
      workers.emplace_back([&slot, start, &path, blocks, &cancel, dir] {
        // An exception that left the thread function would terminate the whole process, so it is
        // turned into an empty slot.
        try {
          slot = bench_random_offsets(start, path, blocks, cancel, dir);
        } catch (...) {
          slot.reset();  // an abnormal end: reported as a panicked worker
        }
      });
    }
  }  // every worker has ended here
  std::uint64_t ops = 0;
  for (const auto& slot : results) {
    if (!slot) return fail(ErrorKind::Other, "worker panicked");
    if (!*slot) return std::unexpected(slot->error());
    ops += **slot;
  }
  // Measured after the join, so the divisor includes transfers that were still in flight when the
  // interval ran out.
  const double secs = bench_secs(secs_since(start));
  return RandomRates{static_cast<double>(ops * DISK_RAND_BLOCK) / secs, static_cast<double>(ops) / secs};
}

Result<DiskBench> disk_bench_blocking(const std::filesystem::path& dir, std::uint64_t mib, const BenchCancel& cancel,
                                      const DiskPhaseHook& on_phase) {
  const auto phase = [&](std::string_view name) {
    if (on_phase) on_phase(name);
  };
  sweep_stale_bench_files(dir);
  const auto geo = disk_bench_geometry(mib);
  const auto path = dir / bench_temp_name(static_cast<long>(::getpid()));
  auto buf = bench_garbage(DISK_SEQ_BLOCK);

  // Checked before the guard exists and before the file is created, so a refusal touches nothing
  // at this path.
  if (in_memory_fs(dir)) return fail(ErrorKind::Io, create_error(path, "the file system keeps its files in memory"));
  // Declared before the descriptor, so it is destroyed after it: the file is closed first and then
  // unlinked.
  RemoveOnExit remove{path};
  UniqueFd fd(::open(path.c_str(), OPEN_SEQ_WRITE, 0600));
  if (!fd.ok()) return fail(ErrorKind::Io, create_error(path, errno_text(errno)));

  DiskBench out;
  phase("write");
  std::vector<double> stamps;
  stamps.reserve(bench_effective_mib(mib) / 4 + 1);
  std::uint64_t written = 0;
  const auto write_start = Clock::now();
  while (written < geo.written_bytes) {
    if (cancelled(cancel)) return fail(ErrorKind::Cancelled, "cancelled");
    if (auto w = write_all(fd.get(), buf.data(), DISK_SEQ_BLOCK); !w) return std::unexpected(w.error());
    // Stamps are cumulative seconds since the write began, as write_edge_rates expects, not the
    // duration of each block.
    stamps.push_back(secs_since(write_start));
    written += DISK_SEQ_BLOCK;
  }
  // The sync falls inside the time for write_bps but after the last stamp, so the head and tail
  // rates leave it out.
  if (::fsync(fd.get()) != 0) return fail(ErrorKind::Other, fmt::format("sync: {}", errno_text(errno)));
  out.write_bps = static_cast<double>(written) / bench_secs(secs_since(write_start));
  const auto edges = write_edge_rates(stamps);
  out.write_head_bps = edges.head_bps;
  out.write_tail_bps = edges.tail_bps;
  fd.close();

  phase("read");
  fd = UniqueFd(::open(path.c_str(), OPEN_READ));
  if (!fd.ok()) return fail(ErrorKind::Other, fmt::format("open {}: {}", path.string(), errno_text(errno)));
  std::uint64_t read_bytes = 0;
  const auto read_start = Clock::now();
  for (;;) {
    if (cancelled(cancel)) return fail(ErrorKind::Cancelled, "cancelled");
    const ssize_t n = ::read(fd.get(), buf.data(), DISK_SEQ_BLOCK);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Other, fmt::format("read: {}", errno_text(errno)));
    }
    // Reading runs to end of file and divides the bytes actually received, so short reads do not
    // distort the rate.
    if (n == 0) break;
    read_bytes += static_cast<std::uint64_t>(n);
  }
  out.read_bps = static_cast<double>(read_bytes) / bench_secs(secs_since(read_start));
  fd.close();

  phase("rand read");
  // Passes the length written, so every random offset falls inside the file.
  auto rr = random_io_phase(path, written, IoDirection::Read, cancel);
  if (!rr) return std::unexpected(rr.error());
  out.rand_read_bps = rr->bps;
  out.rand_read_iops = rr->iops;

  phase("rand write");
  auto rw = random_io_phase(path, written, IoDirection::Write, cancel);
  if (!rw) return std::unexpected(rw.error());
  out.rand_write_bps = rw->bps;
  out.rand_write_iops = rw->iops;
  return out;
}

}  // namespace quarn
