// The receive selection: the typed answer, the listing, and re-selection after a reconnect.

#include "agent/jobs/selection.hpp"

#include <gtest/gtest.h>

#include "transport/tests/quic_loopback.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;

// Every line is parsed against three offered files, so the valid indices are 0, 1 and 2.
TEST(PickAnswer, Table) {
  struct Case {
    const char* line;
    std::vector<std::uint32_t> want;
  };
  // Blank input, including a non-breaking space, and "a" or "all" in either letter case select
  // everything. Pieces that are not a valid index are dropped one by one, so an answer made only
  // of such pieces selects nothing instead of falling back to all. 4294967296 does not fit in 32
  // bits; 4294967295 fits but is out of range.
  const std::vector<Case> cases = {
      {"2, 0, 2, 7, x", {2, 0, 2}},  // in the order typed; the caller sorts
      {" ALL ", {0, 1, 2}},
      {"A", {0, 1, 2}},
      {"a", {0, 1, 2}},
      {"", {0, 1, 2}},
      {"\t\u00a0", {0, 1, 2}},
      {"+1", {1}},
      {"-1", {}},
      {"1-2", {}},
      {"4294967296", {}},
      {"4294967295", {}},
      {",,1,,", {1}},
      {"+", {}},
      {"al", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pick_answer(c.line, 3), c.want) << c.line;
}

TEST(OfferedListing, SizesAndSafeNames) {
  std::vector<FileManifest> files(2);
  files[0].name = "a.txt";
  files[0].size = 512;
  files[1].name = "evil\x1b[2J\u202e.txt";
  files[1].size = 314'572'800;
  EXPECT_EQ(offered_files_listing(files),
            "offered files (2):\n  [0] a.txt (512 B)\n  [1] evil\\u{1b}[2J\\u{202e}.txt (314.6 MB)\n");
}

// A terminal that records what is written and answers with a scripted line.
struct FakeTerminal {
  std::string written;
  std::optional<std::string> answer;
  int reads = 0;
  // Both callbacks keep a pointer to this object, so it must outlive the terminal it hands out.
  SelectionTerminal terminal() {
    SelectionTerminal t;
    t.write = [this](std::string_view s) { written += s; };
    t.read_line = [this]() {
      ++reads;
      return answer;
    };
    return t;
  }
};

// The sizes stay at their default of zero, which is why the listing shows "0 B".
std::vector<FileManifest> files_of(std::size_t n) {
  std::vector<FileManifest> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i].name = "f" + std::to_string(i);
  return out;
}

// The saved choice and the finished files are shared by all select() calls of one test, so a
// second call behaves like the selection after a reconnect.
class SelectFilesTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  std::shared_ptr<SavedSelection> saved = std::make_shared<SavedSelection>();
  std::shared_ptr<FinishedFiles> finished = std::make_shared<FinishedFiles>();
  FakeTerminal term;

  SelectionResult select(SelectMode mode, std::size_t n) {
    SelectionResult out;
    // The coroutine writes to locals of this function by reference, so run_on must not return
    // before it has finished.
    run_on(rt, [&]() -> asio::awaitable<void> {
      auto step = select_files(saved, mode, finished, files_of(n), term.terminal());
      out = co_await std::move(step);
    }());
    return out;
  }
};

// The parser yields 2, 0, 2 for this line; the selection then sorts it and removes the repeat, and
// saves the cleaned list.
TEST_F(SelectFilesTest, PromptedAnswerIsSortedAndSaved) {
  term.answer = "2, 0, 2, 7, x";
  SelectionResult r = select(SelectPick{}, 3);
  EXPECT_EQ(r.indices, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_FALSE(r.all);
  EXPECT_EQ(term.reads, 1);
  EXPECT_NE(term.written.find("offered files (3):\n  [0] f0 (0 B)\n"), std::string::npos);
  EXPECT_NE(term.written.find("Select files to receive [Enter = all, or comma-separated indices]: "), std::string::npos);
  EXPECT_EQ(saved->indices, (std::vector<std::uint32_t>{0, 2}));
}

// An answer of nullopt stands for input that could not be read, and it counts like pressing Enter.
TEST_F(SelectFilesTest, ReadErrorSelectsEverything) {
  term.answer = std::nullopt;
  EXPECT_EQ(select(SelectPick{}, 3).indices, (std::vector<std::uint32_t>{0, 1, 2}));
}

// A front end without a terminal: nothing is listed, and a pick takes every file as at the end of
// input; one that only reads is asked without a listing.
TEST_F(SelectFilesTest, WithoutATerminalAPickTakesEveryFile) {
  SelectionResult r;
  run_on(rt, [&]() -> asio::awaitable<void> {
    auto step = select_files(saved, SelectPick{}, finished, files_of(3));
    r = co_await std::move(step);
  }());
  EXPECT_EQ(r.indices, (std::vector<std::uint32_t>{0, 1, 2}));

  // A fresh saved choice is needed here: the call above stored one, and it would be reused without
  // asking.
  saved = std::make_shared<SavedSelection>();
  term.answer = "1";
  SelectionTerminal reads_only = term.terminal();
  reads_only.write = nullptr;
  run_on(rt, [&]() -> asio::awaitable<void> {
    auto step = select_files(saved, SelectPick{}, finished, files_of(3), reads_only);
    r = co_await std::move(step);
  }());
  EXPECT_EQ(r.indices, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(term.reads, 1);
  EXPECT_EQ(term.written, "");
}

// Index 9 is out of range for three files and 2 is given twice, which leaves 0 and 2.
TEST_F(SelectFilesTest, ListedIndicesAreCleanedWithoutAsking) {
  EXPECT_EQ(select(SelectListed{{2, 2, 0, 9}}, 3).indices, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(term.reads, 0);
}

TEST_F(SelectFilesTest, ReconnectReusesTheSavedChoiceMinusFinishedFilesSilently) {
  EXPECT_EQ(select(SelectAll{}, 3).indices, (std::vector<std::uint32_t>{0, 1, 2}));
  finished->paths[0] = "/in/f0";
  finished->paths[2] = "/in/f2";
  term.written.clear();
  term.answer = "0";
  // The saved choice wins over both the new mode and the scripted answer "0": 0, 1, 2 without the
  // finished 0 and 2 leaves 1.
  EXPECT_EQ(select(SelectPick{}, 3).indices, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(term.written, "");
  EXPECT_EQ(term.reads, 0);
  finished->paths[1] = "/in/f1";
  // When every chosen file is finished the result is empty; it does not turn into a selection of
  // all files.
  EXPECT_TRUE(select(SelectPick{}, 3).indices.empty());
}

// The listing is still written, but no question follows it.
TEST_F(SelectFilesTest, AllFilesStepNeverReadsTheTerminal) {
  SelectionResult r;
  run_on(rt, [&]() -> asio::awaitable<void> {
    auto step = select_all_files(saved, finished, files_of(4), term.terminal());
    r = co_await std::move(step);
  }());
  EXPECT_EQ(r.indices, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(term.reads, 0);
  EXPECT_NE(term.written.find("offered files (4):"), std::string::npos);
}

}  // namespace
}  // namespace quarn
