/*
 * Checks that BLAKE3 hashes put together from pieces equal the plain hash of the same bytes. The
 * helpers make repeatable data, cut it into chunks and turn each chunk into a chaining value,
 * which the merge tests then join back into a root or a larger subtree. The file tests write such
 * data to a temporary folder and hash it under several tunings, with the in-memory hash as the
 * reference. The remaining tests cover refused arguments, paths that are not regular files, and a
 * mapping whose file loses its pages.
 */
#include "core/integrity.hpp"

#include <gtest/gtest.h>

#include <blake3_subtree.h>

#include <fstream>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/digest.hpp"
#include "tests/support/process.hpp"

using namespace quarn;

namespace {

// A linear congruential generator: the same n and seed give the same bytes in each run, so a
// failure can be repeated. Unsigned arithmetic wraps modulo 2^32 by definition.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed = 1) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the lowest bits of a generator with a power-of-two modulus
    // repeat after very few steps.
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& data) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // caller opens the path.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                           static_cast<std::streamsize>(data.size()));
}

// Only the last chunk may be short: 2148 bytes at chunk size 1024 give lengths 1024, 1024 and 100.
// Empty data gives an empty list.
std::vector<Hash32> chunk_cvs(const std::vector<std::uint8_t>& data, std::uint64_t chunk_size) {
  std::vector<Hash32> cvs;
  for (std::uint64_t off = 0, i = 0; off < data.size(); off += chunk_size, ++i) {
    const auto n = std::min<std::uint64_t>(chunk_size, data.size() - off);
    // The index goes in with the bytes because BLAKE3 mixes a chunk's position into its value;
    // equal chunks at different places get different values.
    auto cv = chunk_cv(std::span(data).subspan(off, n), i, chunk_size);
    EXPECT_TRUE(cv.has_value());
    // On failure the expectation above has already marked the test, and the placeholder keeps
    // later values at their own index.
    cvs.push_back(cv.value_or(Hash32{}));
  }
  return cvs;
}

}  // namespace

struct ChunkingCase {
  std::uint64_t chunk_size;
  std::uint64_t size;
};

class RootFromCvs : public ::testing::TestWithParam<ChunkingCase> {};

// The root rebuilt from per-chunk values must be the plain hash of the file; for 5 chunks that only
// holds when the merge splits 4 + 1.
TEST_P(RootFromCvs, EqualsPlainHash) {
  const auto [chunk_size, size] = GetParam();
  const auto data = pattern(size, static_cast<unsigned>(size));
  const auto cvs = chunk_cvs(data, chunk_size);
  ASSERT_GE(cvs.size(), 2u);
  EXPECT_EQ(digest_hex(root_from_cvs(cvs)), digest_hex(blake3_hash(data)));
}

// The sizes give two to seven chunks, with full and partial last ones; 1024 + 1 leaves a single
// byte in the second chunk. The left side of a split takes the largest power of two below the
// count, so 3 chunks split 2 + 1 and 7 split 4 + 3.
INSTANTIATE_TEST_SUITE_P(Sizes, RootFromCvs,
                         ::testing::Values(ChunkingCase{1024, 2 * 1024}, ChunkingCase{1024, 1024 + 1},
                                           ChunkingCase{1024, 3 * 1024}, ChunkingCase{1024, 2 * 1024 + 100},
                                           ChunkingCase{1024, 5 * 1024}, ChunkingCase{1024, 4 * 1024 + 1},
                                           ChunkingCase{4096, 2 * 4096}, ChunkingCase{4096, 3 * 4096 - 5},
                                           ChunkingCase{4096, 5 * 4096}, ChunkingCase{4096, 4 * 4096 + 4000},
                                           ChunkingCase{65536, 3 * 65536 + 777},
                                           ChunkingCase{65536, 7 * 65536}));

TEST(MergeChunkCvs, SubtreeOfFourChunksIsOneBigChunk) {
  // Four 1 KiB chunk values merge to the value of the same 4 KiB treated as one chunk.
  const auto data = pattern(5 * 1024);
  const auto cvs = chunk_cvs(data, 1024);
  auto first_four = chunk_cv(std::span(data).first(4096), 0, 4096);
  ASSERT_TRUE(first_four);
  EXPECT_EQ(merge_chunk_cvs(std::span(cvs).first(4)), *first_four);
  // A single value passes through the merge unchanged, as there is nothing to join it with.
  EXPECT_EQ(merge_chunk_cvs(std::span(cvs).first(1)), cvs[0]);
  // A chunk value is never the root: a one-chunk file's root is its plain hash.
  EXPECT_NE(cvs[0], blake3_hash(std::span(data).first(1024)));
}

TEST(ChunkCv, RefusesChunkSizesOutsideTheTree) {
  const auto data = pattern(3000);
  // The input stays at 1000 bytes, which fits in each of these sizes, so its length cannot be the
  // cause of the refusal.
  for (std::uint64_t bad : {1000u, 3000u, 65537u}) {
    auto cv = chunk_cv(std::span(data).first(1000), 0, bad);
    ASSERT_FALSE(cv) << bad;
    EXPECT_EQ(cv.error().message, "chunk size is not a power of two");
  }
  // 512 is a power of two but lies below BLAKE3's own 1024-byte chunk, so no subtree has that
  // size.
  EXPECT_FALSE(chunk_cv(std::span(data).first(512), 0, 512));
  EXPECT_FALSE(chunk_cv(data, 0, 2048));  // longer than its chunk size
  // The index is 2^63 - 1; multiplied by 4096, the chunk's byte offset no longer fits in 64 bits.
  EXPECT_FALSE(chunk_cv(std::span(data).first(10), UINT64_MAX / 2, 4096));
}

TEST(HashEq, ComparesEveryByte) {
  Hash32 a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 7);
  Hash32 first = a, last = a;
  // One flipped bit at each end, the lowest of the first byte and the highest of the last, catches
  // a comparison that leaves out an end or part of a byte.
  first[0] ^= 1;
  last[31] ^= 0x80;
  EXPECT_TRUE(hash_eq(a, a));
  EXPECT_FALSE(hash_eq(a, first));
  EXPECT_FALSE(hash_eq(a, last));
}

struct HashFileMode {
  const char* name;
  detail::HashFileTuning tuning;
};

class HashFile : public ::testing::TestWithParam<HashFileMode> {};

TEST_P(HashFile, AgreesWithPlainHash) {
  quarn::testing::TempDir dir;
  // 16383 and 16384 lie on both sides of the 16 KiB subtree size used below, 100000 is six such
  // subtrees and 1696 bytes, and the last size leaves 123 bytes after five 1 MiB subtrees.
  for (std::size_t size : {0u, 10u, 16383u, 16384u, 100000u, 5u * 1024 * 1024 + 123}) {
    const auto data = pattern(size, static_cast<unsigned>(size) + 3);
    const auto path = std::filesystem::path(dir.path()) / "f.bin";
    write_file(path, data);
    auto h = detail::hash_file_tuned(path, GetParam().tuning);
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(digest_hex(*h), digest_hex(blake3_hash(data))) << GetParam().name << " size " << size;
  }
}

// Tests are named by index because GoogleTest allows no spaces or commas in a parameter name; the
// readable name appears in the failure message instead.
INSTANTIATE_TEST_SUITE_P(
    Paths, HashFile,
    ::testing::Values(HashFileMode{"default", {}}, HashFileMode{"read loop", {.map = false}},
                      HashFileMode{"mapped, one thread", {.threads = 1}},
                      HashFileMode{"mapped, 4 threads, 16 KiB subtrees",
                                   {.threads = 4, .segment_size = 16384, .parallel_min = 0}},
                      HashFileMode{"mapped, 3 threads, 1 MiB subtrees",
                                   {.threads = 3, .segment_size = 1 << 20, .parallel_min = 0}}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(HashFile, MissingFileFolderAndSpecialFilesAreIoErrors) {
  quarn::testing::TempDir dir;
  auto missing = hash_file(std::filesystem::path(dir.path()) / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  auto folder = hash_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ErrorKind::Io);
  // Neither a pipe without a writer nor an endless device may hang the caller.
  const auto fifo = std::filesystem::path(dir.path()) / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& p : {fifo, std::filesystem::path("/dev/zero")}) {
    auto special = hash_file(p);
    ASSERT_FALSE(special) << p;
    EXPECT_EQ(special.error().kind, ErrorKind::Io);
  }
}

// A file that shrinks under its mapping raises SIGBUS on access; the guarded hashers report it so
// hash_file can fall back to reading, instead of the process dying.
TEST(HashFile, ShrunkenMappingIsReportedNotFatal) {
  quarn::testing::TempDir dir;
  const auto path = std::filesystem::path(dir.path()) / "shrinks.bin";
  const auto data = pattern(1 << 20);
  write_file(path, data);
  // Opened for writing although the mapping only reads, because ftruncate needs a writable
  // descriptor.
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* p = ::mmap(nullptr, data.size(), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  // Must come after mmap: the address range stays mapped while no file page is left behind it.
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  std::uint8_t out[32];
  EXPECT_EQ(quarn_blake3_hash_guarded(bytes, data.size(), out), -1);
  EXPECT_EQ(quarn_blake3_subtree_cv_guarded(bytes, data.size(), 0, out), -1);
  // Growing the file again puts zero-filled pages behind the same mapping, so the next call can
  // show that a caught fault leaves the hasher working.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(data.size())), 0);
  EXPECT_EQ(quarn_blake3_hash_guarded(bytes, 4096, out), 0);  // still usable afterwards
  ::munmap(p, data.size());
  ::close(fd);
}

