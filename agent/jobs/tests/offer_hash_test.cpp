// Hashing of the command-line sender's offer: chunk sizes, the layered and whole-file roots, and
// the thread pool with its progress line.

#include "agent/jobs/offer_hash.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <sys/stat.h>

#include <fmt/core.h>

#include "core/env.hpp"
#include "core/integrity.hpp"
#include "tests/support/process.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using quarn::testing::TempDir;

// The 64-bit type carries through the products, so sizes such as 33 * TiB do not overflow an int.
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t TiB = 1024 * 1024 * MiB;

// Repeatable bytes from a linear congruential generator, wrapping at 32 bits. The top byte is
// taken because the low bits of such a generator repeat after short periods, which could make
// chunks alike and hide a mix-up of their order.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 7) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return v;
}

// The stream closes on return, so the bytes are with the system before a test hashes the file.
void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every field the sender puts in its offer.
void expect_same_manifest(const FileManifest& a, const FileManifest& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.rel_path, b.rel_path);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.chunk_size, b.chunk_size);
  EXPECT_EQ(a.chunk_count, b.chunk_count);
  EXPECT_EQ(a.root_hash, b.root_hash);
  EXPECT_EQ(a.pending, b.pending);
  EXPECT_EQ(a.hash_eta_ms, b.hash_eta_ms);
}

// The size is signed so that tests can pass on a negative setting, as the environment can.
ManifestBuildSettings fixed(std::int64_t size) {
  ManifestBuildSettings s;
  s.fixed_chunk_size = size;
  return s;
}

// An automatic size starts at 4 MiB, or 1 MiB with small_first_chunk, and doubles while the file
// would need too many chunks. 16 TiB in 4 MiB chunks is 4,194,304 chunks and still fits; 20 TiB
// would be 5,242,880, so it gets 8 MiB. With fit_cv_layer the limit is tighter: for 3 TiB, 786,432
// chunks are too many and 393,216 are accepted.
TEST(ChunkSizeTest, AutomaticAndFixedSizes) {
  ManifestBuildSettings automatic;
  ManifestBuildSettings multi;
  multi.small_first_chunk = true;
  ManifestBuildSettings fit;
  fit.fit_cv_layer = true;
  struct Case {
    const char* what;
    std::uint64_t planned;
    ManifestBuildSettings settings;
    std::uint64_t want;
  };
  // A fixed size of 0 means 4 MiB; others are held between 64 KiB and 64 MiB but not rounded to a
  // power of two. A fixed size also ignores the planned size: 20 TiB keeps its 3,000,000 bytes
  // although that makes over 7 million chunks.
  const Case cases[] = {
      {"empty file", 0, automatic, 4 * MiB},
      {"multiconnect starts at 1 MiB", 10 * MiB, multi, 1 * MiB},
      {"multiconnect, empty", 0, multi, 1 * MiB},
      {"multiconnect, 5 TiB", 5 * TiB, multi, 2 * MiB},
      {"16 TiB fits 4 MiB", 16 * TiB, automatic, 4 * MiB},
      {"20 TiB", 20 * TiB, automatic, 8 * MiB},
      {"3 TiB", 3 * TiB, automatic, 4 * MiB},
      {"3 TiB with the layer in one frame", 3 * TiB, fit, 8 * MiB},
      {"past 8 MiB", 33 * TiB, automatic, 16 * MiB},
      {"fixed 0", 1, fixed(0), 4 * MiB},
      {"fixed 1000", 1, fixed(1000), 64 * KiB},
      {"fixed -5", 1, fixed(-5), 64 * KiB},
      {"fixed 1e8", 1, fixed(100'000'000), 64 * MiB},
      {"fixed 3,000,000", 20 * TiB, fixed(3'000'000), 3'000'000},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_chunk_size(c.planned, c.settings), c.want) << c.what;
}

TEST(ManifestSettingsTest, EnvironmentTexts) {
  using O = std::optional<std::string_view>;
  // An empty optional stands for a variable that is not set, which the function must tell apart
  // from an empty text.
  struct Case {
    O mc, grain;
    bool multiconnect;
    ManifestBuildSettings want;
  };
  // These are filled by position, so they depend on the field order: fixed size,
  // small_first_chunk, fit_cv_layer.
  const ManifestBuildSettings none{};
  const ManifestBuildSettings fit{std::nullopt, false, true};
  const ManifestBuildSettings small{std::nullopt, true, false};
  // A chunk text must be one whole integer that fits 64 bits, with at most one sign. A space, a
  // suffix or too many digits makes it count as unset, and the other settings then apply, as "1M"
  // with "yes" shows. The grain text is trimmed and its case ignored; empty, "0", "off" and
  // "false" turn it off, while other readable words turn it on, even "no".
  const Case cases[] = {
      {"0", O{}, false, fixed(0)},
      {"1048576", O{}, true, fixed(1048576)},
      {"+2097152", O{}, false, fixed(2097152)},
      {"-5", O{}, false, fixed(-5)},
      {"0", "on", true, fixed(0)},  // a valid fixed size turns the rest off
      {" 1048576", O{}, false, none},
      {"1M", O{}, false, none},
      {"+", O{}, false, none},
      {"-", O{}, false, none},
      {"+-5", O{}, false, none},
      {"99999999999999999999", O{}, false, none},
      {O{}, O{}, true, small},
      {O{}, " OFF ", false, none},
      {O{}, "False", false, none},
      {O{}, "", false, none},
      {O{}, "0", false, none},
      {O{}, "no", false, fit},
      {O{}, "2", false, fit},
      {"1M", "yes", false, fit},
      {O{}, "\xff", false, none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manifest_settings(c.mc, c.grain, c.multiconnect), c.want)
        << (c.mc ? *c.mc : "unset") << " / " << (c.grain ? *c.grain : "unset");
  }
}

// Each test gets a new fixture, but builds within one test share the buffer and keep adding to
// `hashed`, so a test that compares the count resets it first.
class ManifestTest : public ::testing::Test {
 protected:
  TempDir dir{"quarn-offer-hash"};
  std::atomic<std::uint64_t> hashed{0};
  PageAlignedBytes buffer;

  // Using a name again replaces the old content, since the stream truncates the file on opening.
  fs::path file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path p = fs::path(dir.path()) / name;
    write_bytes(p, bytes);
    return p;
  }
  // No helpers are passed, so this is the single-threaded build the helper tests compare with.
  Result<PreparedFile> build(const fs::path& p, std::uint64_t planned, const ManifestBuildSettings& s,
                             std::string rel = "") {
    return build_file_manifest(ManifestJob{p, std::move(rel), planned, 0}, s, hashed, buffer);
  }
};

// The root must equal the plain BLAKE3 hash of the content whichever way the file was hashed,
// whole or chunk by chunk.
TEST_F(ManifestTest, RootIsPlainBlake3AndTheLayerRebuildsIt) {
  constexpr std::uint64_t C = 64 * KiB;
  struct Case {
    const char* what;
    std::size_t size;
    std::int64_t chunk;
    std::size_t cvs;  // 0: hashed whole
  };
  // The chunk layer exists only for more than one chunk of a power-of-two size. 65,537 bytes in 64
  // KiB chunks give two values, while 65,536 bytes give none. The last case has six chunks but no
  // layer, because chunks of 100,000 bytes do not line up with subtrees of the BLAKE3 tree.
  const Case cases[] = {
      {"empty", 0, C, 0},
      {"one byte", 1, C, 0},
      {"one whole chunk", C, C, 0},
      {"chunk + 1", C + 1, C, 2},
      {"many chunks", 5 * C + 777, C, 6},
      {"power-of-two count", 8 * C, C, 8},
      {"non-power-of-two fixed chunk", 5 * 100'000 + 3, 100'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = pattern(c.size, static_cast<std::uint32_t>(c.size));
    const fs::path p = file("f.bin", bytes);
    hashed = 0;
    auto r = build(p, c.size, fixed(c.chunk), "dir/f.bin");
    ASSERT_TRUE(r) << r.error().message;
    const FileManifest& m = r->manifest;
    EXPECT_EQ(m.root_hash, blake3_hash(bytes));
    EXPECT_EQ(m.name, "f.bin");
    EXPECT_EQ(m.rel_path, "dir/f.bin");
    EXPECT_EQ(m.size, c.size);
    EXPECT_EQ(m.chunk_size, static_cast<std::uint64_t>(c.chunk));
    // Division rounded up: 5 * 65,536 + 777 bytes make 6 chunks, and an empty file makes 0.
    EXPECT_EQ(m.chunk_count, (c.size + c.chunk - 1) / c.chunk);
    EXPECT_FALSE(m.pending);
    EXPECT_EQ(m.hash_eta_ms, 0u);
    EXPECT_EQ(hashed.load(), c.size);
    ASSERT_TRUE(r->reader);
    EXPECT_EQ(r->reader->manifest().root_hash, m.root_hash);
    if (c.cvs == 0) {
      EXPECT_EQ(r->cvs, nullptr);
      continue;
    }
    ASSERT_TRUE(r->cvs);
    ASSERT_EQ(r->cvs->size(), c.cvs);
    EXPECT_EQ(root_from_cvs(*r->cvs), m.root_hash);
    // Every value is the chunk's own node of the tree, so a receiver can check chunks alone.
    for (std::size_t i = 0; i < c.cvs; ++i) {
      const std::size_t off = i * static_cast<std::size_t>(c.chunk);
      // The last chunk may be short: for C + 1 bytes, chunk 1 starts at 65,536 and has length 1.
      const std::size_t len = std::min<std::size_t>(c.chunk, c.size - off);
      // The index is part of the input, as BLAKE3 mixes the position into its chunk values; equal
      // bytes at another place give another value.
      EXPECT_EQ((*r->cvs)[i], *chunk_cv(std::span(bytes).subspan(off, len), i, c.chunk));
    }
  }
}

// Splitting the work must change neither the values nor the byte count. Each case has at least two
// chunks, since a smaller file would have no layer to compare.
TEST_F(ManifestTest, HelperThreadsGiveTheSameManifestAsOne) {
  struct Case {
    const char* what;
    std::size_t size;
    std::int64_t chunk;
  };
  // 2 and 4 MiB chunks are read in 1 MiB pieces whose values are merged; the last chunk ends
  // inside a piece.
  const Case cases[] = {
      {"64 KiB chunks, many of them", 37 * 64 * KiB + 5, 64 * KiB},
      {"2 MiB chunks", 9 * MiB + 333, 2 * MiB},
      {"4 MiB chunks, last one short", 3 * 4 * MiB + 2 * MiB + 17, 4 * MiB},
      {"two chunks", 4 * MiB + 1, 4 * MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = pattern(c.size, static_cast<std::uint32_t>(c.size));
    const fs::path p = file("big.bin", bytes);
    hashed = 0;
    auto one = build(p, c.size, fixed(c.chunk));
    ASSERT_TRUE(one) << one.error().message;
    ASSERT_TRUE(one->cvs);
    HashHelpers helpers(7);
    // A counter and a buffer of its own keep this build's results apart from those of the
    // single-threaded one.
    std::atomic<std::uint64_t> counted{0};
    PageAlignedBytes own;
    auto many = build_file_manifest(ManifestJob{p, "", c.size, 0}, fixed(c.chunk), counted, own, &helpers);
    ASSERT_TRUE(many) << many.error().message;
    expect_same_manifest(many->manifest, one->manifest);
    ASSERT_TRUE(many->cvs);
    // The contents are compared, not the pointers, which belong to two separate builds.
    EXPECT_EQ(*many->cvs, *one->cvs);
    EXPECT_EQ(many->manifest.root_hash, blake3_hash(bytes));
    for (std::size_t i = 0; i < many->cvs->size(); ++i) {
      const std::size_t off = i * static_cast<std::size_t>(c.chunk);
      const std::size_t len = std::min<std::size_t>(c.chunk, c.size - off);
      EXPECT_EQ((*many->cvs)[i], *chunk_cv(std::span(bytes).subspan(off, len), i, c.chunk)) << "chunk " << i;
    }
    // A piece counted twice, or lost when the values are merged, would show here.
    EXPECT_EQ(counted.load(), c.size);
    EXPECT_EQ(hashed.load(), c.size);
    EXPECT_EQ(helpers.spare(), 7u) << "every borrowed thread is handed back";
  }
}

TEST_F(ManifestTest, HelperThreadsReportTheSameFailure) {
  // A folder with enough entries spans several 64 KiB chunks, and every read of it fails.
  const fs::path folder = fs::path(dir.path()) / "folder";
  fs::create_directories(folder);
  struct stat st{};
  const std::string filler(180, 'x');
  // Each name is 185 bytes long so that the folder's own size grows quickly. The loop stops at
  // 196,608 bytes, three chunks' worth, or after 20,000 files if the file system grows it more
  // slowly.
  for (int i = 0; i < 20000 && ::stat(folder.c_str(), &st) == 0 && st.st_size < 3 * 64 * 1024; ++i)
    std::ofstream(folder / fmt::format("{}{:05}", filler, i));
  // With a smaller folder the test would not reach the case of several chunks failing at once.
  ASSERT_GE(st.st_size, 3 * 64 * 1024);
  // On Linux a folder can be opened for reading, and only the read fails, so the error comes from
  // inside the hashing.
  auto one = build(folder, 0, fixed(64 * KiB));
  ASSERT_FALSE(one);
  HashHelpers helpers(3);
  std::atomic<std::uint64_t> counted{0};
  PageAlignedBytes own;
  auto many = build_file_manifest(ManifestJob{folder, "", 0, 0}, fixed(64 * KiB), counted, own, &helpers);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, one.error().message);
  EXPECT_EQ(many.error().message, "manifest " + folder.string() + ": Is a directory");
  EXPECT_EQ(counted.load(), 0u);
  // The threads must come back after a failure too, or later files would have fewer to borrow.
  EXPECT_EQ(helpers.spare(), 3u);
}

// The planned size of 0 picks the 1 MiB chunk, but the manifest takes the size found on disk: 3
// MiB + 5 bytes, which is 4 chunks.
TEST_F(ManifestTest, PlannedSizePicksTheChunkAndTheDiskTheSize) {
  const auto bytes = pattern(3 * MiB + 5);
  const fs::path p = file("g.bin", bytes);
  ManifestBuildSettings multi;
  multi.small_first_chunk = true;
  auto r = build(p, 0, multi);  // an unreadable planned size counts as 0
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->manifest.chunk_size, 1 * MiB);
  EXPECT_EQ(r->manifest.size, bytes.size());
  EXPECT_EQ(r->manifest.chunk_count, 4u);
  EXPECT_EQ(r->manifest.root_hash, blake3_hash(bytes));
}

TEST_F(ManifestTest, NameIsTheLastComponentAfterEitherSeparator) {
  // On Linux a backslash is an ordinary character, so this is one folder whose name contains it.
  // The file's name must still be cut at the slash that follows.
  const fs::path p = fs::path(dir.path()) / "dir\\sub";
  fs::create_directories(p);
  write_bytes(p / "file.bin", pattern(10));
  auto r = build(p / "file.bin", 10, fixed(0));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->manifest.name, "file.bin");
}

TEST_F(ManifestTest, OnlyTheMetadataSizeIsHashed) {
  // Kernel files report a size their content does not match: 0 for a longer content here, so the
  // manifest covers no byte, and a page for a shorter one, which fails the way a shrunk file does.
  if (fs::exists("/proc/self/status")) {
    auto r = build("/proc/self/status", 0, fixed(0));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->manifest.size, 0u);
    EXPECT_EQ(r->manifest.root_hash, blake3_hash({}));
  }
  const fs::path shorter = "/sys/devices/system/cpu/online";
  // The case needs a reported size larger than the content, so it is skipped where the file is
  // absent or reports 64 bytes or less.
  if (fs::exists(shorter) && fs::file_size(shorter) > 64) {
    auto r = build(shorter, 0, fixed(0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "manifest " + shorter.string() + ": failed to fill whole buffer");
  }
}

TEST_F(ManifestTest, MissingFileNamesThePath) {
  const fs::path p = fs::path(dir.path()) / "gone.bin";
  auto r = build(p, 0, fixed(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "manifest " + p.string() + ": No such file or directory");
}

// The worker runs on the test's own thread and returns once the queue is empty. Files with even
// numbers exist and those with odd numbers do not, so successes and failures alternate.
TEST_F(ManifestTest, WorkerFillsEverySlotDespiteFailures) {
  ManifestWork work;
  work.settings = fixed(64 * KiB);
  for (std::size_t i = 0; i < 6; ++i) {
    const fs::path p = fs::path(dir.path()) / fmt::format("w{}.bin", i);
    if (i % 2 == 0) write_bytes(p, pattern(100 * KiB, static_cast<std::uint32_t>(i)));
    // The last field is the slot the result goes to, which ties each outcome to its place in the
    // offer.
    work.queue.push_back({p, "", 100 * KiB, i});
    // A std::mutex cannot be moved, so the growing vector holds pointers to them.
    work.slot_mutexes.push_back(std::make_unique<std::mutex>());
  }
  // The slots must exist before the worker starts, as it stores its results by index.
  work.slots.resize(6);
  hash_file_worker(work);
  // Failed files count as done too, but add no bytes: 3 of the 6 files give 307,200.
  EXPECT_EQ(work.files_done.load(), 6u);
  EXPECT_EQ(work.hashed_bytes.load(), 3 * 100 * KiB);
  for (std::size_t i = 0; i < 6; ++i) {
    if (i % 2 == 0) EXPECT_TRUE(std::holds_alternative<PreparedFile>(work.slots[i])) << i;
    else EXPECT_TRUE(std::holds_alternative<ManifestFailure>(work.slots[i])) << i;
  }
}

class HashOfferTest : public ::testing::Test {
 protected:
  TempDir dir{"quarn-hash-offer"};
  // Guards `lines`, because the progress callback may run on another thread than the test.
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<unsigned> workers{0};
  // Both variables start unset, so that the settings of the machine running the tests cannot
  // change the chunk sizes.
  EnvOverride env{{"QUARN_MC_CHUNK", std::nullopt}, {"QUARN_CV_LAYER_GRAIN", std::nullopt}};

  // The padded numbers keep name order and offer order the same, and the seed gives each file its
  // own content.
  std::vector<OfferEntry> files(std::size_t n, std::size_t size) {
    std::vector<OfferEntry> out;
    for (std::size_t i = 0; i < n; ++i) {
      const fs::path p = fs::path(dir.path()) / fmt::format("f{:02}.bin", i);
      write_bytes(p, pattern(size, static_cast<std::uint32_t>(i)));
      out.push_back({p, fmt::format("set/f{:02}.bin", i)});
    }
    return out;
  }
  // The default threshold of 1 GiB is far above what these tests write, so a test that wants
  // progress lines must lower it. The 1 ms period lets even a short run print some.
  HashOfferOptions options(unsigned cpus, std::uint64_t progress_from = std::uint64_t{1} << 30) {
    HashOfferOptions o;
    o.cpu_count = cpus;
    o.progress_from = progress_from;
    o.progress_period = std::chrono::milliseconds(1);
    o.write_progress = [this](std::string_view t) {
      std::lock_guard lock(mu);
      lines.emplace_back(t);
    };
    o.on_worker_start = [this] { workers.fetch_add(1); };
    return o;
  }
};

// The number of workers is the smaller of files and processors: 3 files on 8 processors start 3,
// and 20 files start 8.
TEST_F(HashOfferTest, WorkersAreCappedByFilesAndProcessors) {
  struct Case {
    std::size_t files;
    unsigned cpus;
    unsigned want;
  };
  for (const Case c : {Case{3, 8, 3}, Case{20, 8, 8}, Case{1, 8, 1}}) {
    workers = 0;
    auto entries = files(c.files, 1000);
    auto r = hash_offer(entries, false, options(c.cpus));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(workers.load(), c.want) << c.files << " files, " << c.cpus << " processors";
    ASSERT_EQ(r->files.size(), c.files);
    EXPECT_TRUE(r->skipped.empty());
    // Results follow the order of the offer, whichever worker finishes first.
    for (std::size_t i = 0; i < c.files; ++i) EXPECT_EQ(r->files[i].manifest.rel_path, entries[i].rel_path);
  }
  // `lines` is read without the lock, which relies on hash_offer having finished with its
  // callbacks when it returns.
  EXPECT_TRUE(lines.empty());
}

TEST_F(HashOfferTest, NoEntriesStartNothing) {
  // The threshold of 0 is met even by an empty offer, so the missing output comes from having no
  // entries.
  auto r = hash_offer({}, false, options(8, 0));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->files.empty());
  EXPECT_EQ(workers.load(), 0u);
  EXPECT_TRUE(lines.empty());
}

TEST_F(HashOfferTest, FilesThatCannotBeReadAreSkippedWithANoticeAndTheRestOffered) {
  auto entries = files(8, 1000);
  entries.insert(entries.begin() + 2, OfferEntry{fs::path(dir.path()) / "missing-2.bin", ""});
  // This position already counts the entry inserted above, so the missing files end up at 2 and 6,
  // between readable ones.
  entries.insert(entries.begin() + 6, OfferEntry{fs::path(dir.path()) / "gone" / "missing-6.bin", "set/gone/missing-6.bin"});
  auto r = hash_offer(entries, false, options(3));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->files.size(), 8u);
  // The skipped entries leave no gaps: the eight readable files move together in their old order.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(r->files[i].manifest.rel_path, fmt::format("set/f{:02}.bin", i));
  // A file offered by itself is named by its name, one inside a folder by its path in the transfer;
  // the sender's own folders stay out of the text, which travels to the peer.
  EXPECT_EQ(r->skipped, (std::vector<std::string>{"missing-2.bin (cannot be read: No such file or directory)",
                                                  "set/gone/missing-6.bin (cannot be read: No such file or directory)"}));
}

// With two workers either file may fail first, so the error has to be picked by place in the
// offer, not by time.
TEST_F(HashOfferTest, AnOfferWhoseEveryFileFailsFailsWithTheFirstInOfferOrder) {
  const fs::path first_missing = fs::path(dir.path()) / "missing-1.bin";
  std::vector<OfferEntry> entries = {{first_missing, ""}, {fs::path(dir.path()) / "missing-2.bin", ""}};
  auto r = hash_offer(entries, false, options(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "manifest " + first_missing.string() + ": No such file or directory");
}

TEST_F(HashOfferTest, ASourceChangedAfterHashingIsNoticed) {
  auto entries = files(1, 1000);
  auto r = hash_offer(entries, false, options(1));
  ASSERT_TRUE(r) << r.error().message;
  const PreparedFile& f = r->files[0];
  EXPECT_FALSE(source_changed(f));
  // Rewritten in place with other bytes of the same length: the modification time moves.
  auto stamp = f.stamp;
  // The nanoseconds wrap within their range, 999,999,999 becoming 0. Changing the stamp instead of
  // the file keeps the result independent of how finely the file system records times.
  stamp.mtime_nsec = (stamp.mtime_nsec + 1) % 1'000'000'000;
  PreparedFile touched = f;
  touched.stamp = stamp;
  EXPECT_TRUE(source_changed(touched));
  // One byte shorter than the 1,000 that were hashed, so the size differs whatever the clock says.
  write_bytes(entries[0].path, pattern(999));
  EXPECT_TRUE(source_changed(f));
  fs::remove(entries[0].path);
  // A source that no longer exists counts as changed.
  EXPECT_TRUE(source_changed(f));
}

// Four files of 50,000 bytes make 200,000 in total. A threshold one byte higher prints nothing and
// an equal one prints, so the bound is inclusive.
TEST_F(HashOfferTest, ProgressOnlyFromTheThresholdAndAlwaysEndingWithTheFinalLine) {
  auto entries = files(4, 50'000);
  ASSERT_TRUE(hash_offer(entries, false, options(2, 200'001)));
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(hash_offer(entries, false, options(2, 200'000)));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("\r[send] hashed 200.0 KB in ")) << lines.back();
  // The carriage return writes over the previous line, and the trailing spaces wipe what is left
  // of a longer one.
  EXPECT_TRUE(lines.back().ends_with("          \n"));
  // Writing the bound as i + 1 leaves out the final line without subtracting from an unsigned
  // size.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_TRUE(lines[i].starts_with("\r[send] hashing the offer\xE2\x80\xA6 ")) << lines[i];
}

// One processor and six must give the same manifest and layer for a single file.
TEST_F(HashOfferTest, OneLayeredFileOnSeveralProcessorsMatchesOne) {
  auto entries = files(1, 5 * MiB + 3);
  env.set("QUARN_MC_CHUNK", "65536");
  auto alone = hash_offer(entries, false, options(1, 1));
  auto shared = hash_offer(entries, false, options(6, 1));
  ASSERT_TRUE(alone) << alone.error().message;
  ASSERT_TRUE(shared) << shared.error().message;
  ASSERT_EQ(shared->files.size(), 1u);
  expect_same_manifest(shared->files[0].manifest, alone->files[0].manifest);
  ASSERT_TRUE(shared->files[0].cvs && alone->files[0].cvs);
  EXPECT_EQ(*shared->files[0].cvs, *alone->files[0].cvs);
  // 5 MiB is 80 chunks of 65,536 bytes, and the 3 bytes left over make the 81st.
  EXPECT_EQ(shared->files[0].cvs->size(), 81u);
  ASSERT_FALSE(lines.empty());
  // `lines` holds the output of both runs, so this is the final line of the second. 5,242,883
  // bytes read as 5.2 MB in decimal units.
  EXPECT_TRUE(lines.back().starts_with("\r[send] hashed 5.2 MB in ")) << lines.back();
}

TEST_F(HashOfferTest, EnvironmentFixesTheChunkSize) {
  auto entries = files(1, 300'000);
  env.set("QUARN_MC_CHUNK", "+65536");
  auto r = hash_offer(entries, true, options(2));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files[0].manifest.chunk_size, 65536u);
  // 300,000 bytes need 5 chunks of 65,536. The layer can be dereferenced because the chunk size is
  // a power of two and there is more than one chunk.
  EXPECT_EQ(r->files[0].cvs->size(), 5u);
}

TEST(HashProgressLineTest, Format) {
  // 500 MB in 0.25 s is 2.0 GB/s. The percentage is padded to three places, so the text keeps its
  // width as it is redrawn.
  EXPECT_EQ(hash_progress_line(500'000'000, 1'000'000'000, 0.25), "\r[send] hashing the offer\xE2\x80\xA6  50%  (2.0 GB/s)   ");
  // A total and a time of zero must print zeros, not the result of a division by zero.
  EXPECT_EQ(hash_progress_line(0, 0, 0), "\r[send] hashing the offer\xE2\x80\xA6   0%  (0.0 GB/s)   ");
  // Size and speed come from different arguments: 2^30 bytes print as 1.1 GB, while the speed is
  // 3,000,000,000 bytes over 1.5 s.
  EXPECT_EQ(hash_final_line(std::uint64_t{1} << 30, 3'000'000'000, 1.5),
            "\r[send] hashed 1.1 GB in 1.5s (2.0 GB/s)          \n");
}

}  // namespace
}  // namespace quarn
