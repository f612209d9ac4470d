/*
 * Checks how chunks are readied for sending: recognising data that is already compressed, deciding
 * whether a chunk is worth compressing, running the codecs, and reading, hashing and counting one
 * chunk from disk. The gate tests pass a call number, a chunk index and bytes to gate_admits, then
 * report the outcome through keep_if_smaller, which feeds later decisions. The prepare tests write
 * a real file, open a reader on it and run prepare_chunk against a context whose gate, meter and
 * buffer pool are shared state. Order matters throughout, because admissions, misses and idle
 * buffers carry over from one call to the next.
 */
#include "agent/send/send_prepare.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <lz4.h>
#include <zstd.h>

#include "core/integrity.hpp"
#include "tests/support/process.hpp"

namespace quarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Repeats a 45-byte sentence, so anything longer than one sentence compresses well: 4096 bytes
// hold 91 copies and one byte more.
Bytes text_like(std::size_t n) {
  static constexpr std::string_view words = "the quick brown fox jumps over the lazy dog; ";
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(words[i % words.size()]);
  return b;
}

// The fixed default seed gives the same bytes on each run. The state wraps modulo 2^32 and the top
// byte is taken, because the low bits of such a generator repeat after short periods and could
// give a codec something to shrink.
Bytes noise(std::size_t n, std::uint32_t seed = 7) {
  Bytes b(n);
  for (auto& x : b) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<std::uint8_t>(seed >> 24);
  }
  return b;
}

// n must be at least head.size(), since the copy does not check the end of the buffer.
Bytes with_head(std::string_view head, std::size_t n) {
  Bytes b = noise(n);
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

TEST(CompressMagic, KnownFormatsMatchAndOthersDoNot) {
  struct Case {
    // Heads containing a zero byte need the explicit length, as building a view from a plain
    // literal stops at the first zero. Literals are split where the next character is a hex digit,
    // which the escape before it would otherwise swallow.
    std::string_view head;
    std::size_t len;
    bool compressed;
  };
  // Rejected rows sit one detail away from accepted ones: gzip with a third byte of 9 instead of
  // 8, an ID3 size byte with its high bit set, a bzip2 level of 0, and RIFF holding WAVE instead
  // of WEBP. Apart from the padded first row, len equals the head's length, so a match may not
  // need bytes beyond it.
  const Case cases[] = {
      {"PK\x03\x04", 16, true},
      {"\x1f\x8b\x08", 3, true},
      {"\xff\xd8\xff", 3, true},
      {"\x1f\x8b\x09", 3, false},
      {std::string_view("7z\xbc\xaf\x27\x1c", 6), 6, true},
      {"Rar!\x1a\x07", 6, true},
      {std::string_view("\xfd" "7zXZ\x00", 6), 6, true},
      {"\x28\xb5\x2f\xfd", 4, true},
      {"\x89PNG\r\n\x1a\n", 8, true},
      {"GIF89a", 6, true},
      {"fLaC", 4, true},
      {"OggS", 4, true},
      {"\x1a\x45\xdf\xa3", 4, true},
      {std::string_view("ID3\x03\x00\x00\x00\x00\x00\x10", 10), 10, true},
      {std::string_view("ID3\x03\x00\x00\x80\x00\x00\x10", 10), 10, false},
      {"BZh91AY&SY", 10, true},
      {"BZh01AY&SY", 10, false},
      {std::string_view("\x00\x00\x00\x18" "ftyp", 8), 8, true},
      {std::string_view("RIFF\x10\x00\x00\x00WEBP", 12), 12, true},
      {std::string_view("RIFF\x10\x00\x00\x00WAVE", 12), 12, false},
      {"PK", 2, false},
      {"hello world", 11, false},
  };
  for (const Case& c : cases) {
    Bytes b(c.len, 0x20);
    std::copy(c.head.begin(), c.head.begin() + std::min(c.head.size(), c.len), b.begin());
    // The pointer difference is the row's index, the one label a failure has.
    EXPECT_EQ(has_compressed_magic(b), c.compressed) << "case " << (&c - cases);
  }
}

class GateTest : public ::testing::Test {
 protected:
  Bytes small = text_like(4096);
};

TEST_F(GateTest, ExtensionSkipStillProbesEvery64thAndAShrinkingProbeClearsSkip) {
  CompressGate gate = plan_compression("movie.mp4", true);
  ASSERT_TRUE(gate.skip.load());
  std::vector<std::uint64_t> admitted;
  // The chunk index runs five ahead of the call number to show that probes follow calls: going by
  // index, 64 would be admitted at count 59. It also keeps index 0, where the bytes are sniffed,
  // out of this test.
  for (std::uint64_t count = 0; count < 130; ++count)
    if (gate_admits(gate, count + 5, small)) admitted.push_back(count);
  EXPECT_EQ(admitted, (std::vector<std::uint64_t>{0, 64, 128}));
  // 10 bytes against 4096 is a gain, so the result is kept and the gate reopens.
  auto kept = keep_if_smaller(gate, Bytes(10), small.size());
  EXPECT_TRUE(kept);
  EXPECT_FALSE(gate.skip.load());
  EXPECT_TRUE(gate.proven.load());
  // This is call number 130, not a multiple of 64, so it is admitted because skip was cleared and
  // not as a probe.
  EXPECT_TRUE(gate_admits(gate, 200, small));
}

TEST_F(GateTest, ZipBytesAtChunkZeroSetSkipUnlessCompressionIsProven) {
  CompressGate gate = plan_compression("data.bin", true);
  const Bytes zip = with_head("PK\x03\x04", 64);
  EXPECT_TRUE(gate_admits(gate, 0, zip));  // count 0 is a probe
  EXPECT_TRUE(gate.skip.load());
  EXPECT_FALSE(gate_admits(gate, 1, small));

  CompressGate proven = plan_compression("data.bin", true);
  // Set by hand to put the gate in the state that a chunk which shrank leaves behind.
  proven.proven.store(true);
  gate_admits(proven, 0, zip);
  EXPECT_FALSE(proven.skip.load());
  EXPECT_FALSE(proven.sniffed.load());
}

TEST_F(GateTest, AfterEightMissesOnlyProbesAndGateOffCompressesEverything) {
  CompressGate gate = plan_compression("data.bin", true);
  // Indexes start at 1 to keep the chunk-zero sniff out, so the misses alone close the gate.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(gate_admits(gate, i + 1, small));
    EXPECT_FALSE(keep_if_smaller(gate, small, small.size()));  // equal length: sent raw, a miss
  }
  EXPECT_EQ(gate.misses.load(), 8u);
  std::vector<std::uint64_t> admitted;
  // Eight calls were made above, so counting resumes at 8 and the next multiples of 64 are 64 and
  // 128.
  for (std::uint64_t count = 8; count < 130; ++count)
    if (gate_admits(gate, count + 1, small)) admitted.push_back(count);
  EXPECT_EQ(admitted, (std::vector<std::uint64_t>{64, 128}));

  CompressGate off = plan_compression("movie.mp4", false);
  for (std::uint64_t i = 0; i < 100; ++i) EXPECT_TRUE(gate_admits(off, i, small));
  // A gate planned with false admits without counting, even for a name that would otherwise start
  // with skip set.
  EXPECT_EQ(off.chunks_seen.load(), 0u);
}

TEST(Compress, Lz4BlockDecodesWithTheReferenceDecoderAndZstdRoundTrips) {
  // 70,000 bytes is just past the 64 KiB distance an LZ4 match can reach back.
  for (std::size_t n : {std::size_t{1000}, std::size_t{70'000}, std::size_t{1} << 20}) {
    const Bytes in = text_like(n);
    auto lz = compress_with(Codec::Lz4, 1, in);
    ASSERT_TRUE(lz);
    EXPECT_LT(lz->size(), in.size());
    Bytes back(n);
    // This decoder takes a bare block, so a length prefix or frame header in the output would make
    // it fail.
    EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(lz->data()), reinterpret_cast<char*>(back.data()),
                                  static_cast<int>(lz->size()), static_cast<int>(n)),
              static_cast<int>(n));
    EXPECT_EQ(back, in);
    auto z = compress_with(Codec::Zstd, 3, in);
    ASSERT_TRUE(z);
    Bytes zback(n);
    EXPECT_EQ(ZSTD_decompress(zback.data(), n, z->data(), z->size()), n);
    EXPECT_EQ(zback, in);
  }
}

class PrepareTest : public ::testing::Test {
 protected:
  quarn::testing::TempDir dir{"quarn-prepare"};

  // Rewrites the same f.bin on each call, so finish with one reader before making the next. A
  // nonzero claimed_size makes the manifest promise more bytes than the file holds.
  std::shared_ptr<const ChunkReader> file_of(const Bytes& content, std::uint64_t chunk, std::uint64_t claimed_size = 0) {
    const auto path = std::filesystem::path(dir.path()) / "f.bin";
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // reader opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                static_cast<std::streamsize>(content.size()));
    FileManifest m;
    m.name = "f.bin";
    m.size = claimed_size ? claimed_size : content.size();
    m.chunk_size = chunk;
    // Rounds up: 12,583,912 bytes in chunks of 4,194,304 make 4 chunks, the last of 1000 bytes.
    m.chunk_count = (m.size + chunk - 1) / chunk;
    auto r = open_chunk_reader(path, m);
    EXPECT_TRUE(r);
    return std::make_shared<const ChunkReader>(std::move(*r));
  }

  // Gives each context its own gate and meter, so counters start from zero. Buffers, layer and
  // cv_chunk_size stay unset until a test sets them.
  PrepareContext context(std::shared_ptr<const ChunkReader> source, Codec codec, std::string_view name = "f.bin") {
    PrepareContext c;
    c.source = std::move(source);
    c.codec = codec;
    c.level = std::make_shared<std::atomic<std::uint8_t>>(3);
    c.gate = std::make_shared<CompressGate>(plan_compression(name, true));
    c.progress = std::make_shared<ProgressMeter>();
    return c;
  }
};

TEST_F(PrepareTest, ChainingValueAtTheChunkOffsetWithCvAndPlainHashWithout) {
  const std::uint64_t chunk = 4u << 20;
  const Bytes content = noise(3 * chunk + 1000);
  auto ctx = context(file_of(content, chunk), Codec::None);
  auto plain = prepare_chunk(ctx, 3);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->data.size(), 1000u);
  EXPECT_EQ(plain->hash, blake3_hash(plain->data));
  EXPECT_FALSE(plain->compressed);
  EXPECT_EQ(ctx.progress->compress_bytes.load(), 0u);
  EXPECT_EQ(ctx.progress->read_bytes.load(), 1000u);

  ctx.cv_chunk_size = chunk;
  auto cv = prepare_chunk(ctx, 3);
  ASSERT_TRUE(cv);
  // The value depends on the chunk's position as well as its bytes, hence the index and chunk
  // size.
  EXPECT_EQ(cv->hash, *chunk_cv(cv->data, 3, chunk));
  EXPECT_NE(cv->hash, plain->hash);
  // The same bytes as a subtree at 12,582,912.
  EXPECT_EQ(12'582'912u, 3 * chunk);
}

TEST_F(PrepareTest, CompressesTextAndCountsTheStage) {
  const Bytes content = text_like(3 * 65536);
  for (Codec codec : {Codec::Zstd, Codec::Lz4}) {
    auto ctx = context(file_of(content, 65536), codec);
    auto p = prepare_chunk(ctx, 1);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->compressed);
    EXPECT_LT(p->wire().size(), p->data.size());
    // Counts the bytes that went into the codec, not the smaller output.
    EXPECT_EQ(ctx.progress->compress_bytes.load(), 65536u);
    EXPECT_TRUE(ctx.gate->proven.load());
  }
}

TEST_F(PrepareTest, NoiseIsSentRawAndTruncatedSourceFailsWithoutCounting) {
  auto ctx = context(file_of(noise(2 * 65536), 65536), Codec::Zstd);
  auto p = prepare_chunk(ctx, 0);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->compressed);
  EXPECT_EQ(ctx.gate->misses.load(), 1u);

  // The file holds 65,546 bytes but claims 196,608, so chunk 1 finds 10 bytes where 65,536 are
  // due.
  auto short_ctx = context(file_of(noise(65536 + 10), 65536, 3 * 65536), Codec::None);
  auto bad = prepare_chunk(short_ctx, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "short chunk read");
  EXPECT_EQ(short_ctx.progress->read_bytes.load(), 0u);
}

TEST_F(PrepareTest, HandedBackBuffersAreReadIntoAgain) {
  const std::uint64_t chunk = 256 * 1024;
  const Bytes content = noise(3 * chunk + 999);
  auto ctx = context(file_of(content, chunk), Codec::None);
  ctx.buffers = std::make_shared<ChunkBufferPool>(2);
  const std::uint8_t* storage = nullptr;
  // Full chunks, the short last one, then a full one again: one buffer serves them all.
  for (std::uint64_t i : {0u, 1u, 3u, 2u}) {
    SCOPED_TRACE(i);
    auto p = prepare_chunk(ctx, i);
    ASSERT_TRUE(p) << p.error().message;
    const std::size_t len = i == 3 ? 999 : chunk;
    ASSERT_EQ(p->data.size(), len);
    EXPECT_TRUE(std::equal(p->data.begin(), p->data.end(), content.begin() + static_cast<std::ptrdiff_t>(i * chunk)));
    EXPECT_EQ(p->hash, blake3_hash(p->data));
    // Equal addresses prove reuse: after the 999-byte chunk the buffer must grow back to 262,144
    // bytes without moving.
    if (storage) EXPECT_EQ(p->data.data(), storage);
    else storage = p->data.data();
    ctx.buffers->give(std::move(p->data));
    EXPECT_EQ(ctx.buffers->idle(), 1u);
  }
  // A failed read hands its buffer back too; the pool keeps no more than it was told.
  auto short_ctx = context(file_of(noise(chunk + 10), chunk, 3 * chunk), Codec::None);
  short_ctx.buffers = ctx.buffers;
  ASSERT_FALSE(prepare_chunk(short_ctx, 1));
  // The pool held one buffer before the call; a failed read that kept it would leave none.
  EXPECT_EQ(ctx.buffers->idle(), 1u);
  // One idle buffer plus four more would be five, but the pool was made with a limit of 2.
  for (int i = 0; i < 4; ++i) ctx.buffers->give(PageAlignedBytes(16));
  EXPECT_EQ(ctx.buffers->idle(), 2u);
}

TEST_F(PrepareTest, ChunkValueComesFromTheLayerTheReceiverHolds) {
  const std::uint64_t chunk = 64 * 1024;
  const Bytes content = noise(2 * chunk + 5);
  auto ctx = context(file_of(content, chunk), Codec::Lz4);
  ctx.cv_chunk_size = chunk;
  auto layer = std::make_shared<std::vector<Hash32>>();
  for (std::uint64_t i = 0; i < 3; ++i) {
    // The 131,077 bytes split into 65,536, 65,536 and 5.
    const std::size_t len = std::min<std::size_t>(chunk, content.size() - i * chunk);
    layer->push_back(*chunk_cv(std::span(content).subspan(i * chunk, len), i, chunk));
  }
  (*layer)[1][0] ^= 1;  // the value the receiver checks against, whatever the bytes now are
  ctx.layer = layer;
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto p = prepare_chunk(ctx, i);
    ASSERT_TRUE(p) << p.error().message;
    // Chunk 1 is the telling case: its layer entry was altered, so a value recomputed from the
    // bytes would not match.
    EXPECT_EQ(p->hash, (*layer)[i]) << i;
  }
  // Without the chaining-value mode the layer has no say: the chunk gets its plain hash.
  ctx.cv_chunk_size.reset();
  auto plain = prepare_chunk(ctx, 1);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->hash, blake3_hash(plain->data));
}

}  // namespace
}  // namespace quarn
