/*
 * Exercises the catalog codec from both ends. A catalog is encoded to JSON text and decoded again,
 * and hand-written texts show what decoding fills in and what it refuses. A cut-down reader
 * defined here then takes text from the current encoder, to show that a key it does not know
 * leaves the rest readable. The last test covers the limits on skip notices, which are applied
 * while they are added to a catalog, before any encoding.
 */
#include "agent/catalog/peer_records.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

using namespace quarn;

namespace {

// Two hex digits for each of the 32 bytes of a root hash, so records built with it have a hash of
// the right length.
const std::string ZEROS(64, '0');

// Compares field by field, so a field added to FileManifest has to be added here too, or the round
// trip would not notice its loss.
bool same(const FileManifest& a, const FileManifest& b) {
  return a.name == b.name && a.size == b.size && a.chunk_size == b.chunk_size && a.chunk_count == b.chunk_count &&
         a.root_hash == b.root_hash && a.pending == b.pending && a.hash_eta_ms == b.hash_eta_ms &&
         a.rel_path == b.rel_path;
}

}  // namespace

TEST(PeerRecords, CatalogRoundTrips) {
  Catalog c;
  c.transfer_id = "0123456789abcdef0123456789abcdef";
  // C3 A9 is one two-byte UTF-8 letter, so non-ASCII text makes the round trip too. The dot after
  // it also ends the hex escape; a letter from a to f there would be read as part of it.
  FileManifest a{.name = "a\xC3\xA9.bin", .size = 10, .chunk_size = 4 << 20, .chunk_count = 1, .root_hash = {},
                 .pending = true, .hash_eta_ms = 77, .rel_path = "D/a\xC3\xA9.bin"};
  // The empty file: size 0 goes with a chunk count of 0, and its empty path must come back empty.
  FileManifest b{.name = "b", .size = 0, .chunk_size = 4 << 20, .chunk_count = 0, .root_hash = {}, .pending = false,
                 .hash_eta_ms = 0, .rel_path = ""};
  // The largest value is 31 * 7 = 217, which fits a byte, so all 32 bytes differ and a swapped or
  // lost one shows.
  for (std::size_t i = 0; i < 32; ++i) b.root_hash[i] = static_cast<std::uint8_t>(i * 7);
  c.files = {a, b};
  c.features = {"redial"};
  c.empty_dirs = {"D/e"};
  // The empty first entry must survive as an entry; dropping it would move the address to index 0.
  c.web_seeds = {"", "https://h.example/b"};

  auto back = decode_catalog(encode_catalog(c));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->transfer_id, c.transfer_id);
  ASSERT_EQ(back->files.size(), 2u);
  EXPECT_TRUE(same(back->files[0], a));
  EXPECT_TRUE(same(back->files[1], b));
  EXPECT_EQ(back->features, c.features);
  EXPECT_EQ(back->empty_dirs, c.empty_dirs);
  EXPECT_EQ(back->web_seeds, c.web_seeds);
}

TEST(PeerRecords, MissingOptionalKeysReadAsEmpty) {
  // Leaves out every optional key, and adds one unknown key inside the file record and one beside
  // it, which must both be skipped.
  auto c = decode_catalog(R"({"transferId":"t","files":[{"name":"n","size":1,"chunkSize":65536,"chunkCount":1,)"
                          R"("rootHash":")" + ZEROS + R"(","extra":[1]}],"unknown":true})");
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->files.size(), 1u);
  EXPECT_FALSE(c->files[0].pending);
  EXPECT_EQ(c->files[0].hash_eta_ms, 0u);
  EXPECT_EQ(c->files[0].rel_path, "");
  EXPECT_TRUE(c->features.empty());
  EXPECT_TRUE(c->empty_dirs.empty());
  EXPECT_TRUE(c->web_seeds.empty());
}

TEST(PeerRecords, RefusesIncompleteOrMalformedRecords) {
  // A complete record, so in the last text below the refusal has to come from the number 3
  // standing where a second file record belongs.
  const std::string file_ok = R"({"name":"n","size":1,"chunkSize":65536,"chunkCount":1,"rootHash":")" + ZEROS + "\"}";
  const std::string bad[] = {
      R"({"files":[]})",                                                       // no transferId
      R"({"transferId":"t"})",                                                 // no files
      R"({"transferId":"t","files":[{"name":"n","size":1,"chunkSize":1,"chunkCount":1}]})",  // no rootHash
      R"({"transferId":"t","files":[{"name":"n","size":-1,"chunkSize":1,"chunkCount":1,"rootHash":")" + ZEROS + "\"}]}",
      R"({"transferId":"t","files":[{"name":"n","size":1,"chunkSize":1,"chunkCount":1,"rootHash":"abc"}]})",
      R"({"transferId":"t","transferId":"u","files":[]})",                     // duplicate key
      R"({"transferId":"t","files":[]} x)",                                    // trailing text
      R"({"transferId":"t","files":[],"features":"redial"})",
      R"({"transferId":"t","files":[)" + file_ok + "," + "3]}",
  };
  for (const auto& text : bad) EXPECT_FALSE(decode_catalog(text)) << text;
}

TEST(PeerRecords, ManifestAlsoReadsFromAnArrayInFieldOrder) {
  // Position stands for the key here: the sixth element is read as pending, and the two fields
  // after it may be left off. Four elements, as in the last check, stop before the required root
  // hash.
  auto v = json::parse(R"(["n",1,65536,1,")" + ZEROS + R"(",true])");
  ASSERT_TRUE(v);
  auto m = decode_file_manifest(*v);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->name, "n");
  EXPECT_TRUE(m->pending);
  EXPECT_FALSE(decode_file_manifest(*json::parse(R"(["n",1,65536,1])")));
}

// The catalog reader of the release before skip notices travelled: the same strict reader with the
// five keys it knew.
static json::JsonResult<Catalog> decode_catalog_of_the_previous_release(std::string_view payload) {
  // The position in this list is the index used by the reads below, and the 2 passed to open()
  // makes the first two keys required.
  static constexpr std::array<std::string_view, 5> FIELDS = {"transferId", "files", "features", "emptyDirs",
                                                             "webSeeds"};
  return json::read_record_text(payload, [](const json::Value& v) -> json::JsonResult<Catalog> {
    auto r = json::RecordReader::open(v, "Catalog", FIELDS, 2);
    if (!r) return std::unexpected(std::move(r.error()));
    Catalog c;
    r->text(0, c.transfer_id)
        .custom(1, c.files, [](const json::Value& list) -> json::JsonResult<std::vector<FileManifest>> {
          std::vector<FileManifest> out;
          for (const json::Value& e : *list.as_array()) {
            auto m = decode_file_manifest(e);
            if (!m) return std::unexpected(std::move(m.error()));
            out.push_back(std::move(*m));
          }
          return out;
        })
        .text_list(2, c.features)
        .text_list(3, c.empty_dirs)
        .text_list(4, c.web_seeds);
    if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
    return c;
  });
}

TEST(PeerRecords, SkipNoticesTravelInAKeyAnOlderReaderPassesOver) {
  Catalog c;
  c.transfer_id = "t";
  c.files = {FileManifest{.name = "a.bin", .size = 1, .chunk_size = 65536, .chunk_count = 1, .root_hash = {},
                          .pending = false, .hash_eta_ms = 0, .rel_path = "D/a.bin"}};
  c.empty_dirs = {"D/e"};
  c.skipped = {"D/link (symlink)", "D/x.bin (cannot be read: Permission denied)"};
  const std::string text = encode_catalog(c);
  // The delimiter x is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_NE(text.find(R"x("skipped":["D/link (symlink)",)x"), std::string::npos) << text;

  auto now = decode_catalog(text);
  ASSERT_TRUE(now) << now.error().text();
  EXPECT_EQ(now->skipped, c.skipped);
  auto before = decode_catalog_of_the_previous_release(text);
  ASSERT_TRUE(before) << before.error().text();
  ASSERT_EQ(before->files.size(), 1u);
  EXPECT_TRUE(same(before->files[0], c.files[0]));
  EXPECT_EQ(before->empty_dirs, c.empty_dirs);
}

TEST(PeerRecords, SkipNoticesAreBoundedInCountAndText) {
  Catalog c;
  // Identical notices are not merged, so five too many reach the count limit and the surplus is
  // dropped.
  add_skip_notices(c, std::vector<std::string>(MAX_SKIP_NOTICES + 5, "x (symlink)"));
  EXPECT_EQ(c.skipped.size(), MAX_SKIP_NOTICES);

  Catalog wide;
  const std::string quarter(MAX_SKIP_NOTICE_BYTES / 4, 'n');
  add_skip_notices(wide, {quarter, quarter, quarter});
  // Three quarters of the byte budget are already used, and the first text here is four bytes
  // longer than a quarter. Its refusal also ends the adding: even "short" is not taken after it.
  add_skip_notices(wide, {quarter + "more", quarter, "short"});  // the first of these no longer fits
  EXPECT_EQ(wide.skipped, (std::vector<std::string>{quarter, quarter, quarter}));
}
