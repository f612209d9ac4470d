// Parsing and proving the chaining-value layer against a file's manifest.

#include "agent/catalog/cv_layer.hpp"

#include <gtest/gtest.h>

#include "agent/send/send_file.hpp"
#include "core/integrity.hpp"

namespace quarn {
namespace {

// The size of BLAKE3's own chunk, the smallest piece that has a chaining value, which keeps the
// test data small.
constexpr std::uint64_t CHUNK = 1024;

// The values lie in chunk order, one for each chunk of the data.
struct Layered {
  std::vector<std::uint8_t> data;
  FileManifest manifest;
  std::vector<Hash32> cvs;
};

Layered layered(std::size_t size, std::uint64_t chunk = CHUNK) {
  Layered l;
  l.data.resize(size);
  // The pattern repeats every 256 bytes, so all full chunks hold equal bytes. Their values still
  // differ, because the chunk's position goes into the hash.
  for (std::size_t i = 0; i < size; ++i) l.data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  l.manifest.name = "f";
  l.manifest.size = size;
  l.manifest.chunk_size = chunk;
  // Rounds up: 5 * 1024 + 3 bytes make six chunks, the last of 3 bytes.
  l.manifest.chunk_count = (size + chunk - 1) / chunk;
  l.manifest.root_hash = blake3_hash(l.data);
  for (std::uint64_t i = 0; i < l.manifest.chunk_count; ++i) {
    const std::size_t off = i * chunk;
    const std::size_t len = std::min<std::size_t>(chunk, size - off);
    l.cvs.push_back(*chunk_cv({l.data.data() + off, len}, i, chunk));
  }
  return l;
}

// Two 32-bit numbers, highest byte first: file index, then count of values.
std::vector<std::uint8_t> header(std::uint32_t index, std::uint32_t count) {
  return {static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
          static_cast<std::uint8_t>(index >> 8),  static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
          static_cast<std::uint8_t>(count >> 8),  static_cast<std::uint8_t>(count)};
}

TEST(CvLayerParse, MalformedBodies) {
  std::vector<std::uint8_t> seven = header(0, 1);
  seven.pop_back();
  EXPECT_EQ(parse_cv_layer(seven).error().message, "cv layer: short header");

  // The count is judged before the length: the body holds no values at all.
  EXPECT_EQ(parse_cv_layer(header(0, 134'217'728)).error().message, "cv layer: count overflow");

  std::vector<std::uint8_t> longer = header(0, 1);
  // One value needs 8 + 32 bytes; one byte more and one byte fewer must both be refused.
  longer.resize(8 + 32 + 1);
  EXPECT_EQ(parse_cv_layer(longer).error().message, "cv layer: body length mismatch");
  longer.resize(8 + 31);
  EXPECT_EQ(parse_cv_layer(longer).error().message, "cv layer: body length mismatch");

  // A count of 0 parses well and gives no values; refusing such a layer is left to the proof.
  auto empty = parse_cv_layer(header(0, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The parser hands back just the values, so the index 41 has no effect on the result.
TEST(CvLayerParse, TheSendersEncodingRoundTripsWhateverItsFileIndex) {
  const Layered l = layered(5 * CHUNK + 3);
  auto values = parse_cv_layer(encode_cv_layer(41, l.cvs));
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, l.cvs);
  EXPECT_TRUE(cv_layer_proves(*values, l.manifest));
}

// Two chunks make the smallest tree: the root is the parent of both values.
TEST(CvLayerProof, TwoChunkRootIsTheFilesBlake3) {
  const Layered l = layered(2 * CHUNK);
  ASSERT_EQ(l.cvs.size(), 2u);
  EXPECT_EQ(root_from_cvs(l.cvs), blake3_hash(l.data));
  EXPECT_TRUE(cv_layer_proves(l.cvs, l.manifest));
}

TEST(CvLayerProof, ShapeAndRootFailures) {
  // 4196 bytes give five values, the last for 100 bytes.
  const Layered l = layered(4 * CHUNK + 100);
  EXPECT_FALSE(cv_layer_proves({}, l.manifest));

  std::vector<Hash32> short_by_one(l.cvs.begin(), l.cvs.end() - 1);
  EXPECT_FALSE(cv_layer_proves(short_by_one, l.manifest));
  std::vector<Hash32> long_by_one = l.cvs;
  // Repeats a genuine value, so the layer is wrong by its length.
  long_by_one.push_back(l.cvs.back());
  EXPECT_FALSE(cv_layer_proves(long_by_one, l.manifest));

  std::vector<Hash32> tampered = l.cvs;
  // A single changed bit must alter the root.
  tampered[1][0] ^= 1;
  EXPECT_FALSE(cv_layer_proves(tampered, l.manifest));

  // A single chunk: the right value, but a layer needs at least two.
  const Layered one = layered(CHUNK);
  EXPECT_FALSE(cv_layer_proves(one.cvs, one.manifest));

  // A chunk size that is not a power of two is never a tree node, whatever the values.
  FileManifest odd = l.manifest;
  odd.chunk_size = 3'000'000;
  // Matches the number of values, so the count is not what gets this layer refused.
  odd.chunk_count = l.cvs.size();
  EXPECT_FALSE(cv_layer_proves(l.cvs, odd));
}

}  // namespace
}  // namespace quarn
