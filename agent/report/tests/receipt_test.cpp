// The delivery receipt: its file name, its exact JSON, and where it is written.

#include "agent/report/receipt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/env.hpp"
#include "tests/support/process.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace quarn::testing;

// Reads in binary mode, so line ends are not translated and the comparison with the encoded
// receipt is byte for byte.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ReceiptName, KeepsOnlySafeCharacters) {
  // The colon, the slash and the space are dropped, not replaced, so the neighbouring characters
  // close up.
  EXPECT_EQ(receipt_file_name("Ab:12/cd ef_-"), "quarn-receipt-Ab12cdef_-.json");
  EXPECT_EQ(receipt_file_name(std::string(100, 'x')), "quarn-receipt-" + std::string(64, 'x') + ".json");
  // With dots and slashes gone nothing is left, so the fallback name is used and no path step gets
  // through.
  EXPECT_EQ(receipt_file_name("../..//:"), "quarn-receipt-unknown.json");
  // Two accented letters in UTF-8: their bytes lie outside the ASCII ranges, so each one is
  // dropped.
  EXPECT_EQ(receipt_file_name("\xc3\xa9\xc3\xa9"), "quarn-receipt-unknown.json");
  EXPECT_EQ(receipt_file_name(""), "quarn-receipt-unknown.json");
}

// Compares the whole text, so key order, indentation and spacing are part of the contract; a new
// field or a changed order fails here.
TEST(ReceiptJson, ExactIndentedForm) {
  DeliveryReceipt r;
  r.transfer_id = "t1";
  r.received_at_ms = 1700000000123;
  r.transport = "quic";
  r.relayed = true;
  r.sas = "12 34";
  r.peer_fingerprint = "ab";
  // The second member is rel_path; being empty, it must leave no relPath key in the first file's
  // object.
  ReceiptFile a{"a.txt", "", 3, {}, "/in/a.txt", true};
  // Bytes 0 to 31 give "000102...1f", which shows the byte order, the leading zeros and the
  // lower-case digits of the hash.
  for (std::uint8_t i = 0; i < 32; ++i) a.root_hash[i] = i;
  // The quotes in the name must come out escaped, and this entry has a rel_path, so the key
  // appears after name.
  ReceiptFile b{"b \"q\".txt", "docs/b \"q\".txt", 0, {}, "/in/docs/b.txt", true};
  r.files = {a, b};
  EXPECT_EQ(encode_receipt(r),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"transferId\": \"t1\",\n"
            "  \"receivedAtMs\": 1700000000123,\n"
            "  \"transport\": \"quic\",\n"
            "  \"relayed\": true,\n"
            "  \"sas\": \"12 34\",\n"
            "  \"peerFingerprint\": \"ab\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"name\": \"a.txt\",\n"
            "      \"size\": 3,\n"
            "      \"rootHash\": \"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\",\n"
            "      \"savedPath\": \"/in/a.txt\",\n"
            "      \"verified\": true\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"b \\\"q\\\".txt\",\n"
            "      \"relPath\": \"docs/b \\\"q\\\".txt\",\n"
            "      \"size\": 0,\n"
            "      \"rootHash\": \"0000000000000000000000000000000000000000000000000000000000000000\",\n"
            "      \"savedPath\": \"/in/docs/b.txt\",\n"
            "      \"verified\": true\n"
            "    }\n"
            "  ]\n"
            "}");
  r.files.clear();
  const std::string empty = encode_receipt(r);
  // An empty list stays on one line as [] and the closing brace is the last character.
  EXPECT_NE(empty.find("  \"files\": []\n}"), std::string::npos) << empty;
  EXPECT_EQ(empty.back(), '}');
}

// Transport numbers 2, 0 and 1 are checked against their words, along with the fields copied from
// the manifest.
TEST(ReceiptBuild, SessionAndFiles) {
  FileManifest m;
  m.name = "a";
  m.rel_path = "d/a";
  m.size = 9;
  m.root_hash[0] = 0xab;
  const DeliveryReceipt r = build_receipt(ReceiptSession{"sas", "fp", 2, false}, "tid", {{m, "/x/d/a"}});
  EXPECT_EQ(r.schema, 1u);
  EXPECT_EQ(r.transport, "https");
  EXPECT_EQ(r.transfer_id, "tid");
  // A lower bound in the year 2020 tells milliseconds from seconds: a count in seconds would be
  // about a thousand times too small.
  EXPECT_GT(r.received_at_ms, 1'600'000'000'000u);
  // ASSERT, because the lines below index files[0].
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].rel_path, "d/a");
  EXPECT_EQ(r.files[0].saved_path, "/x/d/a");
  EXPECT_TRUE(r.files[0].verified);
  EXPECT_EQ(build_receipt(ReceiptSession{"", "", 0, false}, "", {}).transport, "auto");
  EXPECT_EQ(build_receipt(ReceiptSession{"", "", 1, false}, "", {}).transport, "quic");
}

TEST(ReceiptDir, TrimmedOrNone) {
  {
    EnvOverride env({{"QUARN_RECEIPT_DIR", "  \t "}});
    EXPECT_FALSE(receipt_dir());
  }
  // The override ended with the block above, so this sees the surrounding environment and needs
  // the variable to be unset or blank there.
  EXPECT_FALSE(receipt_dir());
  EnvOverride env({{"QUARN_RECEIPT_DIR", " out/receipts "}});
  EXPECT_EQ(receipt_dir(), fs::path("out/receipts"));
}

TEST(ReceiptWrite, CreatesFoldersAndReplacesTheSameId) {
  TempDir dir{"quarn-receipt"};
  const fs::path folder = fs::path(dir.path()) / "out" / "receipts";
  DeliveryReceipt r;
  // The slash is dropped from the file name, so the receipt lands directly in the folder as t1.
  r.transfer_id = "t/1";
  auto first = write_receipt(folder, r);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (folder / "quarn-receipt-t1.json").string());
  r.sas = "second";
  // The second write has the same id but another sas, so the file must hold the new text, not the
  // first one.
  ASSERT_TRUE(write_receipt(folder, r));
  EXPECT_EQ(slurp(folder / "quarn-receipt-t1.json"), encode_receipt(r));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary left behind
}

// A plain file stands where a parent folder is needed, so create_directories fails and
// write_receipt returns before it opens a temporary.
TEST(ReceiptWrite, FolderThatIsAFileFails) {
  TempDir dir{"quarn-receipt"};
  const fs::path file = fs::path(dir.path()) / "plain";
  std::ofstream(file) << "x";
  auto r = write_receipt(file / "sub", DeliveryReceipt{});
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(file / "sub"));
}

}  // namespace
}  // namespace quarn
