/*
 * Lists real files with build_send_catalog, runs the hash pool over the resulting jobs, and checks
 * that pending entries turn into hashed ones with the right root, size and reader. Root hashes are
 * compared with a BLAKE3 of the bytes read separately from disk. Options replace the clock, the
 * read size and the processor count, and hooks report each worker and job, which makes timing and
 * failures repeatable. The change signal is counted across a run to show how often watchers are
 * told.
 */
#include "agent/catalog/hash_pool.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

#include "agent/catalog/tests/catalog_fixture.hpp"
#include "core/integrity.hpp"
#include "core/proto.hpp"
#include "tests/support/process.hpp"

namespace fs = std::filesystem;
using namespace quarn;
using quarn::testing::read_all;
using quarn::testing::TempDir;
using quarn::testing::write_file;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t MIB = 1 << 20;

// A clock that stands still, so no change tick depends on how fast the machine reads.
HashPoolOptions frozen_clock() {
  HashPoolOptions o;
  o.now = [] { return SteadyClock::time_point{}; };
  return o;
}

// Returns the catalog and moves the jobs into the second argument. If the listing fails, the test
// is marked failed and goes on with an empty catalog and no jobs.
std::shared_ptr<SharedCatalog> catalog_of(const fs::path& root, std::vector<HashJob>& jobs) {
  auto c = new_shared_catalog();
  auto added = build_send_catalog(*c, root);
  EXPECT_TRUE(added) << added.error().message;
  if (added) jobs = std::move(added->jobs);
  return c;
}

}  // namespace

// The smaller of jobs and processors, but at least 1. A processor count of 0 stands for unknown
// and is taken as 4.
TEST(HashPool, WorkerCountFollowsJobsAndProcessors) {
  EXPECT_EQ(hash_pool_worker_count(1, 8), 1u);
  EXPECT_EQ(hash_pool_worker_count(20, 4), 4u);
  EXPECT_EQ(hash_pool_worker_count(20, 0), 4u);  // unknown processor count
  EXPECT_EQ(hash_pool_worker_count(3, 0), 3u);
  EXPECT_EQ(hash_pool_worker_count(0, 8), 1u);
}

// Every hashed entry keeps its file open for its reads: an offer of more files than the soft limit
// of open files (1,024 in many desktop sessions) is still hashed whole, the limit raised to the hard.
TEST(HashPool, AnOfferOfMoreFilesThanTheSoftOpenFileLimitIsHashedWhole) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // An unlimited hard limit is tested apart from the number. Under 2048 there may be too little
  // room for 600 open files besides the process's own.
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 2048) GTEST_SKIP() << "hard limit " << lim.rlim_max;
  // The limit holds for the whole process, so the old one is kept and put back at the end.
  const rlimit kept = lim;
  // Below the 600 files of the offer, so hashing them all cannot succeed unless the pool raises
  // the limit.
  lim.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "many";
  // Sizes run from 1 to 7 bytes; none is empty, so chunk 0 exists in every file.
  for (int i = 0; i < 600; ++i) write_file(root / ("f" + std::to_string(i)), 1 + i % 7, static_cast<std::uint8_t>(i));
  std::vector<HashJob> jobs;
  auto catalog = catalog_of(root, jobs);
  ASSERT_EQ(jobs.size(), 600u);
  ASSERT_TRUE(run_hash_pool(catalog, jobs, frozen_clock()));
  const auto hashed = snapshot_file_entries(*catalog);
  ASSERT_EQ(hashed.size(), 600u);
  for (std::size_t i = 0; i < hashed.size(); ++i) {
    EXPECT_FALSE(hashed[i].pending) << hashed[i].name;
    auto reader = entry_reader(*catalog, i);
    ASSERT_NE(reader, nullptr) << hashed[i].name;
    // A successful read shows that the entry's file is still open after the whole pool has
    // finished.
    EXPECT_TRUE(read_chunk(*reader, 0)) << hashed[i].name;
  }
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // The pool leaves the raised limit in place, since the readers go on using their files.
  EXPECT_EQ(now.rlim_cur, kept.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &kept);
}

TEST(HashPool, PendingEntriesBecomeHashedInPlace) {
  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "H";
  // No chunk, one, two with a last one of 3 bytes, and three with a last one of 1 MiB. The map
  // iterates by name, which is also the catalog's order, so one index serves both.
  const std::map<std::string, std::size_t> sizes{{"a.bin", 0}, {"b.bin", 1}, {"c.bin", 4 * MIB + 3}, {"d.bin", 9 * MIB}};
  std::uint8_t seed = 0;
  // Each file gets its own seed, so that contents differ and mixed-up hashes would be noticed.
  for (const auto& [name, size] : sizes) write_file(root / name, size, ++seed);
  fs::create_directories(root / "empty");

  std::vector<HashJob> jobs;
  auto catalog = catalog_of(root, jobs);
  const auto before = catalog_snapshot(*catalog);
  ASSERT_EQ(before.size(), 4u);
  for (const auto& v : before) EXPECT_TRUE(v.pending);
  EXPECT_EQ(catalog->change_signal.value(), 5u);  // four files, one batch of empty folders

  auto opts = frozen_clock();
  opts.read_size = MIB;  // several reads per file
  ASSERT_TRUE(run_hash_pool(catalog, jobs, opts));
  EXPECT_EQ(catalog->change_signal.value(), 9u);  // plus one per entry hashed

  const auto after = snapshot_file_entries(*catalog);
  ASSERT_EQ(after.size(), 4u);
  std::size_t i = 0;
  for (const auto& [name, size] : sizes) {
    const FileManifest& m = after[i];
    // The key survives the change from pending to hashed, so whoever remembered it still finds the
    // entry.
    EXPECT_EQ(catalog_snapshot(*catalog)[i].key, before[i].key);
    EXPECT_EQ(m.name, name);
    EXPECT_EQ(m.rel_path, "H/" + name);
    EXPECT_EQ(m.size, size);
    EXPECT_FALSE(m.pending);
    EXPECT_EQ(m.chunk_size, 4 * MIB);
    EXPECT_EQ(m.chunk_count, (size + 4 * MIB - 1) / (4 * MIB));
    EXPECT_EQ(m.root_hash, blake3_hash(read_all(root / name))) << name;
    EXPECT_EQ(m.root_hash, *hash_file(root / name)) << name;
    EXPECT_TRUE(check_manifest(m).ok());

    auto reader = entry_reader(*catalog, i);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->manifest().root_hash, m.root_hash);
    // An empty file has no chunk 0 to read.
    if (size > 0) {
      auto chunk = read_chunk(*reader, 0);
      ASSERT_TRUE(chunk);
      EXPECT_EQ(chunk->size(), std::min<std::size_t>(size, 4 * MIB));
    }
    ++i;
  }
  EXPECT_EQ(after[0].chunk_count, 0u);
  // The hash of no input is a value of its own, not the zeros of a pending entry.
  EXPECT_EQ(after[0].root_hash, blake3_hash({}));

  // Files of two chunks or more carry each chunk's chaining value, the values the receiver checks
  // web-seed ranges against; a file of one chunk (or none) is hashed whole.
  for (std::size_t k = 0; k < after.size(); ++k) {
    const FileManifest& m = after[k];
    std::shared_ptr<const std::vector<Hash32>> cvs;
    {
      // The lock covers just the copy of the shared pointer; the values stay alive through it
      // while they are compared below.
      std::lock_guard lock(catalog->entries_mutex);
      cvs = std::get<HashedEntry>(catalog->catalog_entries[k]).cvs;
    }
    if (m.chunk_count < 2) {
      EXPECT_EQ(cvs, nullptr) << m.name;
      continue;
    }
    ASSERT_NE(cvs, nullptr) << m.name;
    ASSERT_EQ(cvs->size(), m.chunk_count) << m.name;
    const std::vector<std::uint8_t> bytes = read_all(root / m.name);
    for (std::uint64_t c = 0; c < m.chunk_count; ++c) {
      // The last chunk is shorter: for c.bin it starts at 4 MiB and has 3 bytes.
      const std::size_t from = c * m.chunk_size, len = std::min<std::size_t>(m.chunk_size, bytes.size() - from);
      EXPECT_EQ((*cvs)[c], *chunk_cv(std::span(bytes).subspan(from, len), c, m.chunk_size)) << m.name << " " << c;
    }
    EXPECT_EQ(root_from_cvs(*cvs), m.root_hash) << m.name;
  }
}

TEST(HashPool, TicksAtMostEveryHalfSecondWithAnEstimate) {
  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "T";
  // Ten reads of 1 MiB each, as set below.
  write_file(root / "big.bin", 10 * MIB);
  std::vector<HashJob> jobs;
  auto catalog = catalog_of(root, jobs);
  const auto start = catalog->change_signal.value();

  // Each read appears to take 0.3 s.
  std::atomic<int> calls{0};
  HashPoolOptions opts;
  opts.read_size = MIB;
  // The n-th call returns (n - 1) * 0.3 s. The first gives 0, so half a second has passed after
  // every second read, at 0.6 s and its multiples.
  opts.now = [&] { return SteadyClock::time_point{} + std::chrono::milliseconds(300) * calls++; };
  std::vector<std::pair<bool, std::uint64_t>> seen;  // (pending, estimate) at every change
  // The list is filled without a lock, which works because a single job means a single worker.
  auto sub = catalog->change_signal.subscribe([&](std::uint64_t) {
    const auto v = catalog_snapshot(*catalog);
    seen.emplace_back(v[0].pending, v[0].hash_eta_ms);
  });
  ASSERT_TRUE(run_hash_pool(catalog, jobs, opts));

  // Ticks at 0.6, 1.2, 1.8, 2.4 and 3.0 s, then the final change.
  EXPECT_EQ(catalog->change_signal.value(), start + 6);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], std::make_pair(true, std::uint64_t{2400}));  // 8 MiB left at 2 MiB per 0.6 s
  // At 1.2 s 4 MiB are done and 6 MiB are left: 6 / 4 * 1.2 s = 1.8 s.
  EXPECT_EQ(seen[1], std::make_pair(true, std::uint64_t{1800}));
  // At 3.0 s everything has been read, so the estimate is 0 while the entry is still pending.
  EXPECT_EQ(seen[4], std::make_pair(true, std::uint64_t{0}));
  EXPECT_EQ(seen[5], std::make_pair(false, std::uint64_t{0}));
}

TEST(HashPool, StartsOneWorkerPerProcessorAtMostAndHashesEachFileOnce) {
  struct Case {
    std::size_t files;
    unsigned cpus;
    std::size_t workers;
  } cases[] = {{1, 8, 1}, {20, 4, 4}, {0, 8, 0}};
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path root = fs::path(tmp.path()) / "W";
    for (std::size_t i = 0; i < c.files; ++i) write_file(root / ("f" + std::to_string(i)), 1000 + i);
    std::vector<HashJob> jobs;
    auto catalog = new_shared_catalog();
    // For no files the folder was not created, so there is nothing to list and the new catalog
    // stays empty.
    if (c.files > 0) catalog = catalog_of(root, jobs);

    std::mutex m;
    std::set<std::thread::id> threads;
    std::map<std::uint64_t, int> taken;
    auto opts = frozen_clock();
    opts.cpu_count = c.cpus;
    // Workers call the hooks from their own threads, so the mutex guards both containers.
    opts.on_worker_start = [&] {
      std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
    };
    opts.on_job = [&](const HashJob& j) {
      std::lock_guard lock(m);
      // Counts by key, so a job taken by two workers would show up as 2.
      ++taken[j.key];
    };
    ASSERT_TRUE(run_hash_pool(catalog, jobs, opts));
    EXPECT_EQ(threads.size(), c.workers) << c.files << " files";
    EXPECT_EQ(taken.size(), c.files);
    for (const auto& [key, n] : taken) EXPECT_EQ(n, 1) << key;
    for (const auto& v : catalog_snapshot(*catalog)) EXPECT_FALSE(v.pending);
  }
}

TEST(HashPool, FileGoneBeforeHashingFailsAtItsIndex) {
  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "G";
  for (const char* n : {"a", "b", "c"}) write_file(root / n, 100);
  std::vector<HashJob> jobs;
  auto catalog = catalog_of(root, jobs);
  // Goes after the listing and before the hashing, so its job still exists but its file cannot be
  // opened.
  fs::remove(root / "b");
  const auto start = catalog->change_signal.value();

  auto opts = frozen_clock();
  opts.cpu_count = 2;
  // A file that cannot be read is recorded at its entry and does not make the run fail.
  ASSERT_TRUE(run_hash_pool(catalog, jobs, opts));
  const auto views = catalog_snapshot(*catalog);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_FALSE(views[0].pending);
  // A failed entry stays pending; the error text is what sets it apart from one still waiting.
  EXPECT_TRUE(views[1].pending);
  EXPECT_EQ(views[1].error, "manifest " + (root / "b").string() + ": No such file or directory");
  EXPECT_FALSE(views[2].pending);
  EXPECT_TRUE(snapshot_file_entries(*catalog)[1].pending);  // the wire still shows it pending
  EXPECT_EQ(catalog->change_signal.value(), start + 3);     // two hashed, one failure
}

TEST(HashPool, ThrowingWorkerLetsTheOthersFinishThenFails) {
  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "X";
  for (int i = 0; i < 6; ++i) write_file(root / ("f" + std::to_string(i)), 64);
  std::vector<HashJob> jobs;
  auto catalog = catalog_of(root, jobs);
  const std::uint64_t bad = jobs[0].key;

  auto opts = frozen_clock();
  opts.cpu_count = 2;
  // The exception leaves the hook inside the worker that took the job. With two workers, the other
  // one can carry on with the queue.
  opts.on_job = [&](const HashJob& j) {
    if (j.key == bad) throw std::runtime_error("boom");
  };
  auto r = run_hash_pool(catalog, jobs, opts);
  ASSERT_FALSE(r);
  // Unlike a file that cannot be opened, an exception makes the whole run fail, and its text is
  // passed on.
  EXPECT_EQ(r.error().message, "hash pool: worker failed: boom");
  const auto views = catalog_snapshot(*catalog);
  EXPECT_EQ(views[0].error, "manifest " + (root / "f0").string() + ": boom");
  // The five remaining files must be hashed even so.
  for (std::size_t i = 1; i < views.size(); ++i) EXPECT_FALSE(views[i].pending) << i;
}

TEST(HashPool, RemovedEntryIsDroppedWhenTaken) {
  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "D";
  write_file(root / "big", 500);
  write_file(root / "small", 5);
  std::vector<HashJob> jobs;
  auto catalog = catalog_of(root, jobs);
  // Two jobs exist, but just one entry is left. The pool has to find entries by key: the job for
  // "small" was second, while its entry is now first.
  ASSERT_EQ(remove_oversized_entries(*catalog, 100).size(), 1u);
  ASSERT_TRUE(run_hash_pool(catalog, jobs, frozen_clock()));
  const auto views = catalog_snapshot(*catalog);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].name, "small");
  EXPECT_FALSE(views[0].pending);
}

// A file that grows while it is read announces the size that was hashed, so size and root agree:
// one of a single chunk all it read, one hashed chunk by chunk the size it had when hashing began.
TEST(HashPool, FileChangedWhileHashedKeepsSizeAndRootTogether) {
  {
    TempDir tmp;
    const fs::path root = fs::path(tmp.path()) / "L";
    const fs::path file = root / "big.log";
    // Three chunks, so this file is hashed chunk by chunk.
    write_file(file, 9 * MIB);
    std::vector<HashJob> jobs;
    auto catalog = catalog_of(root, jobs);
    int calls = 0;
    HashPoolOptions opts;
    // The clock is called once before the first read, so its second call falls between two reads
    // and can change the file at a known moment. The plain counter suffices with one worker.
    opts.now = [&] {
      if (++calls == 2) std::ofstream(file, std::ios::app) << std::string(1000, 'x');  // after the first read
      return SteadyClock::time_point{};
    };
    ASSERT_TRUE(run_hash_pool(catalog, jobs, opts));
    const auto m = snapshot_file_entries(*catalog)[0];
    EXPECT_EQ(m.size, 9 * MIB);
    std::vector<std::uint8_t> bytes = read_all(file);
    ASSERT_EQ(bytes.size(), 9 * MIB + 1000);
    // The appended bytes came after hashing began, so the expected root covers just the first 9
    // MiB.
    bytes.resize(9 * MIB);
    EXPECT_EQ(m.root_hash, blake3_hash(bytes));
  }

  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "C";
  const fs::path file = root / "log.txt";
  // Less than one chunk even after the append, so this file is hashed whole.
  write_file(file, 2 * MIB);
  std::vector<HashJob> jobs;
  auto catalog = catalog_of(root, jobs);

  int calls = 0;
  HashPoolOptions opts;
  // Splits the file into several reads, so that reading goes on after the append and meets the new
  // bytes.
  opts.read_size = MIB;
  opts.now = [&] {
    if (++calls == 2) std::ofstream(file, std::ios::app) << std::string(1000, 'x');  // after the first read
    return SteadyClock::time_point{};
  };
  ASSERT_TRUE(run_hash_pool(catalog, jobs, opts));
  const auto m = snapshot_file_entries(*catalog)[0];
  // The listing saw 2097152 bytes; the entry now has to say 2098152, the number that went into the
  // root.
  EXPECT_EQ(m.size, 2 * MIB + 1000);
  EXPECT_EQ(m.root_hash, blake3_hash(read_all(file)));
}
