// The diagnostics routes over sealed segments the command line's writer would leave: what counts
// as a segment, the summary's figures whatever the listing order, the row counts kept per size,
// a locked profile, and a clear that deletes every ledger file but nothing else, going on past a
// file that will not go.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/ledger/tests/ledger_fixture.hpp"
#include "core/json.hpp"
#include "tests/support/daemon/in_process.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;

class DiagnosticsRoutes : public quarn::test::LedgerTest {
 protected:
  // A sealed segment of `rows` connect rows.
  void write_segment(const std::string& name, std::size_t rows) {
    std::vector<Row> list;
    for (std::size_t i = 0; i < rows; ++i) list.push_back(connect_row(1000 + i));
    fs::create_directories(diag_dir());
    ASSERT_TRUE(write_sealed_file(diag_dir() / name, encode_segment(list)));
  }
  std::string summary() {
    const auto r = daemon_.client().get("/api/diagnostics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    return r.body;
  }

  quarn::testing::InProcessDaemon daemon_;
};

TEST_F(DiagnosticsRoutes, NobodySignedInShowsTheBufferOnly) {
  push_row(connect_row(1));
  push_row(connect_row(2));
  EXPECT_EQ(summary(),
            R"({"buffered":2,"bytes":0,"enabled":true,"newest":null,"oldest":null,"persisted":false,"rows":0,"segments":0})");
  set_ledger_enabled(false);
  EXPECT_EQ(summary(),
            R"({"buffered":0,"bytes":0,"enabled":false,"newest":null,"oldest":null,"persisted":false,"rows":0,"segments":0})");

  const auto cleared = daemon_.client().post("/api/diagnostics/clear");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, R"({"ok":true,"removed":0})");
}

TEST_F(DiagnosticsRoutes, SegmentsAreCountedByNameAndTheirRowsKeptPerSize) {
  sign_in();
  // Written newest first, so a listing in creation order is not sorted.
  write_segment("ledger-30.qrp", 3);
  write_segment("ledger-12-x.qrp", 2);
  write_segment("ledger-+20-1.qrp", 1);
  for (const char* not_segment : {"ledger-abc.qrp", "ledger-.qrp", "ledger-1.txt", "ledger-99x.qrp"})
    write_segment(not_segment, 1);
  std::uint64_t bytes = 0;
  for (const char* name : {"ledger-30.qrp", "ledger-12-x.qrp", "ledger-+20-1.qrp"}) bytes += fs::file_size(diag_dir() / name);
  EXPECT_EQ(summary(), R"({"buffered":0,"bytes":)" + std::to_string(bytes) +
                           R"(,"enabled":true,"newest":30,"oldest":12,"persisted":true,"rows":6,"segments":3})");

  // A grown segment is read again.
  write_segment("ledger-30.qrp", 5);
  auto shown = json::parse(summary());
  ASSERT_TRUE(shown);
  EXPECT_EQ(json::to_string(*shown->as_object()->find("rows")), "8");

  // A segment that goes leaves the cache: the file put in its place, of the same size, is read
  // anew and does not decode.
  const auto size = fs::file_size(diag_dir() / "ledger-30.qrp");
  fs::remove(diag_dir() / "ledger-30.qrp");
  shown = json::parse(summary());
  EXPECT_EQ(json::to_string(*shown->as_object()->find("segments")), "2");
  const std::string plain = encode_segment(std::vector<Row>(5, connect_row(1000)));
  ASSERT_TRUE(write_sealed_file(diag_dir() / "ledger-30.qrp", std::string(plain.size(), '#')));
  ASSERT_EQ(fs::file_size(diag_dir() / "ledger-30.qrp"), size);
  shown = json::parse(summary());
  EXPECT_EQ(json::to_string(*shown->as_object()->find("rows")), "3");
  EXPECT_EQ(json::to_string(*shown->as_object()->find("segments")), "3");
}

TEST_F(DiagnosticsRoutes, ALockedProfileCountsSizesButNoRows) {
  sign_in();
  write_segment("ledger-5.qrp", 4);
  const auto size = fs::file_size(diag_dir() / "ledger-5.qrp");
  // The same account in a process that holds no key for it.
  forget_segment_counts();
  derive_profile_key(std::nullopt);
  EXPECT_EQ(summary(), R"({"buffered":0,"bytes":)" + std::to_string(size) +
                           R"(,"enabled":true,"newest":5,"oldest":5,"persisted":false,"rows":0,"segments":1})");
}

TEST_F(DiagnosticsRoutes, ClearDeletesTheLedgerFilesOnly) {
  sign_in();
  const auto client = daemon_.client();
  auto bad = client;
  bad.csrf = "wrong";
  EXPECT_EQ(bad.post("/api/diagnostics/clear").status, 403);

  // Only the salt: deleted, not counted.
  fs::create_directories(diag_dir());
  quarn::test::write_bytes(diag_dir() / "salt.qrp", "salt");
  EXPECT_EQ(client.post("/api/diagnostics/clear").body, R"({"ok":true,"removed":0})");
  EXPECT_FALSE(fs::exists(diag_dir() / "salt.qrp"));

  write_segment("ledger-7.qrp", 1);
  write_segment("ledger-8-2.qrp", 1);
  write_segment("ledger-abc.qrp", 1);
  quarn::test::write_bytes(diag_dir() / "ledger-9.qrp.qrtmp", "half");
  quarn::test::write_bytes(diag_dir() / "notes.txt", "mine");
  push_row(connect_row(3));
  const auto cleared = client.post("/api/diagnostics/clear", "not json");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, R"({"ok":true,"removed":2})");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(diag_dir())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"ledger-abc.qrp", "notes.txt"}));
  EXPECT_EQ(pending_rows().size(), 0u);
  EXPECT_EQ(summary(),
            R"({"buffered":0,"bytes":0,"enabled":true,"newest":null,"oldest":null,"persisted":true,"rows":0,"segments":0})");
}

TEST_F(DiagnosticsRoutes, ASegmentThatWillNotGoFailsTheClearAfterTheRestWent) {
  sign_in();
  write_segment("ledger-1.qrp", 1);
  write_segment("ledger-3.qrp", 1);
  // A folder in a segment's place, not empty, cannot be removed as a file.
  fs::create_directories(diag_dir() / "ledger-2.qrp");
  quarn::test::write_bytes(diag_dir() / "ledger-2.qrp" / "inside", "x");
  const auto cleared = daemon_.client().post("/api/diagnostics/clear");
  EXPECT_EQ(cleared.status, 500);
  EXPECT_TRUE(cleared.body.starts_with("remove " + (diag_dir() / "ledger-2.qrp").string() + ": ")) << cleared.body;
  EXPECT_FALSE(fs::exists(diag_dir() / "ledger-1.qrp"));
  EXPECT_FALSE(fs::exists(diag_dir() / "ledger-3.qrp"));
  EXPECT_TRUE(fs::exists(diag_dir() / "ledger-2.qrp"));
}

}  // namespace
}  // namespace quarn::webd
