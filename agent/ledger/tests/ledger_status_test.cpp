/*
 * Checks what ledger_status() reports about rows waiting in memory and about sealed segment files
 * on disk. Each test queues rows with push_row() or writes files with segment(), then compares the
 * counts. Tests that need files call sign_in() first; in the one test without it, on_disk is false
 * and only pending rows are counted. Row counts are cached between calls until
 * forget_segment_counts() clears them.
 */
#include "agent/ledger/ledger_status.hpp"

#include <gtest/gtest.h>

#include "agent/ledger/tests/ledger_fixture.hpp"
#include "core/sealed.hpp"

namespace fs = std::filesystem;

namespace quarn {
namespace {

class LedgerStatusTest : public test::LedgerTest {
 protected:
  // A sealed segment holding `rows` connect rows.
  fs::path segment(const std::string& name, int rows) {
    fs::create_directories(diag_dir());
    std::vector<Row> list;
    for (int i = 0; i < rows; ++i) list.push_back(connect_row(static_cast<std::uint64_t>(i)));
    // The file is written directly, not through flush_ledger(), so a test can choose the name and
    // with it the time the status reports.
    const fs::path p = diag_dir() / name;
    auto written = write_sealed_file(p, encode_segment(list));
    EXPECT_TRUE(written) << written.error().message;
    return p;
  }
};

TEST_F(LedgerStatusTest, SignedOutCountsOnlyQueuedRows) {
  push_row(connect_row(1));
  push_row(connect_row(2));
  const auto st = ledger_status();
  EXPECT_FALSE(st.on_disk);
  EXPECT_EQ(st.pending, 2u);
  EXPECT_EQ(st.segments, 0u);
  EXPECT_EQ(st.rows, 0u);
  EXPECT_FALSE(st.oldest);
  EXPECT_FALSE(st.newest);
}

TEST_F(LedgerStatusTest, CountsSegmentsRowsBytesAndNameTimes) {
  sign_in();
  const auto a = segment("ledger-100.qrp", 1);
  const auto b = segment("ledger-300.qrp", 3);
  const auto c = segment("ledger-200-1.qrp", 2);
  test::write_bytes(diag_dir() / "notes.txt", "not a segment");
  push_row(connect_row(9));
  // The text file counts nowhere, the rows add up to 1 + 3 + 2 = 6, and the queued row stays apart
  // in pending.
  const auto st = ledger_status();
  EXPECT_TRUE(st.on_disk);
  EXPECT_EQ(st.oldest, 100u);
  EXPECT_EQ(st.newest, 300u);
  EXPECT_EQ(st.segments, 3u);
  EXPECT_EQ(st.rows, 6u);
  EXPECT_EQ(st.pending, 1u);
  EXPECT_EQ(st.total_bytes, fs::file_size(a) + fs::file_size(b) + fs::file_size(c));
}

TEST_F(LedgerStatusTest, ASecondCallUsesTheCachedCounts) {
  sign_in();
  const auto p = segment("ledger-100.qrp", 4);
  EXPECT_EQ(ledger_status().rows, 4u);
  // Same size, unreadable content: only a fresh read would notice.
  const auto size = fs::file_size(p);
  test::write_bytes(p, std::string(size, 'x'));
  EXPECT_EQ(ledger_status().rows, 4u);
  forget_segment_counts();
  const auto st = ledger_status();
  EXPECT_EQ(st.rows, 0u);
  EXPECT_EQ(st.segments, 1u);
  EXPECT_EQ(st.total_bytes, size);
}

TEST_F(LedgerStatusTest, ADeletedSegmentLeavesTheCountAndTheCache) {
  sign_in();
  const auto gone = segment("ledger-100.qrp", 4);
  segment("ledger-200.qrp", 1);
  EXPECT_EQ(ledger_status().rows, 5u);
  const auto size = fs::file_size(gone);
  fs::remove(gone);
  // This call must come before the file is recreated, because it drops the 4 rows cached for the
  // deleted path. Had they stayed, the file of the same path and size below would match them and
  // give 5 rows, not 1.
  auto st = ledger_status();
  EXPECT_EQ(st.segments, 1u);
  EXPECT_EQ(st.rows, 1u);
  EXPECT_EQ(st.oldest, 200u);
  // A file of the old path and size is read afresh, not taken from the cache.
  test::write_bytes(gone, std::string(size, 'x'));
  st = ledger_status();
  EXPECT_EQ(st.segments, 2u);
  EXPECT_EQ(st.rows, 1u);
}

TEST_F(LedgerStatusTest, UndecodableSegmentsCountFilesButNoRows) {
  sign_in();
  segment("ledger-5.qrp", 2);
  fs::create_directories(diag_dir());
  // Properly sealed, but the JSON has no "rows" key, so decode_segment() refuses it. The file
  // still counts, and its name still supplies the newest time.
  ASSERT_TRUE(write_sealed_file(diag_dir() / "ledger-6.qrp", std::string_view("{\"v\":1}")));
  const auto st = ledger_status();
  EXPECT_EQ(st.segments, 2u);
  EXPECT_EQ(st.rows, 2u);
  EXPECT_EQ(st.newest, 6u);
}

TEST_F(LedgerStatusTest, FlushedRowsMoveFromPendingToSegments) {
  sign_in();
  for (std::uint64_t i = 0; i < 3; ++i) push_row(connect_row(i));
  EXPECT_EQ(ledger_status().pending, 3u);
  flush_ledger();
  const auto st = ledger_status();
  EXPECT_EQ(st.pending, 0u);
  EXPECT_EQ(st.segments, 1u);
  EXPECT_EQ(st.rows, 3u);
}

}  // namespace
}  // namespace quarn
