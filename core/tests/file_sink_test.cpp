/*
 * Tests the end of a download: putting the partial file in place of its destination, and hashing
 * the received bytes. Both calls find their file through the reservation table by folder and name,
 * which the fixture fills with one entry.
 */
#include "core/file_sink.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/integrity.hpp"
#include "tests/support/process.hpp"

using namespace quarn;

namespace {

class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { table.reserve("docs", "a.txt", dest); }
  static void put(const std::filesystem::path& p, std::string_view text) { std::ofstream(p) << text; }
  static std::string get(const std::filesystem::path& p) { return quarn::testing::read_file_text(p.string()); }

  // Declared before dest and partial, whose initializers use its path.
  quarn::testing::TempDir dir;
  std::filesystem::path dest = std::filesystem::path(dir.path()) / "a.txt";
  std::filesystem::path partial = std::filesystem::path(dir.path()) / "a.txt.quarn";
  ReservationTable table;
};

}  // namespace

TEST_F(FileSinkTest, CommitReplacesExistingDestination) {
  put(dest, "old");
  put(partial, "new");
  auto done = commit_file(table, "docs", "a.txt");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, dest);
  EXPECT_EQ(get(dest), "new");
  EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST_F(FileSinkTest, CommitWithoutPartialFailsAndChangesNothing) {
  put(dest, "old");
  auto done = commit_file(table, "docs", "a.txt");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::Io);
  // The system's own reason must reach the message, not just the error kind.
  EXPECT_NE(done.error().message.find("No such file"), std::string::npos) << done.error().message;
  EXPECT_EQ(get(dest), "old");
}

TEST_F(FileSinkTest, UnreservedPathTouchesNoFile) {
  put(partial, "new");
  // This partial file exists, so only the missing reservation can make b.txt fail.
  put(std::filesystem::path(dir.path()) / "b.txt.quarn", "other");
  // The last pair joins to the same text as the reserved one; folder and name must still be
  // matched separately.
  for (auto [folder, name] : {std::pair{"docs", "b.txt"}, {"", "a.txt"}, {"docs/a.txt", ""}}) {
    auto done = commit_file(table, folder, name);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "destination was not reserved");
    auto hashed = hash_stored_file(table, folder, name);
    ASSERT_FALSE(hashed);
    EXPECT_EQ(hashed.error().message, "destination was not reserved");
  }
  EXPECT_EQ(get(partial), "new");
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(FileSinkTest, HashStoredFileHashesThePartialFile) {
  // Different bytes at the destination show which of the two files was hashed.
  put(dest, "old");
  put(partial, "received bytes");
  auto h = hash_stored_file(table, "docs", "a.txt");
  ASSERT_TRUE(h) << h.error().message;
  const std::string_view want = "received bytes";
  EXPECT_EQ(*h, blake3_hash({reinterpret_cast<const std::uint8_t*>(want.data()), want.size()}));
}
