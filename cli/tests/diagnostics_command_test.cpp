// `quarn diagnostics status|clear` over a real ledger folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/ledger/tests/ledger_fixture.hpp"
#include "cli/commands/diagnostics.hpp"
#include "cli/shell/output.hpp"
#include "cli/tests/command_output.hpp"
#include "core/sealed.hpp"
#include <fmt/core.h>
#include <algorithm>

namespace fs = std::filesystem;

namespace quarn::cli {
namespace {

using Outcome = testing::CommandOutput;

// Runs the diagnostics command in process against the fixture's ledger folder and compares its
// captured output and its effect on disk. A test arranges state first (signed in or not, segment
// files, rows still queued in memory), then calls `run`, then checks the result, the exact text,
// and what is left. Signing in decides whether records count as stored: without it, status says
// that they live in memory only. Clear is checked for both halves, the files in the folder and the
// queued rows.
class DiagCmd : public quarn::test::LedgerTest {
 protected:
  // `json` is read when the command runs, so a test that wants JSON output has to set it before
  // this call.
  Outcome run(DiagnosticsCommand command) {
    return testing::capture_command([&] { return run_diag_command(command, Output(json)); });
  }
  // Seals `rows` rows built from the numbers 0 to rows - 1 into one file and returns its path. The
  // tests that use it sign in first.
  fs::path segment(const std::string& name, int rows) {
    fs::create_directories(diag_dir());
    std::vector<Row> list;
    for (int i = 0; i < rows; ++i) list.push_back(connect_row(static_cast<std::uint64_t>(i)));
    const fs::path p = diag_dir() / name;
    EXPECT_TRUE(write_sealed_file(p, encode_segment(list)));
    return p;
  }
  bool json = false;  // the invocation's --json
};

constexpr std::string_view NOT_ON_DISK =
    "Not stored on disk: no signed-in account with an unlocked profile,\n"
    "so records are kept in memory for this run only and are dropped when\n"
    "this command exits. Sign in with `quarn login`.\n";

TEST_F(DiagCmd, StatusSignedOutHasNoRangeAndTheInMemoryParagraph) {
  auto o = run(diagnostics::Status{});
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.out, "Recording: on\nStored: 0 record(s) in 0 file(s), 0 bytes\n" + std::string(NOT_ON_DISK));
}

TEST_F(DiagCmd, StatusOfAFolderShowsCountsAndTheUtcRange) {
  sign_in();
  const auto a = segment("ledger-1741305600.qrp", 2);  // 2025-03-07 00:00 UTC
  // One second before the next segment, yet on the earlier UTC day: 1741391999 + 1 = 1741392000.
  // The `-1` suffix must not keep the file from being counted.
  const auto b = segment("ledger-1741391999-1.qrp", 1);  // 2025-03-07 23:59:59 UTC
  const auto c = segment("ledger-1741392000.qrp", 3);  // 2025-03-08
  // Switching recording off changes the first line only; what is already stored is still counted,
  // 2 + 1 + 3 = 6 records.
  quarn::test::write_bytes(account_dir() / "gui_settings.json", R"({"diagnostics_enabled":false})");
  auto o = run(diagnostics::Status{});
  ASSERT_TRUE(o.result);
  const auto bytes = fs::file_size(a) + fs::file_size(b) + fs::file_size(c);
  EXPECT_EQ(o.out, fmt::format("Recording: off (quarn config set diagnostics_enabled true)\n"
                               "Stored: 6 record(s) in 3 file(s), {} bytes\nRange: 2025-03-07 .. 2025-03-08\n",
                               bytes));
}

TEST_F(DiagCmd, StatusAsJson) {
  json = true;
  // Nobody is signed in, so this row shows up as `buffered` 1 while `rows` and `segments` stay 0,
  // and the range ends are null.
  push_row(connect_row(1));
  auto o = run(diagnostics::Status{});
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.out,
            "{\"buffered\":1,\"bytes\":0,\"enabled\":true,\"event\":\"diagnostics\",\"newest\":null,\"oldest\":null,"
            "\"persisted\":false,\"rows\":0,\"segments\":0}\n");
}

TEST_F(DiagCmd, ClearWithoutConfirmOnlyWarnsEvenUnderJson) {
  sign_in();
  const auto a = segment("ledger-100.qrp", 2);
  push_row(connect_row(1));
  for (bool as_json : {false, true}) {
    json = as_json;
    auto o = run(diagnostics::Clear{false});
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.out, "");
    // The 3 is 2 stored rows plus 1 queued row, while the byte count covers the file alone. The
    // warning is the same plain text on stderr in both modes.
    EXPECT_EQ(o.err, fmt::format("This permanently deletes 3 local diagnostic record(s) ({} bytes)\non this machine. "
                                 "Nothing was ever sent anywhere, so nothing else\nis affected.\n\nRe-run with "
                                 "--confirm to proceed.\n",
                                 fs::file_size(a)));
  }
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(pending_rows().size(), 1u);
}

TEST_F(DiagCmd, ClearRemovesSegmentsSaltAndTemporariesAndCountsSegments) {
  sign_in();
  segment("ledger-100.qrp", 1);
  segment("ledger-200-2.qrp", 1);
  quarn::test::write_bytes(diag_dir() / "salt.qrp", "salt");
  quarn::test::write_bytes(diag_dir() / "x.qrtmp", "partial");
  quarn::test::write_bytes(diag_dir() / "ledger-.qrp", "no number");
  quarn::test::write_bytes(diag_dir() / "notes.txt", "kept");
  push_row(connect_row(1));
  auto o = run(diagnostics::Clear{true});
  ASSERT_TRUE(o.result) << o.result.error().message;
  // Four files disappear, but only the two segments are counted: the salt and the temporary go
  // uncounted.
  EXPECT_EQ(o.out, "Cleared. Removed 2 diagnostics file(s).\n");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(diag_dir())) left.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"ledger-.qrp", "notes.txt"}));
  EXPECT_EQ(pending_rows().size(), 0u);
  EXPECT_EQ(ledger_status().rows, 0u);
}

TEST_F(DiagCmd, ClearWithoutAFolderEmptiesTheQueueAndReportsZero) {
  json = true;
  push_row(connect_row(1));
  auto o = run(diagnostics::Clear{true});
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.out, "{\"event\":\"diagnostics_cleared\",\"removed\":0}\n");
  EXPECT_EQ(pending_rows().size(), 0u);
}

TEST_F(DiagCmd, AFailedRemovalFailsAfterTryingTheRest) {
  sign_in();
  segment("ledger-100.qrp", 1);
  // A folder under a segment's name cannot be removed as a file.
  fs::create_directories(diag_dir() / "ledger-50.qrp" / "inside");
  auto o = run(diagnostics::Clear{true});
  ASSERT_FALSE(o.result);
  EXPECT_TRUE(o.result.error().message.starts_with("remove " + (diag_dir() / "ledger-50.qrp").string() + ": "))
      << o.result.error().message;
  EXPECT_EQ(o.out, "");
  // The failure on one entry must not spare the others: this segment is gone although the command
  // reports an error and no success line.
  EXPECT_FALSE(fs::exists(diag_dir() / "ledger-100.qrp"));
}

}  // namespace
}  // namespace quarn::cli
