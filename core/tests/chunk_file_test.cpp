/*
 * Drives chunk reads and positional file access against real files in a temporary directory. The
 * fixture's manifest describes 150000 bytes in three chunks, and the tests put a matching file, a
 * shorter one, a pipe or nothing at its path. Opening does not compare the file with the manifest:
 * a mismatch shows up as an error from the read of the chunk concerned.
 */
#include "core/chunk_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "tests/support/process.hpp"

using namespace quarn;

namespace {

// Cut to a byte, i * 131 alone repeats every 256 bytes. The shifted term adds one more per block,
// so v[0] is 0 but v[256] is 1, and a read that starts 256 bytes off does not compare equal.
std::vector<std::uint8_t> numbered(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
  return v;
}

class ChunkFileTest : public ::testing::Test {
 protected:
  // Replaces the whole file. The temporary stream closes at the end of the statement, so a read
  // that follows sees all the bytes.
  void write(const std::vector<std::uint8_t>& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
  }
  quarn::testing::TempDir dir;
  // Must stay below dir: members are initialised in declaration order, and this one calls
  // dir.path().
  std::filesystem::path path = std::filesystem::path(dir.path()) / "file.bin";
  // 150000 is 2 * 65536 + 18928, hence three chunks with a short last one.
  FileManifest manifest{.name = "file.bin", .size = 150000, .chunk_size = 65536, .chunk_count = 3};
};

}  // namespace

TEST_F(ChunkFileTest, ReadsEachChunkExactly) {
  const auto data = numbered(150000);
  write(data);
  auto reader = open_chunk_reader(path, manifest);
  ASSERT_TRUE(reader) << reader.error().message;
  const std::size_t lengths[] = {65536, 65536, 18928};
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto chunk = read_chunk(*reader, i);
    ASSERT_TRUE(chunk) << chunk.error().message;
    ASSERT_EQ(chunk->size(), lengths[i]);
    EXPECT_TRUE(std::equal(chunk->begin(), chunk->end(), data.begin() + static_cast<std::ptrdiff_t>(i * 65536)));
  }
  // An index past the end is a success with no bytes, not an error. UINT64_MAX also covers
  // overflow, since multiplying it by the chunk size would wrap around 64 bits.
  for (std::uint64_t past : {std::uint64_t{3}, UINT64_MAX}) {
    auto chunk = read_chunk(*reader, past);
    ASSERT_TRUE(chunk);
    EXPECT_TRUE(chunk->empty());
  }
}

TEST_F(ChunkFileTest, OneBufferServesEveryChunkWithoutReallocating) {
  const auto data = numbered(150000);
  write(data);
  auto reader = open_chunk_reader(path, manifest);
  ASSERT_TRUE(reader) << reader.error().message;
  PageAlignedBytes buf(3, 0xAA);  // stale bytes from an earlier use
  const std::uint8_t* storage = nullptr;
  // Full chunks, the short last one, then a full one again into the same storage.
  for (std::uint64_t i : {0u, 1u, 2u, 0u}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(read_chunk_into(*reader, i, buf));
    auto fresh = read_chunk(*reader, i);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(std::ranges::equal(buf, *fresh));
    // A page-aligned buffer is what makes the read a fast copy.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf.data()) % PAGE_ALIGNMENT, 0u);
    // The first read settles the storage. Shrinking to 18928 bytes for chunk 2 must keep it, so
    // that chunk 0 fits again without a new allocation.
    if (storage) EXPECT_EQ(buf.data(), storage);
    else storage = buf.data();
  }
  ASSERT_TRUE(read_chunk_into(*reader, 3, buf));
  EXPECT_TRUE(buf.empty());
  // Failures are the same as read_chunk's.
  write(std::vector<std::uint8_t>(data.begin(), data.end() - 1));
  // The reader was opened before the rewrite, which truncates the same file in place, so it now
  // finds 18927 of the 18928 bytes.
  auto short_read = read_chunk_into(*reader, 2, buf);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().message, "short chunk read");
  FileManifest lying{.name = "x", .size = 1000, .chunk_size = 65536, .chunk_count = 5};
  auto liar = open_chunk_reader(path, lying);
  ASSERT_TRUE(liar);
  // Index 3 is below the claimed count of 5, but its offset of 196608 lies past the claimed size
  // of 1000.
  auto outside = read_chunk_into(*liar, 3, buf);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "chunk outside the file");
}

TEST_F(ChunkFileTest, FileShorterThanManifestIsShortRead) {
  auto data = numbered(150000);
  data.pop_back();
  write(data);
  auto reader = open_chunk_reader(path, manifest);
  ASSERT_TRUE(reader);
  // Chunk 1 ends at byte 131072, before the missing byte, so it still reads in full.
  EXPECT_TRUE(read_chunk(*reader, 1));
  auto last = read_chunk(*reader, 2);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message, "short chunk read");
}

TEST_F(ChunkFileTest, InconsistentManifestIsRefusedNotRead) {
  write(numbered(1000));
  FileManifest lying{.name = "x", .size = 1000, .chunk_size = 65536, .chunk_count = 5};
  auto reader = open_chunk_reader(path, lying);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(read_chunk(*reader, 3));
}

TEST_F(ChunkFileTest, MissingFileFailsToOpen) {
  auto reader = open_chunk_reader(path, manifest);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind, ErrorKind::Io);
}

TEST_F(ChunkFileTest, PipeOpensWithoutWaitingAndFailsToRead) {
  // Nobody opens the pipe for writing, so a plain blocking open for reading would hang here. The
  // failure comes later, because a pipe has no positions to read at.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto reader = open_chunk_reader(path, manifest);
  ASSERT_TRUE(reader) << reader.error().message;
  auto chunk = read_chunk(*reader, 0);
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().kind, ErrorKind::Io);
}

TEST_F(ChunkFileTest, PositionalReadsWritesAndLength) {
  auto file = open_positional_file(path, OpenMode::CreateReadWrite);
  ASSERT_TRUE(file) << file.error().message;
  const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ((*file)->write_at(hello, 10).value_or(0), 5u);
  ASSERT_TRUE((*file)->flush());
  std::uint8_t buf[32] = {};
  // 99 is more than the buffer's 32 bytes, so a failed read cannot pass for a real count, not even
  // where 0 is expected.
  EXPECT_EQ((*file)->read_at(buf, 10).value_or(99), 5u);
  EXPECT_EQ(buf[0], 'h');
  EXPECT_EQ((*file)->read_at(buf, 15).value_or(99), 0u);         // at the end
  EXPECT_EQ((*file)->read_at(buf, 1 << 30).value_or(99), 0u);    // past the end
  // This offset does not fit a signed 64-bit file offset, yet it has to count as past the end and
  // not as a failure.
  EXPECT_EQ((*file)->read_at(buf, UINT64_MAX).value_or(99), 0u);
  // The file was 15 bytes long; 12 leaves the ten-byte gap and the first two letters.
  ASSERT_TRUE((*file)->set_len(12));
  EXPECT_EQ((*file)->read_at(buf, 0).value_or(99), 12u);
  EXPECT_EQ(buf[0], 0);  // the gap before the write reads as zeros
  ASSERT_TRUE((*file)->sync());
  EXPECT_EQ(std::filesystem::file_size(path), 12u);
}
