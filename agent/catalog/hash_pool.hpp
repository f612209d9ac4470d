#pragma once
// Hashes the files a catalog addition queued: a few OS threads take jobs from one queue, each file
// read once through one buffer into BLAKE3, the entry's time estimate refreshed as it goes and
// the entry turned hashed in place (or marked failed) at the end. A file of two chunks or more is
// hashed chunk by chunk (hash_file_content), so its entry also carries each chunk's chaining value.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "agent/catalog/catalog.hpp"
#include "core/error.hpp"

namespace quarn {

struct HashPoolOptions {
  unsigned cpu_count = 0;                     // 0: ask the system (4 when it cannot tell)
  // Bytes per read of a file hashed whole (one of two chunks or more is read in 1 MiB pieces); each
  // busy worker holds one buffer. 1 MiB stays in the processor's cache between
  // the copy from the page cache and the hash, which makes hashing about three times faster than
  // with 64 MiB reads that go through memory twice.
  std::size_t read_size = 1024 * 1024;
  // Clock of the time estimates and change ticks; the app clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Observation points for tests and diagnostics; both run on the worker's thread.
  std::function<void()> on_worker_start;
  std::function<void(const HashJob&)> on_job;
};

// max(1, min(jobs, cpus)), with 4 processors assumed when the system reports none.
unsigned hash_pool_worker_count(std::size_t jobs, unsigned cpus);

// Blocking: returns when every job has been taken and finished. A file that cannot be hashed leaves
// its entry pending with an error text; that alone is no failure of the pool. The pool fails only
// when a worker could not be started or ended by an exception, after the others drained the queue.
Result<void> run_hash_pool(std::shared_ptr<SharedCatalog> catalog, std::vector<HashJob> jobs,
                           const HashPoolOptions& options = {});

}  // namespace quarn
