// The receiver's blocking chunk jobs: seeding from a local copy, web-seed and FEC chunk stores, and
// the root from chaining values.

#include "agent/receive/receive_tasks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/catalog/tests/catalog_fixture.hpp"
#include "agent/webseed/webseed_worker.hpp"
#include "core/integrity.hpp"
#include "tests/support/process.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::write_file;
using testing::TempDir;

// Each job runs directly on real files in a temporary directory, with no connection or runtime. A
// test first calls make(), which writes a source file, derives its manifest and opens a journal
// and a partial file of full length. The job then reads the source or a copy of it, or takes bytes
// in memory, and the test checks the returned value, the partial file and the journal marks. The
// chaining values from layer_of serve both as the jobs' input and as the expected result, and must
// combine to the hash of the whole file.
constexpr std::uint64_t CHUNK = 1024;

FileManifest manifest_of(const std::vector<std::uint8_t>& data) {
  FileManifest m;
  m.name = "f.bin";
  m.size = data.size();
  m.chunk_size = CHUNK;
  // Rounds up so that a short tail counts as a chunk: 5 * 1024 + 17 = 5137 bytes give 6160 / 1024
  // = 6 chunks.
  m.chunk_count = (data.size() + CHUNK - 1) / CHUNK;
  m.root_hash = blake3_hash(data);
  return m;
}

std::vector<Hash32> layer_of(const std::vector<std::uint8_t>& data) {
  std::vector<Hash32> out;
  for (std::uint64_t i = 0; i * CHUNK < data.size(); ++i) {
    const auto len = std::min<std::uint64_t>(CHUNK, data.size() - i * CHUNK);
    // A chaining value depends on the chunk's position as well as its bytes, so the index goes in
    // too; equal bytes at another index would give another value.
    out.push_back(*chunk_cv(std::span(data).subspan(i * CHUNK, len), i, CHUNK));
  }
  return out;
}

class ReceiveTasks : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it, and so destroyed last, after the
  // partial file and the journal are released.
  TempDir dir;
  fs::path root{dir.path()};
  fs::path source = root / "source.bin";
  fs::path partial_path = root / "f.bin.quarn";
  std::vector<std::uint8_t> data;
  FileManifest m;
  std::shared_ptr<ResumeJournal> journal;
  std::unique_ptr<PositionalFile> partial;

  void make(std::size_t size) {
    write_file(source, size, 3);
    data = read_all(source);
    m = manifest_of(data);
    journal = ResumeJournal::open(root / "f.bin.quarn-resume", m);
    partial = std::move(*open_positional_file(partial_path, OpenMode::CreateReadWrite));
    ASSERT_TRUE(partial->set_len(m.size));
  }
};

TEST_F(ReceiveTasks, RehashEqualsTheWholeFileHash) {
  // 2 and 8 chunks make balanced hash trees, 3 and 5 uneven ones, and the last size ends in a
  // 17-byte chunk.
  for (std::size_t size : {2 * CHUNK, 3 * CHUNK, 5 * CHUNK, 8 * CHUNK, 5 * CHUNK + 17}) {
    SCOPED_TRACE(size);
    make(size);
    const auto layer = layer_of(data);
    std::vector<std::optional<Hash32>> all(layer.begin(), layer.end());
    // With every value known there is nothing to read back, so a null reader is accepted.
    auto known = rehash_received_file(all, {}, nullptr);
    ASSERT_TRUE(known) << known.error().message;
    EXPECT_EQ(*known, blake3_hash(data));

    // Some values read back from the stored file.
    auto reader = open_chunk_reader(source, m);
    ASSERT_TRUE(reader);
    std::vector<std::optional<Hash32>> some = all;
    // The last index covers the short tail, and at two chunks these are all the values, so the
    // root then comes from disk alone.
    std::vector<std::uint64_t> missing = {0, m.chunk_count - 1};
    for (auto i : missing) some[i].reset();
    auto read_back = rehash_received_file(some, missing, &*reader);
    ASSERT_TRUE(read_back) << read_back.error().message;
    EXPECT_EQ(*read_back, blake3_hash(data));
  }
}

TEST_F(ReceiveTasks, RehashShortReadNamesTheChunk) {
  make(4 * CHUNK);
  auto layer = layer_of(data);
  // Leaves 10 bytes of chunk 3, while the manifest still promises 1024.
  fs::resize_file(source, 3 * CHUNK + 10);
  auto reader = open_chunk_reader(source, m);
  ASSERT_TRUE(reader);
  std::vector<std::optional<Hash32>> table(layer.begin(), layer.end());
  table[3].reset();
  const std::vector<std::uint64_t> missing = {3};
  auto r = rehash_received_file(table, missing, &*reader);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cv read 3: short chunk read");
}

TEST_F(ReceiveTasks, SeedingNeedsARegularFile) {
  make(4 * CHUNK);
  const auto layer = layer_of(data);
  EXPECT_TRUE(seed_from_local_copy(root / "absent", m, layer, *journal, *partial).empty());
  fs::create_directory(root / "folder");
  EXPECT_TRUE(seed_from_local_copy(root / "folder", m, layer, *journal, *partial).empty());
  // The link's target would match in full, so an empty result shows that the link itself is
  // refused.
  fs::create_symlink(source, root / "link");
  EXPECT_TRUE(seed_from_local_copy(root / "link", m, layer, *journal, *partial).empty());
  EXPECT_EQ(journal->done_chunks(), 0u);
  EXPECT_FALSE(fs::exists(journal->sidecar_path()));
}

TEST_F(ReceiveTasks, SeedsOnlyWholeMatchingMissingChunks) {
  make(6 * CHUNK + 100);
  const auto layer = layer_of(data);
  // The local copy: chunk 1 differs, and the file ends inside chunk 4.
  fs::path local = root / "local.bin";
  std::vector<std::uint8_t> copy(data.begin(), data.begin() + 4 * CHUNK + 500);
  copy[CHUNK + 5] ^= 0xFF;
  {
    auto f = open_positional_file(local, OpenMode::CreateReadWrite);
    ASSERT_TRUE(write_all_at(**f, copy, 0));
  }
  // Chunk 2 matches in the copy but is already held, so seeding must not report it again.
  ASSERT_TRUE(journal->mark_chunk_done(2));
  auto seeded = seed_from_local_copy(local, m, layer, *journal, *partial);
  // Chunk 1 fails its value, 2 is held, 4 has only 500 bytes, and 5 and 6 lie past the copy's end.
  EXPECT_EQ(seeded, (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(journal->done_chunks(), 3u);
  EXPECT_TRUE(fs::exists(journal->sidecar_path()));
  std::vector<std::uint8_t> got(CHUNK);
  ASSERT_TRUE(partial->read_at(got, 3 * CHUNK));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 3 * CHUNK));
  EXPECT_EQ(read_all(local), copy);  // only read
}

TEST_F(ReceiveTasks, WebSeedChunkMarkFailureComesAfterTheWrite) {
  make(2 * CHUNK);
  std::vector<std::uint8_t> bytes(CHUNK, 0xAB);
  ASSERT_TRUE(write_web_seed_chunk(1, bytes, CHUNK, *partial, *journal));
  EXPECT_TRUE(journal->is_chunk_done(1));
  // The file has two chunks, so index 5 is refused, but only by the journal: the bytes are already
  // at offset 5120. This order means a failure can leave data without a mark, not a mark without
  // data.
  auto r = write_web_seed_chunk(5, bytes, CHUNK, *partial, *journal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "web-seed journal mark 5: resume: mark index out of range");
  std::vector<std::uint8_t> got(CHUNK);
  ASSERT_TRUE(partial->read_at(got, 5 * CHUNK));
  EXPECT_EQ(got, bytes);
}

TEST_F(ReceiveTasks, FecChunkStoresValueAndMark) {
  make(3 * CHUNK);
  ReceivedCvs cvs(m.chunk_count);
  std::vector<std::uint8_t> chunk(data.begin() + CHUNK, data.begin() + 2 * CHUNK);
  auto r = store_fec_chunk(1, chunk, CHUNK, *partial, &cvs, *journal);
  ASSERT_TRUE(r);
  EXPECT_EQ(cvs.cvs[1], layer_of(data)[1]);
  EXPECT_TRUE(journal->is_chunk_done(1));
  // The table of values is optional; without one, the out-of-range index gets as far as the
  // journal, whose refusal is reported as an io_error.
  auto bad = store_fec_chunk(9, chunk, CHUNK, *partial, nullptr, *journal);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (FecFailure{"io_error", "journal mark 9: resume: mark index out of range"}));
}

}  // namespace
}  // namespace quarn
