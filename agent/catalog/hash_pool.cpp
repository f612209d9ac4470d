#include "agent/catalog/hash_pool.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <blake3.h>
#include <fmt/core.h>

#include "agent/catalog/content_hash.hpp"
#include "core/unique_fd.hpp"
#include "core/clock.hpp"
#include "core/large_buffer.hpp"
#include "core/open_file_limit.hpp"
#include "core/proto.hpp"
#include "core/text.hpp"

namespace quarn {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto TICK_EVERY = std::chrono::milliseconds(500);
constexpr double ESTIMATE_AFTER_SECONDS = 0.2;
constexpr std::uint64_t MIN_BUFFER = 64 * 1024;

struct Pool {
  Pool(std::shared_ptr<SharedCatalog> c, const HashPoolOptions& o, std::vector<HashJob>& jobs)
      : catalog(std::move(c)), options(o),
        queue(std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end())) {}

  std::shared_ptr<SharedCatalog> catalog;
  const HashPoolOptions& options;
  std::mutex queue_mutex;
  std::deque<HashJob> queue;
  std::mutex error_mutex;
  std::optional<std::string> error;  // the first failure of a worker or of a thread start

  SteadyClock::time_point now() const { return options.now ? options.now() : app_clock().mono_now(); }

  void keep_error(std::string text) {
    std::lock_guard lock(error_mutex);
    if (!error) error = std::move(text);
  }

  std::optional<HashJob> take() {
    std::lock_guard lock(queue_mutex);
    if (queue.empty()) return std::nullopt;
    HashJob job = std::move(queue.front());
    queue.pop_front();
    return job;
  }
};

std::int64_t saturated_ms(double ms) {
  if (std::isnan(ms)) return 0;
  if (ms >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return std::llround(ms);
}

// The entry keeps its place (selections address files by index) and shows the failure.
void mark_failed(SharedCatalog& catalog, std::uint64_t key, std::string text) {
  {
    std::lock_guard lock(catalog.entries_mutex);
    const std::size_t i = detail::find_entry(catalog, key);
    if (i == catalog.catalog_entries.size()) return;
    auto* p = std::get_if<PendingEntry>(&catalog.catalog_entries[i]);
    if (!p || !p->error.empty()) return;
    p->error = std::move(text);
  }
  catalog.change_signal.bump();
}

// Hashes one file and turns its entry hashed. Gives the failure text for the entry otherwise.
Result<void> hash_job(Pool& pool, const HashJob& job) {
  SharedCatalog& catalog = *pool.catalog;
  PendingEntry entry;
  {
    std::lock_guard lock(catalog.entries_mutex);
    const std::size_t i = detail::find_entry(catalog, job.key);
    if (i == catalog.catalog_entries.size()) return {};  // removed meanwhile
    const auto* p = std::get_if<PendingEntry>(&catalog.catalog_entries[i]);
    if (!p || !p->error.empty()) return {};
    entry = *p;
  }

  const std::string path_text = to_valid_utf8(job.path.native());
  const auto failed = [&](std::string_view why) { return fail(ErrorKind::Io, fmt::format("manifest {}: {}", path_text, why)); };
  const SteadyClock::time_point t0 = pool.now();
  SteadyClock::time_point last_tick = t0;
  const std::uint64_t chunk_size = chunk_size_for(entry.size);

  // O_NONBLOCK: a path that has turned into a pipe since it was added must not stall the worker.
  UniqueFd fd(::open(job.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return failed(std::strerror(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failed(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");

  // The estimate and the change ticks follow the bytes read.
  std::uint64_t done = 0;
  const auto read_some = [&](std::uint64_t n) {
    done += n;
    const SteadyClock::time_point t = pool.now();
    const double elapsed = std::chrono::duration<double>(t - t0).count();
    if (elapsed > ESTIMATE_AFTER_SECONDS) {
      const double rate = static_cast<double>(done) / elapsed;
      const std::uint64_t remaining = entry.size > done ? entry.size - done : 0;
      entry.hash_eta_ms->store(saturated_ms(static_cast<double>(remaining) / rate * 1000.0), std::memory_order_relaxed);
    }
    if (t - last_tick >= TICK_EVERY) {
      last_tick = t;
      catalog.change_signal.bump();
    }
  };

  FileManifest manifest{
      .name = entry.name,
      .size = 0,
      .chunk_size = chunk_size,
      .chunk_count = 0,
      .root_hash = {},
      .pending = false,
      .hash_eta_ms = 0,
      .rel_path = entry.rel_path,
  };
  std::shared_ptr<const std::vector<Hash32>> cvs;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > MAX_FILE_SIZE) return failed("larger than the 16 TiB per-file limit");
  if (has_chunk_layer(chunk_size, chunk_count_for(size, chunk_size))) {
    // Two chunks or more: hashed chunk by chunk as the command-line sender does, so the receiver
    // gets each chunk's chaining value (to check web-seed ranges and resumed chunks against). What
    // the metadata said is what is hashed: a file that grows meanwhile is offered at that size, one
    // that shrinks fails.
    std::atomic<std::uint64_t> hashed{0};
    PageAlignedBytes buffer;
    auto content = hash_file_content(fd.get(), size, chunk_size, chunk_count_for(size, chunk_size), hashed, buffer,
                                     nullptr, read_some);
    if (!content) return failed(content.error().message);
    manifest.size = size;
    manifest.root_hash = content->root;
    cvs = std::move(content->cvs);
  } else {
    // Never more than the file needs: thousands of small files must not each clear 64 MiB.
    const std::uint64_t want = std::max<std::uint64_t>(size, MIN_BUFFER);
    PageAlignedBytes buf(std::max<std::size_t>(1, std::min<std::uint64_t>(want, pool.options.read_size)));
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(std::strerror(errno));
      }
      if (n == 0) break;
      blake3_hasher_update(&hasher, buf.data(), static_cast<std::size_t>(n));
      if (done + static_cast<std::uint64_t>(n) > MAX_FILE_SIZE) return failed("larger than the 16 TiB per-file limit");
      read_some(static_cast<std::uint64_t>(n));
    }
    // What was read, not what the metadata said before: a file that changed while it was read
    // must still announce a size that matches its root hash.
    manifest.size = done;
    blake3_hasher_finalize(&hasher, manifest.root_hash.data(), manifest.root_hash.size());
  }
  manifest.chunk_count = chunk_count_for(manifest.size, chunk_size);

  auto reader = open_chunk_reader(job.path, manifest);
  if (!reader) return fail(ErrorKind::Io, reader.error().message);
  auto shared_reader = std::make_shared<const ChunkReader>(std::move(*reader));
  {
    std::lock_guard lock(catalog.entries_mutex);
    const std::size_t i = detail::find_entry(catalog, job.key);
    if (i == catalog.catalog_entries.size() || !std::holds_alternative<PendingEntry>(catalog.catalog_entries[i]))
      return {};
    auto& pending = std::get<PendingEntry>(catalog.catalog_entries[i]);
    catalog.catalog_entries[i] =
        HashedEntry{job.key, std::move(shared_reader), std::move(manifest), std::move(cvs), std::move(pending.path)};
  }
  catalog.change_signal.bump();
  return {};
}

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A worker that throws ends; the others still drain the queue and the pool reports the failure.
void hash_worker(Pool& pool) {
  try {
    if (pool.options.on_worker_start) pool.options.on_worker_start();
  } catch (...) {
    pool.keep_error(fmt::format("hash pool: worker failed: {}", what_of(std::current_exception())));
    return;
  }
  while (auto job = pool.take()) {
    try {
      if (pool.options.on_job) pool.options.on_job(*job);
      if (auto r = hash_job(pool, *job); !r) mark_failed(*pool.catalog, job->key, std::move(r.error().message));
    } catch (...) {
      const std::string what = what_of(std::current_exception());
      mark_failed(*pool.catalog, job->key, fmt::format("manifest {}: {}", to_valid_utf8(job->path.native()), what));
      pool.keep_error(fmt::format("hash pool: worker failed: {}", what));
      return;
    }
  }
}

}  // namespace

unsigned hash_pool_worker_count(std::size_t jobs, unsigned cpus) {
  if (cpus == 0) cpus = 4;
  const std::size_t w = std::min<std::size_t>(jobs, cpus);
  return static_cast<unsigned>(std::max<std::size_t>(w, 1));
}

Result<void> run_hash_pool(std::shared_ptr<SharedCatalog> catalog, std::vector<HashJob> jobs,
                           const HashPoolOptions& options) {
  // Each hashed entry keeps its file open for its reads: an offer of a few thousand files needs more
  // descriptors than a desktop session's default soft limit allows.
  raise_open_file_limit();
  if (jobs.empty()) return {};
  Pool pool(std::move(catalog), options, jobs);
  const unsigned cpus = options.cpu_count != 0 ? options.cpu_count : std::thread::hardware_concurrency();
  const unsigned workers = hash_pool_worker_count(pool.queue.size(), cpus);

  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(hash_worker, std::ref(pool));
    } catch (const std::system_error& e) {
      pool.keep_error(fmt::format("hash pool: cannot start a worker thread: {}", e.what()));
      break;
    }
  }
  for (auto& t : threads) t.join();

  // Only when workers failed or never started: no entry may wait for a hash that will not come.
  while (auto job = pool.take())
    mark_failed(*pool.catalog, job->key,
                fmt::format("manifest {}: not hashed ({})", to_valid_utf8(job->path.native()), pool.error.value_or("")));
  if (pool.error) return fail(ErrorKind::Other, *pool.error);
  return {};
}

}  // namespace quarn
