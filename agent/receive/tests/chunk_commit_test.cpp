// The chunk commit step: decompression, length and hash checks, positional write, chaining-value
// table and journal mark, with one row per way it can fail.

#include "agent/receive/chunk_commit.hpp"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <filesystem>

#include "core/integrity.hpp"
#include "core/local_file.hpp"
#include "tests/support/process.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Each test builds a valid commit in a fresh fixture, spoils or varies one part of it and compares
// the outcome as a single "code: message" string. The fixture opens a real file and a resume
// journal, and both go into every input, so a test can see afterwards what reached the disk and
// what was marked. Helpers make patterned data and compress it. A commit without a chaining-value
// table is checked against the plain BLAKE3 hash; with a table it is checked against the chunk's
// chaining value.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251);
  return v;
}

std::vector<std::uint8_t> zstd(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(in.size()));
  // The buffer starts at the worst-case bound and is cut to the returned size, so the payload
  // carries no trailing bytes for the decoder to trip over.
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

// Makes a raw LZ4 block, which does not record its decoded length; the commit step can only judge
// that by the input's expected_len.
std::vector<std::uint8_t> lz4(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  out.resize(static_cast<std::size_t>(LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                                           reinterpret_cast<char*>(out.data()),
                                                           static_cast<int>(in.size()), static_cast<int>(out.size()))));
  return out;
}

class ChunkCommitTest : public ::testing::Test {
 protected:
  // Declared first because the path is built from it, and members are initialised in declaration
  // order.
  testing::TempDir dir{"quarn-commit"};
  fs::path path = fs::path(dir.path()) / "f.quarn";
  std::uint64_t chunk_size = 1024;
  std::uint64_t chunk_count = 4;
  std::shared_ptr<ChunkDestination> dest;
  std::shared_ptr<ResumeJournal> journal;

  void SetUp() override { open_files(); }

  // Reopens destination and journal together, replacing both members; inputs built earlier keep
  // the old ones.
  void open_files(OpenMode mode = OpenMode::CreateReadWrite) {
    // A mode other than create needs an existing file, so one is made first; otherwise the open
    // itself would fail instead of the later write.
    if (mode != OpenMode::CreateReadWrite) open_positional_file(path, OpenMode::CreateReadWrite).value();
    auto f = open_positional_file(path, mode);
    ASSERT_TRUE(f);
    FileManifest m;
    m.name = "f";
    m.chunk_size = chunk_size;
    m.chunk_count = chunk_count;
    m.size = chunk_size * chunk_count;
    dest = std::make_shared<ChunkDestination>(ChunkDestination{std::shared_ptr<PositionalFile>(std::move(*f)), m});
    journal = ResumeJournal::open(fs::path(dir.path()) / "f.quarn-resume", m);
  }

  CommitInput input(std::uint64_t index, std::vector<std::uint8_t> data) {
    CommitInput in;
    in.index = index;
    // The hash must be taken before the move on the next line empties the data. A test that then
    // swaps in a compressed payload keeps the hash of the plain bytes, which is what the commit
    // compares after decoding.
    in.hash = blake3_hash(data);
    in.payload = std::move(data);
    in.chunk_size = chunk_size;
    in.expected_len = chunk_size;
    in.destination = dest;
    in.journal = journal;
    return in;
  }

  std::string error_of(CommitInput in) {
    auto r = commit_chunk(std::move(in));
    if (r) return "ok";
    return r.error().code + ": " + r.error().message;
  }
};

TEST_F(ChunkCommitTest, PlainChunkIsWrittenAtItsOffsetAndMarked) {
  auto data = pattern(1024);
  auto r = commit_chunk(input(2, data));
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::uint8_t> back(1024);
  // Chunk 2 of 1024 bytes starts at 2 * 1024 = 2048. A failed read turns into 0 and so fails the
  // comparison too.
  ASSERT_EQ(dest->file->read_at(back, 2048).value_or(0), 1024u);
  EXPECT_EQ(back, data);
  EXPECT_TRUE(journal->is_chunk_done(2));
  EXPECT_EQ(journal->done_chunks(), 1u);
}

TEST_F(ChunkCommitTest, CompressedChunksDecodeToTheExpectedLength) {
  auto data = pattern(1024, 5);
  for (std::uint8_t codec : {1, 2}) {
    // The codec number doubles as the chunk index, so zstd fills chunk 1 and LZ4 chunk 2; with
    // chunk 3 below, three distinct chunks end up marked.
    CommitInput in = input(codec, data);
    in.payload = codec == 1 ? zstd(data) : lz4(data);
    in.compressed = true;
    in.codec = codec;
    ASSERT_EQ(error_of(std::move(in)), "ok") << int(codec);
  }
  CommitInput flag_off = input(3, data);  // flag byte present but clear: stored as it is
  flag_off.compressed = false;
  flag_off.codec = 1;
  EXPECT_EQ(error_of(std::move(flag_off)), "ok");
  EXPECT_EQ(journal->done_chunks(), 3u);
}

TEST_F(ChunkCommitTest, FailureTable) {
  auto full = pattern(1024);
  auto bigger = pattern(1025);
  auto smaller = pattern(1000);
  struct Case {
    const char* what;
    std::function<void(CommitInput&)> edit;
    std::string expected;  // prefix of "code: message"
  };
  // Rows differ from a good chunk 1 in the edited fields only. The first row rehashes its 1023
  // bytes so that the length alone is wrong. Rows that replace the payload keep a hash matching
  // the full data, and their bad_frame result shows that decoding and length are judged before the
  // hash.
  const Case cases[] = {
      {"one byte short", [&](CommitInput& in) { in.payload.pop_back(); in.hash = blake3_hash(in.payload); },
       "bad_frame: invalid frame index=1 (bad length)"},
      {"zstd decodes to more", [&](CommitInput& in) { in.payload = zstd(bigger); in.compressed = true; in.codec = 1; },
       "bad_frame: decompress chunk 1: zstd: "},
      {"zstd decodes to fewer", [&](CommitInput& in) { in.payload = zstd(smaller); in.compressed = true; in.codec = 1; },
       "bad_frame: decompress chunk 1: decompress: got 1000 bytes, expected 1024"},
      {"lz4 decodes to more", [&](CommitInput& in) { in.payload = lz4(bigger); in.compressed = true; in.codec = 2; },
       "bad_frame: decompress chunk 1: lz4: "},
      {"lz4 decodes to fewer", [&](CommitInput& in) { in.payload = lz4(smaller); in.compressed = true; in.codec = 2; },
       "bad_frame: decompress chunk 1: decompress: got 1000 bytes, expected 1024"},
      {"zstd garbage", [&](CommitInput& in) { in.payload.assign(10, 0xAB); in.compressed = true; in.codec = 1; },
       "bad_frame: decompress chunk 1: zstd: "},
      {"flag with codec none", [&](CommitInput& in) { in.compressed = true; in.codec = 0; },
       "bad_frame: decompress chunk 1: decompress: codec is None"},
      {"wrong hash", [&](CommitInput& in) { in.hash[0] ^= 1; }, "hash_mismatch: chunk 1 hash mismatch"},
  };
  for (const auto& c : cases) {
    CommitInput in = input(1, full);
    c.edit(in);
    const std::string got = error_of(std::move(in));
    // Finding the text at position 0 is a prefix test; the codec library's own wording after
    // "zstd: " or "lz4: " is left open.
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.what << ": " << got;
  }
  EXPECT_EQ(journal->done_chunks(), 0u);
  std::vector<std::uint8_t> back(16);
  // The fallback 99 keeps a failed read apart from the wanted 0 bytes, which means the file is
  // still empty after all rows.
  EXPECT_EQ(dest->file->read_at(back, 0).value_or(99), 0u) << "nothing may be written";
}

TEST_F(ChunkCommitTest, ZstdOverflowFailsInsideTheCodecNotOnTheLength) {
  CommitInput in = input(0, pattern(1024));
  in.payload = zstd(pattern(2048));
  in.compressed = true;
  in.codec = 1;
  const std::string got = error_of(std::move(in));
  // "got" appears in the message of the length check after decoding. Its absence shows that 2048
  // bytes were stopped by the 1024-byte output limit, not decoded in full and then measured.
  EXPECT_EQ(got.find("got "), std::string::npos) << got;
}

TEST_F(ChunkCommitTest, ChainingValueRecommit) {
  auto cvs = std::make_shared<ReceivedCvs>(chunk_count);
  auto data = pattern(1024, 3);
  // A chaining value depends on the chunk's position, so the index passed here must equal the one
  // committed.
  const Hash32 cv = chunk_cv(data, 1, chunk_size).value();
  auto commit = [&](std::vector<std::uint8_t> bytes, Hash32 hash) {
    CommitInput in = input(1, std::move(bytes));
    in.hash = hash;
    in.received_cvs = cvs;
    return error_of(std::move(in));
  };
  EXPECT_EQ(commit(data, blake3_hash(data)), "hash_mismatch: chunk 1 hash mismatch");  // a plain hash is no cv
  EXPECT_EQ(commit(data, cv), "ok");
  EXPECT_EQ(commit(data, cv), "ok");
  EXPECT_EQ(cvs->cvs[1], cv);
  auto other = pattern(1024, 9);
  const Hash32 other_cv = chunk_cv(other, 1, chunk_size).value();
  // The other data comes with its own correct chaining value, so only the value already held in
  // slot 1 can refuse it. The slot then still holds the first value.
  EXPECT_EQ(commit(other, other_cv), "hash_mismatch: chunk 1 committed twice with different content");
  EXPECT_EQ(cvs->cvs[1], cv);
}

TEST_F(ChunkCommitTest, CvLayerIsTheExpectedValueAndBoundsAreChecked) {
  auto data = pattern(1024, 4);
  auto layer = std::make_shared<std::vector<Hash32>>(chunk_count);
  (*layer)[2] = chunk_cv(data, 2, chunk_size).value();
  CommitInput in = input(2, data);
  in.hash = Hash32{};  // the frame's own value does not count once the layer is held
  in.received_cvs = std::make_shared<ReceivedCvs>(chunk_count);
  in.expected_cvs = layer;
  EXPECT_EQ(error_of(std::move(in)), "ok");

  // Slot 3 of the layer was never filled with this chunk's value, so the same data that passed as
  // chunk 2 fails here.
  CommitInput wrong = input(3, data);
  wrong.received_cvs = std::make_shared<ReceivedCvs>(chunk_count);
  wrong.expected_cvs = layer;
  EXPECT_EQ(error_of(std::move(wrong)), "hash_mismatch: chunk 3 hash mismatch");

  CommitInput outside = input(3, data);
  // Index 3 is within the file's four chunks but beyond this two-entry table, and it is refused
  // rather than written past the end.
  outside.received_cvs = std::make_shared<ReceivedCvs>(2);
  EXPECT_EQ(error_of(std::move(outside)), "bad_frame: invalid frame index=3");
}

TEST_F(ChunkCommitTest, WriteAndJournalFailuresAreIoErrors) {
  open_files(OpenMode::Read);
  EXPECT_EQ(error_of(input(0, pattern(1024))).rfind("io_error: write chunk 0: ", 0), 0u);
  EXPECT_FALSE(journal->is_chunk_done(0));

  open_files();
  FileManifest big = dest->manifest;
  big.chunk_size = 65u << 20;  // every mark saves
  // A separate journal file keeps this changed manifest away from the fixture's journal. It must
  // be in place before input() copies the member.
  journal = ResumeJournal::open(fs::path(dir.path()) / "j", big);
  journal->attach_sync_hook([]() -> Result<void> { return fail(ErrorKind::Io, "no disk"); });
  EXPECT_EQ(error_of(input(0, pattern(1024))), "io_error: journal mark 0: no disk");
}

TEST_F(ChunkCommitTest, LastChunkMayBeShort) {
  CommitInput in = input(3, pattern(100));
  in.expected_len = 100;
  EXPECT_EQ(error_of(std::move(in)), "ok");
  // The write ends at 3 * 1024 + 100 = 3172 bytes, so the file is not padded to the manifest's
  // 4096.
  EXPECT_EQ(fs::file_size(path), 3 * 1024 + 100u);
}

}  // namespace
}  // namespace quarn
