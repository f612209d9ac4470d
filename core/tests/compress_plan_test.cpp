/*
 * Tabulates how codec and level words are read and how a path decides whether compression is
 * skipped. Words match whatever their case or surrounding blanks, and an unknown one falls back to
 * None or Default instead of failing.
 */
#include "core/compress_plan.hpp"

#include <gtest/gtest.h>

using namespace quarn;

TEST(CodecWords, Table) {
  const struct {
    const char* word;
    Codec codec;
  } codecs[] = {{" LZ4 ", Codec::Lz4}, {"Zstd", Codec::Zstd}, {"zstd\n", Codec::Zstd}, {"gzip", Codec::None},
                {"", Codec::None},     {"none", Codec::None}, {"zst", Codec::None}};
  for (const auto& c : codecs) EXPECT_EQ(parse_codec(c.word), c.codec) << c.word;

  const struct {
    const char* word;
    CompressLevel level;
  } levels[] = {{"BEST", CompressLevel::Max}, {"max", CompressLevel::Max}, {" fast", CompressLevel::Fast},
                {"", CompressLevel::Default}, {"slow", CompressLevel::Default}, {"default", CompressLevel::Default}};
  for (const auto& l : levels) EXPECT_EQ(parse_compress_level(l.word), l.level) << l.word;
}

TEST(PlanCompression, LastExtensionOfLastComponent) {
  // Both slashes separate components, so the dot in dir.zip/readme belongs to the directory. In
  // notes.gz.txt only txt counts, and .zip is a bare name with no extension.
  const struct {
    const char* path;
    bool compressed;
  } cases[] = {
      {"C:\\x\\movie.MKV", true}, {"backup.tar.gz", true}, {"photo.JPG", true}, {"notes.gz.txt", false},
      {"dir.zip/readme", false},  {".zip", false},         {"a/b\\c.7z", true}, {"archive.", false},
      {"noext", false},           {"slides.pptx", true},   {"x.webp", true},    {"x.tgz", true},
  };
  for (const auto& c : cases) {
    const auto gate = plan_compression(c.path, true);
    EXPECT_EQ(gate.skip.load(), c.compressed) << c.path;
    // The path affects skip alone; the other flags and counters start out clear.
    EXPECT_FALSE(gate.gate_off.load());
    EXPECT_EQ(gate.chunks_seen.load(), 0u);
    EXPECT_EQ(gate.misses.load(), 0u);
    EXPECT_FALSE(gate.sniffed.load());
    EXPECT_FALSE(gate.proven.load());
  }
  // With false the gate is off and the extension has no effect: mkv set skip in the table above
  // but not here.
  const auto off = plan_compression("movie.mkv", false);
  EXPECT_TRUE(off.gate_off.load());
  EXPECT_FALSE(off.skip.load());
}
