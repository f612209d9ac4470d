/*
 * Compares the catalog JSON text with strings written out in full, and checks when a manifest
 * agrees with an entry of the catalog. The manifests are made by hand, so neither disk nor hashing
 * takes part. The BuildCatalog tests hand the fixture's word list to build_catalog, which leaves
 * those words out of the features; the web seed tests read the text back with decode_catalog to
 * compare one field. The last test holds variants of one manifest against a pending and a hashed
 * entry.
 */
#include "agent/catalog/catalog_offer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/catalog/peer_records.hpp"

using namespace quarn;

namespace {

// The words are read at call time, so a test can change them between two calls with the same
// object.
struct FixedCaps : DisabledCapsSource {
  std::vector<std::string> words;
  std::vector<std::string> disabled_caps() const override { return words; }
};

// A 32-byte root hash of zeros in hex, which is what a pending entry carries.
const std::string ZEROS(64, '0');

// The chunk count is right up to 4 MiB: 0 for an empty file, otherwise 1. A test with a larger
// file sets the count itself.
FileManifest pending_file(std::string name, std::uint64_t size, std::string rel = {}) {
  return {.name = std::move(name), .size = size, .chunk_size = 4 << 20, .chunk_count = size == 0 ? 0u : 1u,
          .root_hash = {}, .pending = true, .hash_eta_ms = 0, .rel_path = std::move(rel)};
}

// The root is a filler of 0xab bytes and not the hash of any content; these tests just print or
// compare it.
FileManifest hashed_file(std::string name, std::uint64_t size) {
  FileManifest m = pending_file(std::move(name), size);
  m.pending = false;
  m.root_hash.fill(0xab);
  return m;
}

class BuildCatalog : public ::testing::Test {
 protected:
  FixedCaps caps;
};

}  // namespace

// An empty file list is still written as [], while empty folders and web seeds lose their key when
// there are none.
TEST_F(BuildCatalog, EmptyCatalogCarriesIdFilesAndFeaturesOnly) {
  EXPECT_EQ(build_catalog("00ff", {}, {}, caps),
            R"({"transferId":"00ff","files":[],"features":["redial","st-invite"]})");
}

// Words match exactly: "Redial" does not turn off "redial", and an unknown word changes nothing.
// With both features off the key itself goes.
TEST_F(BuildCatalog, DisabledWordsAreLeftOut) {
  struct Case {
    std::vector<std::string> disabled;
    std::string json;
  } cases[] = {
      {{"redial", "st-invite"}, R"({"transferId":"t","files":[]})"},
      {{"st-invite"}, R"({"transferId":"t","files":[],"features":["redial"]})"},
      {{"fec", "Redial"}, R"({"transferId":"t","files":[],"features":["redial","st-invite"]})"},
  };
  for (const auto& c : cases) {
    caps.words = c.disabled;
    EXPECT_EQ(build_catalog("t", {}, {}, caps), c.json);
  }
}

// The first file has every optional key, the second none: once hashed it has no "pending", and
// without a folder no "relPath". Quotes in names must come out escaped.
TEST_F(BuildCatalog, ManifestKeysInOrderWithEmptyValuesLeftOut) {
  caps.words = {"redial", "st-invite"};
  FileManifest pending = pending_file("a \"q\".bin", 5, "D/a \"q\".bin");
  pending.hash_eta_ms = 1500;
  const FileManifest lone = hashed_file("b.txt", 0);
  std::string ab_hex;
  for (int i = 0; i < 32; ++i) ab_hex += "ab";
  const std::vector<FileManifest> files{pending, lone};
  const std::vector<std::string> dirs{"D/empty"};
  EXPECT_EQ(build_catalog("id", files, dirs, caps),
            R"({"transferId":"id","files":[)"
            R"({"name":"a \"q\".bin","size":5,"chunkSize":4194304,"chunkCount":1,"rootHash":")" + ZEROS +
                R"(","pending":true,"hashEtaMs":1500,"relPath":"D/a \"q\".bin"},)"
                R"({"name":"b.txt","size":0,"chunkSize":4194304,"chunkCount":0,"rootHash":")" + ab_hex +
                R"("}],"emptyDirs":["D/empty"]})");
}

// An estimate of 0 means none is known, so the key is left out and not written as 0.
TEST_F(BuildCatalog, PendingWithoutEstimateHasNoEtaKey) {
  const std::vector<FileManifest> files{pending_file("p", 1)};
  EXPECT_EQ(build_catalog("i", files, {}, caps),
            R"({"transferId":"i","files":[{"name":"p","size":1,"chunkSize":4194304,"chunkCount":1,"rootHash":")" +
                ZEROS + R"(","pending":true}],"features":["redial","st-invite"]})");
}

TEST_F(BuildCatalog, WebSeedsByBareNameOnlyWhenTheTableHasEntries) {
  caps.words = {"redial", "st-invite"};
  const std::vector<FileManifest> files{hashed_file("one", 1), hashed_file("two", 1), hashed_file("three", 1)};
  const auto seeds_of = [&](const WebSeedTable& table) {
    auto c = decode_catalog(build_catalog("w", files, {}, caps, table));
    EXPECT_TRUE(c) << c.error().text();
    // A failed decode yields a marker that no expected list contains, so the comparison fails
    // without touching a missing value.
    return c ? c->web_seeds : std::vector<std::string>{"decode failed"};
  };
  EXPECT_EQ(seeds_of({}), std::vector<std::string>{});  // empty table
  // A table without a match still gives one empty string per file, since a seed belongs to the
  // file at the same position.
  EXPECT_EQ(seeds_of({{"other", "https://x.example/o"}}), (std::vector<std::string>{"", "", ""}));
  const WebSeedTable two{{"two", "https://s3.example/b/two?sig=1"}};
  EXPECT_EQ(seeds_of(two), (std::vector<std::string>{"", "https://s3.example/b/two?sig=1", ""}));
  const std::string json = build_catalog("w", files, {}, caps, two);
  EXPECT_NE(json.find(R"("webSeeds":["","https://s3.example/b/two?sig=1",""]})"), std::string::npos) << json;
}

// A file inside a folder goes by its path: one of the same name elsewhere never gets its seed.
TEST_F(BuildCatalog, WebSeedsOfFilesInFoldersGoByTheirPath) {
  caps.words = {"redial", "st-invite"};
  FileManifest a = hashed_file("notes.txt", 1);
  a.rel_path = "a/notes.txt";
  FileManifest b = hashed_file("notes.txt", 1);
  b.rel_path = "b/notes.txt";
  // Three files share one name. The first gets no seed although "notes.txt" is in the table,
  // because its own path is not; the third has no path and goes by its name.
  const std::vector<FileManifest> files{a, b, hashed_file("notes.txt", 1)};
  const WebSeedTable seeds{{"b/notes.txt", "https://s3.example/b"}, {"notes.txt", "https://s3.example/top"}};
  auto c = decode_catalog(build_catalog("w", files, {}, caps, seeds));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->web_seeds, (std::vector<std::string>{"", "https://s3.example/b", "https://s3.example/top"}));
}

TEST(ManifestMatchesCatalog, PendingEntriesAcceptAnyGeometryHashedOnesDoNot) {
  // 5 MiB in chunks of 4 MiB makes two chunks, the second of 1 MiB.
  FileManifest hello = hashed_file("f.bin", 5 << 20);
  hello.chunk_count = 2;
  hello.rel_path = "D/f.bin";
  FileManifest pending = hello;
  pending.pending = true;
  pending.root_hash = {};
  FileManifest hashed = hello;

  const auto with = [&](auto change) {
    FileManifest m = hello;
    change(m);
    return m;
  };
  // Flips one bit of the last byte, so a comparison that stopped short of the full 32 bytes would
  // be noticed.
  const FileManifest other_hash = with([](FileManifest& m) { m.root_hash[31] ^= 1; });
  // Consistent in itself, 5 MiB being five chunks of 1 MiB, so it differs from the entry without
  // failing the check.
  const FileManifest other_chunks = with([](FileManifest& m) {
    m.chunk_size = 1 << 20;
    m.chunk_count = 5;
  });
  const FileManifest other_name = with([](FileManifest& m) { m.name = "g.bin", m.rel_path = "D/g.bin"; });
  const FileManifest other_rel = with([](FileManifest& m) { m.rel_path = "E/f.bin"; });
  const FileManifest other_size = with([](FileManifest& m) { m.size += 1; });
  const FileManifest invalid = with([](FileManifest& m) { m.chunk_count = 3; });  // fails the wire check
  // The hash stays equal to the entry's; just the two fields that the comparison ignores differ.
  const FileManifest eta = with([](FileManifest& m) { m.hash_eta_ms = 9, m.pending = true; });

  struct Case {
    const char* what;
    const FileManifest& manifest;
    bool vs_pending, vs_hashed;
  } cases[] = {
      {"identical", hello, true, true},
      {"other root hash", other_hash, true, false},
      {"other chunk geometry", other_chunks, true, false},
      {"other name", other_name, false, false},
      {"other relPath", other_rel, false, false},
      {"other size", other_size, false, false},
      {"fails check_manifest", invalid, false, false},
      {"own pending and estimate ignored", eta, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manifest_matches_catalog(c.manifest, pending), c.vs_pending) << c.what;
    EXPECT_EQ(manifest_matches_catalog(c.manifest, hashed), c.vs_hashed) << c.what;
  }
  // Both sides hold the same wrong count, so equality alone is not enough: the manifest must pass
  // its own check too.
  FileManifest bad_entry = invalid;
  bad_entry.pending = true;
  EXPECT_FALSE(manifest_matches_catalog(invalid, bad_entry));
}
