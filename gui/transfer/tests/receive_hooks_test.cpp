// The received-files list as the joining session's two hooks keep it: a catalog carries each
// row's state by its key, a stored file marks the requested row it names, and nothing else moves.

#include "gui/transfer/receive_hooks.hpp"

#include <gtest/gtest.h>

namespace quarn::gui {
namespace {

// An entry or row given no rel_path is matched by its name, as the "saved" and "k" cases below
// expect; with a path set, the path is the key.
FileRow row(std::string name, std::uint8_t state, std::string rel_path = {}) {
  FileRow r;
  r.name = std::move(name);
  r.state = state;
  r.rel_path = std::move(rel_path);
  return r;
}

FileManifest entry(std::string name, std::string rel_path = {}, std::uint64_t size = 10) {
  FileManifest m;
  m.name = std::move(name);
  m.rel_path = std::move(rel_path);
  m.size = size;
  return m;
}

// The states come out in row order, so comparing the result with a list checks the number of rows
// and their order as well as each state.
std::vector<std::uint8_t> states(const std::vector<FileRow>& rows) {
  std::vector<std::uint8_t> out;
  for (const FileRow& r : rows) out.push_back(r.state);
  return out;
}

TEST(CatalogHook, RebuildsTheListKeepingStatesByKey) {
  struct Case {
    const char* what;
    std::vector<FileRow> before;
    std::vector<FileManifest> catalog;
    std::vector<std::uint8_t> want;
  };
  // The states seen in these tests: 0 is a file on offer, 1 a requested one, 3 a stored one. In
  // the third case "saved" and "asked" keep 3 and 1, "new" starts at 0 and "gone" has no entry, so
  // {3, 1, 1} becomes {3, 1, 0}. The "k" case carries 2, a value from the later of the two rows,
  // to both new entries.
  const std::vector<Case> cases = {
      {"an empty catalog empties the list", {row("a", 3), row("b", 1)}, {}, {}},
      {"a first catalog offers everything", {}, {entry("a"), entry("b", "d/b")}, {0, 0}},
      {"kept keys keep their state, a new file is offered, a dropped one goes",
       {row("saved", 3), row("asked", 1, "d/asked"), row("gone", 1)},
       {entry("saved"), entry("asked", "d/asked"), entry("new")},
       {3, 1, 0}},
      {"the key is the path: a moved file is offered again under the same name",
       {row("x", 3, "old/x")},
       {entry("x", "new/x")},
       {0}},
      {"two old rows of one key: both new entries of it take the last one's state",
       {row("k", 1), row("k", 2)},
       {entry("k"), entry("k")},
       {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Record and hook have the same epoch, 4, which lets the hook write.
    Shared<SessionStatus> status(SessionStatus{.epoch = 4, .files = c.before});
    on_catalog(CatalogHook{status, 4, {}}, c.catalog);
    EXPECT_EQ(states(status.copy().files), c.want);
  }
}

TEST(CatalogHook, TakesTheNewCatalogsFactsAndStartsRatesAgain) {
  FileRow saved = row("a", 3, "d/a");
  // These three values differ from what the new catalog brings, so a hook that carried the whole
  // old row over, and not just its state, would fail below.
  saved.rate = 5000;
  saved.pending = true;
  saved.hash_eta_ms = 900;
  Shared<SessionStatus> status(SessionStatus{.epoch = 1, .files = {saved}});
  FileManifest m = entry("a", "d/a", 77);
  m.pending = false;
  m.hash_eta_ms = 0;
  on_catalog(CatalogHook{status, 1, {}}, {m});
  // at(0) throws on an empty list, where an index would read past its end.
  const FileRow got = status.copy().files.at(0);
  EXPECT_EQ(got.state, 3);
  EXPECT_EQ(got.rate, 0.0);
  EXPECT_EQ(got.size, 77u);
  EXPECT_FALSE(got.pending);
  EXPECT_EQ(got.hash_eta_ms, 0u);
  EXPECT_EQ(got.rel_path, "d/a");
}

TEST(FileReadyHook, MarksTheRequestedRowThePathNames) {
  struct Case {
    const char* what;
    std::vector<FileRow> before;
    std::string path;
    std::vector<std::uint8_t> want;
  };
  // In the first case "/dl/photos/may/a.jpg" ends in "/photos/may/a.jpg", so the second row wins
  // although the first has the same name. In the second case the path also ends in the characters
  // "a/b.txt", but an "x" stands before them, not a "/". In the third case "b/a.jpg" fails the
  // same way after the "a" of "ab", and the name alone picks the first row.
  const std::vector<Case> cases = {
      {"the path suffix wins over an earlier row of the same name",
       {row("a.jpg", 1), row("a.jpg", 1, "photos/may/a.jpg")},
       "/dl/photos/may/a.jpg",
       {1, 3}},
      {"a suffix counts only at a \"/\" boundary",
       {row("b.txt", 1, "a/b.txt"), row("b.txt", 1, "xa/b.txt")},
       "/dl/xa/b.txt",
       {1, 3}},
      {"no path match: the first requested row of the name",
       {row("a.jpg", 1, "b/a.jpg"), row("a.jpg", 1, "c/a.jpg")},
       "/dl/ab/a.jpg",
       {3, 1}},
      {"two rows of one name: only the requested one",
       {row("same", 0), row("same", 1), row("same", 2)},
       "/dl/same",
       {0, 3, 2}},
      {"a path naming no requested row marks nothing", {row("x.txt", 1), row("y.txt", 3)}, "/dl/y.txt", {1, 3}},
      {"no requested row at all", {row("x.txt", 0)}, "/dl/x.txt", {0}},
      {"a backslash is part of the name", {row("x.txt", 1), row("dir\\x.txt", 1)}, "/dl/dir\\x.txt", {1, 3}},
      {"a relative path as the session gives it", {row("b", 1, "d/e/b")}, "d/e/b", {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shared<SessionStatus> status(SessionStatus{.epoch = 2, .files = c.before});
    auto meter = std::make_shared<ProgressMeter>();
    on_file_ready(FileReadyHook{meter, status, 2, {}}, c.path);
    EXPECT_EQ(states(status.copy().files), c.want);
  }
}

TEST(FileReadyHook, TheRateIsTheLastFilesBytesOverItsTime) {
  struct Case {
    std::uint64_t bytes, ms;
    double rate;
  };
  // Bytes per second from milliseconds: 5000 bytes in 500 ms give 5000 * 1000 / 500 = 10000. A
  // time of 0 gives the rate 0, not a division by zero.
  for (const Case c : {Case{5000, 500, 10000.0}, Case{1000, 0, 0.0}, Case{0, 40, 0.0}, Case{3, 1, 3000.0}}) {
    SCOPED_TRACE(c.ms);
    Shared<SessionStatus> status(SessionStatus{.epoch = 1, .files = {row("f", 1)}});
    auto meter = std::make_shared<ProgressMeter>();
    // The hook takes its figures from the meter, so they have to be there before it runs.
    meter->last_file_bytes = c.bytes;
    meter->last_file_ms = c.ms;
    on_file_ready(FileReadyHook{meter, status, 1, {}}, "/dl/f");
    EXPECT_EQ(status.copy().files.at(0).rate, c.rate);
    // The row is marked as stored even when no rate could be worked out.
    EXPECT_EQ(status.copy().files.at(0).state, 3);
  }
}

TEST(ReceiveHooks, WriteNothingOnceTheSessionsEpochPassed) {
  Shared<SessionStatus> status(SessionStatus{.epoch = 9, .files = {row("f", 1)}});
  // The hooks carry epoch 8 against the record's 9. If the check were missing, the empty catalog
  // would clear the list, and the file event would turn the row's 1 into 3.
  on_catalog(CatalogHook{status, 8, {}}, {});
  on_file_ready(FileReadyHook{std::make_shared<ProgressMeter>(), status, 8, {}}, "/dl/f");
  // Whole rows are compared, so a changed rate would show as well as a changed state.
  EXPECT_EQ(status.copy().files, std::vector<FileRow>{row("f", 1)});
}

}  // namespace
}  // namespace quarn::gui
