/*
 * Table-driven checks of the display formatters, the free-name search, the listing comparators and
 * the parallel scan. A table row usually holds one input and the exact text or order expected, and
 * a loop runs the rows and prints the input of one that fails. The rate unit, the storage unit and
 * the TZ variable outlive a single call, so the tests that change them set them before formatting
 * and put them back at the end. The path test works in a temporary directory, and the ordering
 * tests run the comparators through the standard sorts.
 */
#include "gui/format/format.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui/app/parallel_scan.hpp"
#include "gui/format/names.hpp"
#include "gui/format/orderings.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

// Rates go in as bytes per second whichever unit is shown: 125,000,000 times 8 is exactly 1 Gbps.
// The byte unit also picks its step before rounding, so 999,999 stays below the MB/s step and
// reads 1000 KB/s.
TEST(Format, RatesInBothUnits) {
  struct Case {
    bool bytes;
    double rate;
    const char* expected;
  };
  const Case cases[] = {
      {false, 124'999'999, "1000 Mbps"},  // the threshold reads the unrounded 999.999992
      {false, 125'000'000, "1.00 Gbps"},
      {false, 0, "0 Mbps"},
      {false, std::numeric_limits<double>::quiet_NaN(), "nan Mbps"},
      {true, 999'999, "1000 KB/s"},
      {true, 1'000'000, "1.0 MB/s"},
      {true, 0, "0 KB/s"},
      {true, 2'345'000'000, "2.35 GB/s"},
  };
  for (const Case& c : cases) {
    set_rate_in_bytes(c.bytes);
    EXPECT_EQ(format_rate(c.rate), c.expected) << c.rate;
  }
  // The last row leaves the byte unit on, and the setting would carry over into later tests of the
  // same process.
  set_rate_in_bytes(false);
}

// Decimal steps by 1000 with one decimal. Gigabytes shows two decimals in GB from 10,000,000 bytes
// on and reads like Decimal below that. Binary steps by 1024 and stops at TiB, so larger counts
// grow in front of the unit. The same 314,572,800 bytes are 314.6 MB or 300.0 MiB, being 300 times
// 1024 times 1024.
TEST(Format, BytesInEachStorageMode) {
  struct Case {
    StorageUnits mode;
    std::int64_t n;
    const char* expected;
  };
  // The LL suffix makes the whole product 64-bit; 1024 to the fourth power does not fit a 32-bit
  // int.
  constexpr std::int64_t TIB = 1024LL * 1024 * 1024 * 1024;
  const Case cases[] = {
      {StorageUnits::Decimal, 999, "999 B"},
      {StorageUnits::Decimal, 1000, "1.0 KB"},
      {StorageUnits::Decimal, 999'999, "1000.0 KB"},
      {StorageUnits::Decimal, 12'345'678, "12.3 MB"},
      {StorageUnits::Decimal, -5, "-5 B"},
      {StorageUnits::Decimal, 314'572'800, "314.6 MB"},
      {StorageUnits::Decimal, 1'073'741'824, "1.1 GB"},
      {StorageUnits::Gigabytes, 1'073'741'824, "1.07 GB"},
      {StorageUnits::Binary, 314'572'800, "300.0 MiB"},
      {StorageUnits::Gigabytes, 9'999'999, "10.0 MB"},
      {StorageUnits::Gigabytes, 10'000'000, "0.01 GB"},
      {StorageUnits::Gigabytes, 1'500'000'000, "1.50 GB"},
      {StorageUnits::Binary, 1023, "1023 B"},
      {StorageUnits::Binary, 1024, "1.0 KiB"},
      {StorageUnits::Binary, 1536, "1.5 KiB"},
      {StorageUnits::Binary, TIB * 1024, "1024.0 TiB"},
      {StorageUnits::Binary, TIB * 2048, "2048.0 TiB"},
  };
  for (const Case& c : cases) {
    set_storage_units(c.mode);
    EXPECT_EQ(format_bytes(c.n), c.expected) << c.n;
  }
  set_storage_units(StorageUnits::Decimal);
}

// The UTC formatter takes seconds and the local ones take milliseconds. Times before 1970 round
// down, so second -1 falls in the last minute of 1969.
TEST(Format, UtcAndLocalTimes) {
  struct Case {
    std::int64_t secs;
    const char* expected;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00"},
      {-1, "1969-12-31 23:59"},
      {951'782'400, "2000-02-29 00:00"},
      {1'709'622'540, "2024-03-05 07:09"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_utc_datetime(c.secs), c.expected) << c.secs;

  // Local times under a fixed zone; far outside the calendar they are empty.
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv runs, because changing the variable may invalidate the text getenv
  // pointed to. After this, old_tz only tells whether TZ was set at all.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library read the new TZ; not every local-time call does so by itself.
  tzset();
  EXPECT_EQ(short_local_time(1'709'622'540'000), "05.03 07:09");
  // One millisecond before the epoch. Dividing toward zero would give second 0 and the text 01.01
  // 00:00.
  EXPECT_EQ(short_local_time(-1), "31.12 23:59");
  // The 999 milliseconds are dropped, not rounded up to second 06.
  EXPECT_EQ(format_local_datetime(1'709'622'545'999), "2024-03-05 07:09:05");
  EXPECT_EQ(short_local_time(std::numeric_limits<std::int64_t>::max()), "");
  EXPECT_EQ(format_local_datetime(std::numeric_limits<std::int64_t>::min()), "");
  // An unset TZ and an empty one mean different zones to the C library, so a variable that was
  // missing is removed again instead of being set to "".
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// The ETA goes in as milliseconds, and zero or less gives no text. Part seconds are dropped:
// 3,599,999 is 3,599 whole seconds, or 59:59. From one hour on the minutes get two digits: 3,909
// seconds are 3,600 + 300 + 9, or 1:05:09.
TEST(Format, EtaEllipsisAndCalendarDays) {
  const std::pair<std::int64_t, const char*> etas[] = {
      {0, ""},
      {-5, ""},
      {247'000, " \u00B7 ETA 4:07"},
      {3'599'999, " \u00B7 ETA 59:59"},
      {3'600'000, " \u00B7 ETA 1:00:00"},
      {3'909'000, " \u00B7 ETA 1:05:09"},
  };
  for (const auto& [ms, expected] : etas) EXPECT_EQ(format_eta(ms), expected) << ms;

  // The limit includes the ellipsis: ten letters cut to 9 keep eight and the sign. A text exactly
  // at the limit stays whole.
  const std::tuple<const char*, std::size_t, const char*> cuts[] = {
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghij", 9, "abcdefgh\u2026"},
      {"\u00C4\u00D6\u00DCabc", 4, "\u00C4\u00D6\u00DC\u2026"},  // counted in code points, not bytes
      {"", 3, ""},
  };
  for (const auto& [text, max, expected] : cuts) EXPECT_EQ(ellipsize(text, max), expected) << text << " " << max;

  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // Ties the day count to the leap-day row of the UTC test: 11,016 days of 86,400 seconds are
  // 951,782,400.
  EXPECT_EQ(days_from_civil(2000, 2, 29) * 86'400, 951'782'400);
}

// For a file the number goes before the last dot, for a folder at the very end. A dot that opens
// the name starts no extension, so .profile is numbered at its end, while the closing dot of
// "file." still splits it.
TEST(Names, NumberedNames) {
  struct Case {
    const char* name;
    bool is_dir;
    unsigned n;
    const char* expected;
  };
  const Case cases[] = {
      {"photos", true, 2, "photos (2)"},
      {"a.b.c", true, 2, "a.b.c (2)"},
      {"a.b.c", false, 2, "a.b (2).c"},
      {"report.pdf", false, 2, "report (2).pdf"},
      {"archive.tar.gz", false, 3, "archive.tar (3).gz"},
      {"README", false, 2, "README (2)"},
      {".profile", false, 2, ".profile (2)"},
      {"file.", false, 2, "file (2)."},
      {"..", false, 1, ".. (1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(numbered_name(c.name, c.is_dir, c.n), c.expected) << c.name;
}

// The search begins at 1 and does not offer the plain name even when it is free: nothing called
// photos exists here, yet the answer is "photos (1)".
TEST(Names, FreeLocalPathsAndRemoteNames) {
  quarn::testing::TempDir dir("quarn-names");
  const std::filesystem::path root = dir.path();
  // The unnamed stream is destroyed at the end of this statement, which closes the file before the
  // search looks for it.
  std::ofstream(root / "report (1).pdf").put('x');
  std::filesystem::create_symlink(root / "nowhere", root / "report (2).pdf");  // a dangling link is taken
  EXPECT_EQ(unique_local_path(root / "report.pdf", false), root / "report (3).pdf");
  EXPECT_EQ(unique_local_path(root / "photos", true), root / "photos (1)");
  // With a closing slash std::filesystem sees an empty file name. The result must still stand
  // beside the folder, not inside it.
  EXPECT_EQ(unique_local_path(root.string() + "/", true), root.parent_path() / (root.filename().string() + " (1)"));
  EXPECT_EQ(unique_local_path("", false), std::filesystem::path("download (1)"));

  const std::vector<std::string> none;
  const std::vector<std::string> taken = {"a (1).txt", "a (2).txt", "b"};
  EXPECT_EQ(unique_name_among("a.txt", false, none), "a (1).txt");
  EXPECT_EQ(unique_name_among("a.txt", false, taken), "a (3).txt");
  EXPECT_EQ(unique_name_among("b", true, taken), "b (1)");
  // Takes every number from 1 to 9999, so the search runs out and has to answer with the "(copy)"
  // form.
  std::vector<std::string> all;
  for (unsigned n = 1; n <= 9999; ++n) all.push_back(numbered_name("x", true, n));
  EXPECT_EQ(unique_name_among("x", true, all), "x (copy)");
}

// An accepted name gives nullopt, a refused one the message to show. Outer spaces are ignored for
// the verdict, so "   " counts as empty and " .. " as "..".
TEST(Names, ObjectNameCheck) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" a ", std::nullopt},
      {"report.pdf", std::nullopt},
      {"", "Enter a name."},
      {"   ", "Enter a name."},
      {" .. ", "Use a single name without \u201C/\u201D or \u201C\\\u201D."},
      {".", "Use a single name without \u201C/\u201D or \u201C\\\u201D."},
      {"a/b", "Use a single name without \u201C/\u201D or \u201C\\\u201D."},
      {"a\\b", "Use a single name without \u201C/\u201D or \u201C\\\u201D."},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(validate_object_name(name), expected) << "'" << name << "'";
}

TEST(Orderings, FoldersFirstAndLowerCasedNames) {
  EXPECT_EQ(unicode_lower("\u00C4b"), "\u00E4b");
  // The hex escape ends before z because z is no hex digit; a letter from a to f there would be
  // read as part of it.
  EXPECT_EQ(unicode_lower("ABC\xFFz"), "abc\xFFz");  // bytes that are not UTF-8 stay

  // A.txt and b.txt tie on size, as do ab and the name with the umlaut, so the size rows also show
  // how ties are settled.
  const std::vector<ListedEntry> entries = {
      {"b.txt", 10, false}, {"A.txt", 10, false}, {"zdir", 0, true}, {"\u00C4b", 5, false},
      {"ab", 5, false},     {"Adir", 0, true},    {"c.txt", 1, false},
  };
  const auto names = [](std::vector<ListedEntry> v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.emplace_back(e.name);
    return out;
  };
  struct Case {
    EntrySort key;
    bool ascending;
    std::vector<std::string> expected;
  };
  // Folders lead in both directions, and descending reverses each group by itself. Equal sizes
  // fall back to the name in the same direction: the two 10-byte files read A.txt, b.txt ascending
  // and b.txt, A.txt descending.
  const Case cases[] = {
      {EntrySort::Name, true, {"Adir", "zdir", "A.txt", "ab", "b.txt", "c.txt", "\u00C4b"}},
      {EntrySort::Name, false, {"zdir", "Adir", "\u00C4b", "c.txt", "b.txt", "ab", "A.txt"}},
      {EntrySort::Size, true, {"Adir", "zdir", "c.txt", "ab", "\u00C4b", "A.txt", "b.txt"}},
      {EntrySort::Size, false, {"zdir", "Adir", "b.txt", "A.txt", "\u00C4b", "ab", "c.txt"}},
  };
  for (const Case& c : cases) {
    // Each row sorts a fresh copy, so its result cannot depend on the order the row before left
    // behind.
    std::vector<ListedEntry> v = entries;
    std::stable_sort(v.begin(), v.end(), [&](const auto& a, const auto& b) {
      return compare_remote_entries(a, b, c.key, c.ascending);
    });
    EXPECT_EQ(names(v), c.expected) << int(c.key) << c.ascending;
  }
  std::vector<ListedEntry> v = entries;
  std::stable_sort(v.begin(), v.end(), compare_by_folder_and_name);
  EXPECT_EQ(names(v), (std::vector<std::string>{"Adir", "zdir", "A.txt", "ab", "b.txt", "c.txt", "\u00C4b"}));
}

// The label shows 8 streams over 2 connections as 2×4, the share of each one, and leaves the split
// out when there is one.
TEST(Orderings, SpeedtestRowsByColumn) {
  const std::vector<SpeedtestRow> rows = {
      {300, false, 8, 1, 10, 30, std::nullopt},
      {100, true, 4, 1, 30, 20, 5.0},
      {200, false, 8, 2, 20, 10, 1.0},
  };
  EXPECT_EQ(speedtest_transport_label(rows[0]), "QUIC \u00D78");
  EXPECT_EQ(speedtest_transport_label(rows[1]), "HTTPS \u00D74");
  EXPECT_EQ(speedtest_transport_label(rows[2]), "QUIC \u00B7 2\u00D74");
  const std::tuple<int, bool, std::vector<std::size_t>> cases[] = {
      {0, false, {1, 2, 0}}, {0, true, {0, 2, 1}}, {1, false, {1, 2, 0}}, {2, false, {0, 2, 1}},
      {3, true, {0, 1, 2}},  {4, false, {2, 1, 0}},  // a missing figure is the largest
  };
  for (const auto& [column, descending, expected] : cases) {
    std::vector<std::size_t> order = {0, 1, 2};
    // Sorts row indices and leaves the rows in place. The figure columns hold three different
    // values each, so std::sort, which is not stable, has one right answer there.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return compare_speedtest_rows(rows, a, b, column, descending); });
    EXPECT_EQ(order, expected) << column << descending;
  }
}

TEST(ParallelScan, OneWorkerPerItemUpToTheProcessors) {
  struct Case {
    std::size_t items;
    unsigned processors;
    std::size_t workers;
  };
  // The worker count is the smaller of items and processors, and 0 processors count as 4: five
  // items then start four workers.
  const Case cases[] = {{2, 8, 2}, {0, 8, 0}, {20, 3, 3}, {5, 0, 4}, {1, 1, 1}};
  for (const Case& c : cases) {
    // Atomics can be neither copied nor moved, so the vector is built at its full size and never
    // grows.
    std::vector<std::atomic<int>> runs(c.items);
    std::mutex mu;
    std::set<std::thread::id> threads;
    // The callback refers to locals of this loop, and the checks below read them without the lock.
    // Both rely on every worker being done when the call returns.
    const std::size_t started = parallel_scan(
        c.items,
        [&](std::size_t i) {
          ++runs[i];
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        },
        c.processors);
    EXPECT_EQ(started, c.workers) << c.items << " on " << c.processors;
    // An upper bound only, since a quick worker may take several items and leave another with
    // none.
    EXPECT_LE(threads.size(), c.workers);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  }
}

}  // namespace
}  // namespace quarn::gui
