// The speed-test page's previous runs: which rows the table gets and in which order (transport
// chip, text filter, stable sort by each column), the header and row clicks on headless frames,
// and the two exports through a stand-in zenity: the CSV read back by a strict reader, the HTML
// opened in headless Chromium.
#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/json.hpp"
#include "gui/format/format.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/speedtest/speedtest_history.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/page_browser/page_browser.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using testing::GuiFrames;

// Compares false with every number and with itself, so the sort test uses it to see what the table
// does with rates that have no order.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Lets a case name just the fields it is about through designated initializers, which must keep
// the order of declaration below. Left alone, it describes a QUIC run of 4 streams with no ping,
// no links and no address.
struct RunSpec {
  std::uint64_t when_ms = 1'700'000'000'000;
  bool https = false;
  // Bytes per second: 1e6 comes out of the exports as 8 Mbit/s.
  double down = 1e6, up = 1e6;
  std::optional<double> ping;
  std::vector<std::string> links;
  std::optional<std::string> ip;
  std::uint32_t streams = 4;
  bool multiconnect = false;
  std::string server = "st";
};

// Builds a report from the spec. Links are given by name alone and get made-up rates that grow
// with their position, so each link can be told apart in the exports.
SpeedtestReport history_run(const RunSpec& s) {
  SpeedtestReport r;
  r.when_ms = s.when_ms;
  r.https = s.https;
  r.down_bps = s.down;
  r.up_bps = s.up;
  r.ping_ms = s.ping;
  // Link i gets (i + 1) times 1e6 down and 5e5 up: links "a" and "b" become 8 and 4 Mbit/s, then
  // 16 and 8.
  for (std::size_t i = 0; i < s.links.size(); ++i)
    r.links.push_back({s.links[i], 1e6 * static_cast<double>(i + 1), 5e5 * static_cast<double>(i + 1)});
  r.my_ip = s.ip;
  r.streams = s.streams;
  r.multiconnect = s.multiconnect;
  r.server_name = s.server;
  // Fixed for every run, hence the "2 s" in the expected texts further down.
  r.secs = 2;
  return r;
}

// The result holds positions in `h`, not times or table places, so a wanted list such as {1, 2}
// names the stored runs in the order they are shown.
std::vector<std::uint32_t> visible(const std::vector<SpeedtestReport>& h, std::uint8_t column, bool descending,
                                   std::string_view filter = "", std::uint8_t transport = 0) {
  return speedtest_visible_rows(h, {.sort_column = column, .descending = descending, .filter = filter, .transport = transport});
}

// Sorted by date, newest first, the kept rows come in their stored order, so each wanted list
// shows what the filter let through and nothing else.
TEST(SpeedtestHistoryRows, TheFilterLooksInTheDateTransportLinksAndAddressWithoutCase) {
  const std::vector<SpeedtestReport> h = {
      history_run({.when_ms = 1'700'000'300'000, .ip = "127.0.0.1"}),
      history_run({.when_ms = 1'700'000'200'000, .https = true, .links = {"a", "b"}, .streams = 8, .multiconnect = true}),
      history_run({.when_ms = 1'700'000'100'000, .https = true, .links = {"\u00c9t\u00e9"}, .multiconnect = true}),
  };
  struct Case {
    std::string filter;
    std::uint8_t transport;
    std::vector<std::uint32_t> want;
  };
  // Worked out at run time because the text depends on the local time zone. The runs are 100
  // seconds apart, more than a minute, so this date matches the first run alone.
  const std::string date = short_local_time(1'700'000'300'000);
  const Case cases[] = {
      {"", 0, {0, 1, 2}},
      {"  QUIC ", 0, {0}},
      {"https", 0, {1, 2}},
      {"127.0.0.1", 0, {0}},
      {"a+b", 0, {1}},
      {"\u00e9t\u00c9", 0, {2}},  // lower-cased as Unicode, not only ASCII
      {date, 0, {0}},
      {"nowhere", 0, {}},
      {"", 1, {0}},
      {"", 2, {1, 2}},
      {"127.0.0.1", 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter + " / " + std::to_string(c.transport));
    EXPECT_EQ(visible(h, 0, true, c.filter, c.transport), c.want);
  }
  // 8 streams over 2 links read as 2×4. The text ends in a space because the address that would
  // follow the links is absent.
  EXPECT_EQ(speedtest_search_text(h[1]), short_local_time(1'700'000'200'000) + " HTTPS \u00b7 2\u00d74 a+b ");

  // The page's cache of the lower-cased texts gives the same rows, and follows a new run.
  HistorySearchCache cache;
  // One cache serves all the cases, so from the second case on the lookups meet texts that are
  // already stored.
  for (const Case& c : cases)
    EXPECT_EQ(speedtest_visible_rows(h, {.filter = c.filter, .transport = c.transport}, &cache), c.want) << c.filter;
  std::vector<SpeedtestReport> grown = h;
  // Inserting at the front moves every older run up by one. Texts kept by position without
  // noticing this would still have the old second run, which has no address, at position 1, and
  // give {0} instead of {0, 1}.
  grown.insert(grown.begin(), history_run({.when_ms = 1'700'000'400'000, .ip = "127.0.0.1"}));
  EXPECT_EQ(speedtest_visible_rows(grown, {.filter = "127.0.0.1"}, &cache), (std::vector<std::uint32_t>{0, 1}));
}

// The values repeat on purpose, so every column but the date has ties, and a sort that is not
// stable or that simply reverses the ascending list gives a different order.
TEST(SpeedtestHistoryRows, EveryColumnSortsStablyBothWaysWithNoPingLastAscending) {
  // Stored newest first, as the history keeps them.
  const std::vector<SpeedtestReport> h = {
      history_run({.when_ms = 500, .down = 30, .up = 5, .ping = 20}),
      history_run({.when_ms = 400, .https = true, .down = 10, .up = 5, .streams = 8}),
      history_run({.when_ms = 300, .down = 30, .up = 7, .ping = 10}),
      history_run({.when_ms = 200, .https = true, .down = 15, .up = 1, .ping = 20, .streams = 8}),
      history_run({.when_ms = 100, .down = 20, .up = 3, .ping = 5}),
  };
  struct Case {
    std::uint8_t column;
    bool descending;
    std::vector<std::uint32_t> want;
  };
  // Download at column 2 is 30, 10, 30, 15, 20. Ascending gives 1, 3, 4 and then the two 30s as 0,
  // 2; descending starts with the same 0, 2. Equal rows keep their stored order both ways, so
  // descending is not the ascending list read backwards.
  const Case cases[] = {
      {0, false, {4, 3, 2, 1, 0}}, {0, true, {0, 1, 2, 3, 4}},
      {1, false, {1, 3, 0, 2, 4}}, {1, true, {0, 2, 4, 1, 3}},  // "HTTPS ×8" before "QUIC ×4"
      {2, false, {1, 3, 4, 0, 2}}, {2, true, {0, 2, 4, 3, 1}},
      {3, false, {3, 4, 0, 1, 2}}, {3, true, {2, 0, 1, 4, 3}},
      {4, false, {4, 2, 0, 3, 1}}, {4, true, {1, 0, 3, 2, 4}},  // no ping counts as the largest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("column {} {}", c.column, c.descending ? "descending" : "ascending"));
    EXPECT_EQ(visible(h, c.column, c.descending), c.want);
  }
  // Rates that are not numbers compare equal: the rows keep their stored order either way.
  const std::vector<SpeedtestReport> nan = {history_run({.when_ms = 3, .down = NaN, .up = NaN}),
                                            history_run({.when_ms = 2, .down = NaN, .up = NaN}),
                                            history_run({.when_ms = 1, .down = NaN, .up = NaN})};
  // The dates still differ here, so a tie broken by ascending date would show up as {2, 1, 0}.
  for (std::uint8_t column : {2, 3})
    for (bool descending : {false, true}) EXPECT_EQ(visible(nan, column, descending), (std::vector<std::uint32_t>{0, 1, 2}));
}

// A click on the sorting column turns its direction round; a click on another column takes that
// one and starts descending, whatever the direction was before.
TEST(SpeedtestHistoryRows, HeaderClicksFlipTheSortColumnOrTakeANewOneDescending) {
  struct Case {
    std::uint8_t column;
    bool descending;
    std::uint8_t clicked;
    std::uint8_t want_column;
    bool want_descending;
  };
  const Case cases[] = {{0, true, 0, 0, false}, {0, false, 0, 0, true}, {0, true, 4, 4, true}, {4, false, 2, 2, true}};
  for (const Case& c : cases) {
    // Copies, because apply_header_click changes both through references and the case itself is
    // const.
    std::uint8_t column = c.column;
    bool descending = c.descending;
    apply_header_click(c.clicked, column, descending);
    EXPECT_EQ(column, c.want_column);
    EXPECT_EQ(descending, c.want_descending);
  }
  // The arguments after the title are the header's own column, the sorting column and the
  // direction. Without a match between the two columns there is no arrow, as in the last line.
  EXPECT_EQ(sort_header_label("Ping (RTT)", 4, 4, true), "Ping (RTT) \u25bc");
  EXPECT_EQ(sort_header_label("Ping (RTT)", 4, 4, false), "Ping (RTT) \u25b2");
  EXPECT_EQ(sort_header_label("Ping (RTT)", 4, 0, true), "Ping (RTT)");
}

// --- On headless frames ---

class SpeedtestHistoryPage : public ::testing::Test {
 protected:
  GuiApp& app() { return frames_.app(); }
  // Draws one frame with the history section alone, in a window that fills the display. The item
  // list is emptied first, so a lookup afterwards finds just what this frame drew and a row that
  // has gone is seen to be gone.
  void frame() {
    frames_.run_frame_with([](GuiApp& a, Frame&) {
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("speedtest-history-page", nullptr, ImGuiWindowFlags_NoDecoration);
      draw_speedtest_history(a);
      ImGui::End();
    });
  }
  // Null when the last frame drew no such item. The next frame() empties the list, so look the
  // item up again after each frame instead of keeping the pointer.
  const KitItem* item(std::string_view key) { return app().items.find(key); }
  // The extra frame draws the state the click left behind, so callers can read labels and rows
  // straight away. False means the key was not there to click.
  bool click(std::string_view key) {
    const bool found = frames_.click(key, [&] { frame(); });
    frame();
    return found;
  }
  // Puts the page in a phase without running a speed test. The live state has its own mutex, which
  // must be held for the change.
  void set_phase(std::uint8_t phase) {
    std::lock_guard lock(app().speedtest_live->mutex);
    app().speedtest_live->phase = phase;
  }
  // The selected row is drawn with a second item whose label is the run's position in the stored
  // history, such as "0"; no such item means no selection.
  std::optional<std::string> selected_row() {
    const KitItem* it = item("speedtest.run_selected");
    return it ? std::optional<std::string>(it->label) : std::nullopt;
  }
  // Keeps drawing while it waits, since the page takes up a finished chooser's answer in its own
  // drawing. Gives up after 60 seconds.
  bool frames_until(const std::function<bool()>& done) {
    return testing::frames_until_posted(app().repaint, [&] { frame(); }, done, std::chrono::seconds(60));
  }
  GuiFrames frames_;
};

TEST_F(SpeedtestHistoryPage, TheEmptyHistoryShowsItsHintAlone) {
  frame();
  EXPECT_TRUE(app().items.has_text("No runs yet \u2014 start a speed test above."));
  for (const char* key : {"speedtest.filter", "speedtest.head.0", "speedtest.export", "speedtest.export_html"})
    EXPECT_EQ(item(key), nullptr) << key;
}

TEST_F(SpeedtestHistoryPage, HeaderClicksSortAndTheNewestIsSelectedWhileAResultShows) {
  // Stored newest first: run 0 is HTTPS with 30 ms, run 1 is QUIC with 10 ms. The steps below rely
  // on both differences.
  app().speedtest_history.set({history_run({.when_ms = 1'700'000'200'000, .https = true, .ping = 30}),
                               history_run({.when_ms = 1'700'000'100'000, .ping = 10})});
  frame();
  frame();  // the table fits its columns to their cells on its first frame
  ASSERT_NE(item("speedtest.head.0"), nullptr);
  EXPECT_EQ(item("speedtest.head.0")->label, "Date \u25bc");
  EXPECT_EQ(item("speedtest.head.5"), nullptr) << "the IP column is not sortable";
  EXPECT_TRUE(app().items.has_text("IP"));
  EXPECT_TRUE(app().items.has_text("30 ms"));
  EXPECT_TRUE(app().items.has_text("HTTPS \u00d74 \u00b7 2 s"));
  // Every title has its column's room: none runs into the next column (the ping title is wider
  // than its values).
  for (std::uint8_t c = 0; c < 5; ++c) {
    const KitItem* head = item("speedtest.head." + std::to_string(c));
    // The last sortable title has the IP title as its neighbour, which is not sortable and so has
    // a key of its own.
    const KitItem* next = item(c < 4 ? "speedtest.head." + std::to_string(c + 1) : std::string("speedtest.head_ip"));
    ASSERT_TRUE(head && next) << int(c);
    EXPECT_LE(head->rect.x + head->rect.width, next->rect.x) << head->label;
  }

  ASSERT_TRUE(click("speedtest.head.4"));
  EXPECT_EQ(app().speedtest_sort_column, 4);
  EXPECT_TRUE(app().speedtest_sort_descending);
  EXPECT_EQ(item("speedtest.head.4")->label, "Ping (RTT) \u25bc");
  EXPECT_EQ(item("speedtest.head.0")->label, "Date");
  // The keys carry the stored position and stay with their run when the sort moves it, so
  // comparing heights tells the order. A smaller y is higher up.
  EXPECT_LT(item("speedtest.run.0")->rect.y, item("speedtest.run.1")->rect.y) << "30 ms above 10 ms";
  ASSERT_TRUE(click("speedtest.head.4"));
  EXPECT_FALSE(app().speedtest_sort_descending);
  EXPECT_EQ(item("speedtest.head.4")->label, "Ping (RTT) \u25b2");
  EXPECT_GT(item("speedtest.run.0")->rect.y, item("speedtest.run.1")->rect.y);

  // Idle with nothing chosen: no row is selected; after a finished run the newest is.
  EXPECT_EQ(selected_row(), std::nullopt);
  // Nothing has been clicked yet, so the selection that appears comes from the phase alone.
  set_phase(SPEEDTEST_DONE);
  frame();
  EXPECT_EQ(selected_row(), "0");
  ASSERT_TRUE(click("speedtest.run.1"));
  EXPECT_EQ(app().speedtest_selected, 1u);
  EXPECT_EQ(selected_row(), "1");

  // Filtered out of the table, the chosen run stays chosen for the result card.
  app().speedtest_selected = 0;
  // Run 0 went over HTTPS, so the QUIC chip hides it. The selection is a stored position and does
  // not depend on what the table shows.
  ASSERT_TRUE(click("speedtest.filter_quic"));
  EXPECT_EQ(item("speedtest.run.0"), nullptr);
  EXPECT_EQ(app().speedtest_selected, 0u);
  ASSERT_TRUE(click("speedtest.filter_quic"));
  EXPECT_EQ(app().speedtest_filter_transport, 0) << "QUIC twice returns to any";
  EXPECT_NE(item("speedtest.run.0"), nullptr);
}

// --- Exports ---

// A CSV reader that accepts only what RFC 4180 allows (with line feeds): a field is bare (no
// quote, comma or line end in it) or wholly quoted with inner quotes doubled; every record ends
// with a line feed. Gives each field's text and whether it was quoted; none on any deviation.
struct CsvField {
  std::string text;
  bool quoted = false;
  // Compares the quoting along with the text, so an expected row also fixes which columns are
  // quoted.
  bool operator==(const CsvField&) const = default;
};
// Each turn of the outer loop reads one field and the separator after it. The line a,"b""c", gives
// three fields: a bare a, a quoted b"c and a bare empty one, because the last comma still opens a
// field.
std::optional<std::vector<std::vector<CsvField>>> read_strict_csv(std::string_view in) {
  std::vector<std::vector<CsvField>> rows;
  std::vector<CsvField> row;
  std::size_t i = 0;
  // With a line feed sure to be last, a bare field stops at a separator before the end of the
  // text, so reading in[i] after it stays in range.
  if (in.empty() || in.back() != '\n') return std::nullopt;
  while (i < in.size()) {
    CsvField f;
    if (in[i] == '"') {
      f.quoted = true;
      ++i;
      for (;;) {
        if (i >= in.size()) return std::nullopt;
        if (in[i] == '"') {
          // Two quotes in a row stand for one quote in the text and must be looked for first; a
          // single one closes the field.
          if (i + 1 < in.size() && in[i + 1] == '"') {
            f.text += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        f.text += in[i++];
      }
      // After the closing quote just a separator may follow, which refuses "a"b. It also catches a
      // quoted field that runs to the end of the text.
      if (i >= in.size() || (in[i] != ',' && in[i] != '\n')) return std::nullopt;
    } else {
      while (i < in.size() && in[i] != ',' && in[i] != '\n') {
        // Refusing the carriage return here means that lines ending in CR LF fail. Inside quotes
        // it is taken as ordinary text.
        if (in[i] == '"' || in[i] == '\r') return std::nullopt;
        f.text += in[i++];
      }
    }
    row.push_back(std::move(f));
    if (in[i] == '\n') {
      rows.push_back(std::move(row));
      // A moved-from vector is valid but its content is unspecified; clearing it makes sure the
      // next record starts empty.
      row.clear();
    }
    ++i;
  }
  return rows;
}

TEST(SpeedtestHistoryCsv, TheStrictReaderRefusesWhatASpreadsheetWouldGuess) {
  EXPECT_TRUE(read_strict_csv("a,\"b\"\"c\",\n"));
  // In order: no final line feed, a quote inside a bare field, text after a closing quote, a quote
  // left open, and a carriage return.
  for (const char* bad : {"a,b", "a\"b\n", "\"a\"b\n", "\"a\n", "a\r\n"}) EXPECT_FALSE(read_strict_csv(bad)) << bad;
}

// Replaces the file chooser by a shell script named zenity that is found first on PATH. The script
// writes its arguments to `args`, one per line, and prints what `answer` holds, so a test sets the
// answer, clicks, and then looks at the message, the arguments and the files.
class SpeedtestExport : public SpeedtestHistoryPage {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    // The arguments are written before the answer is looked at, so a cancelled chooser leaves them
    // too. An empty or absent answer fails the -s test and the script exits with 1, as for a
    // cancel. The stream is a temporary, so the script is closed before anything runs it.
    std::ofstream(bin_ / "zenity") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (root_ / "args").string()
                                   << "'\n[ -s '" << answer_.string() << "' ] || exit 1\ncat '" << answer_.string()
                                   << "'\n";
    fs::permissions(bin_ / "zenity", fs::perms::owner_all);
    // The folder the chooser is offered; the CSV test expects quarn-speedtest.csv inside it.
    app().save_dir = root_.string();
  }
  // The chooser answers `path`, or cancels when it is empty.
  void answer(const std::string& path) { std::ofstream(answer_) << (path.empty() ? "" : path + "\n"); }
  // Clicks an export button and waits until its chooser closed and the frame after took its answer.
  void export_with(std::string_view key) {
    // Cleared first, so a message found afterwards belongs to this export. A failed ASSERT below
    // leaves just this helper and not the calling test.
    app().speedtest_message.reset();
    ASSERT_TRUE(click(key));
    ASSERT_TRUE(frames_until([&] { return !app().speedtest_export_picker.is_open(); }));
    frame();
  }
  std::string args() { return quarn::testing::read_file_text((root_ / "args").string()); }
  std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // A directory iterator gives names in no set order, so they are sorted to be compared with a
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order of these members matters: each path is built from the one before, and PATH needs
  // bin_. The system folders stay on PATH because the script calls cat.
  quarn::testing::TempDir dir_{"quarn-st-export"};
  fs::path root_{dir_.path()};
  fs::path bin_{root_ / "bin"};
  fs::path answer_{root_ / "answer"};
  quarn::testing::ProcessEnv path_env_{"PATH", (bin_.string() + ":/usr/bin:/bin").c_str()};
};

// Between them the two runs have each optional part once present and once absent: links in the
// first, ping and address in the second. The server names are a spreadsheet formula and an HTML
// tag, to show how each export writes them.
std::vector<SpeedtestReport> export_history() {
  return {history_run({.when_ms = 1'700'000'200'000,
                       .down = 1e6,
                       .up = 5e5,
                       .links = {"a", "b"},
                       .multiconnect = true,
                       .server = "=HYPERLINK(\"x\")"}),
          history_run({.when_ms = 1'700'000'100'000,
                       .https = true,
                       .down = 12.5e6,
                       .up = 2.5e6,
                       .ping = 12.345,
                       .ip = "203.0.113.7",
                       .streams = 8,
                       .server = "<img src=x onerror=alert(1)>"})};
}

TEST_F(SpeedtestExport, TheCsvHoldsEveryRunQuotedAndNoFormula) {
  app().speedtest_history.set(export_history());
  app().speedtest_filter = "nothing matches this";  // the export ignores the table's filter and sort
  app().speedtest_sort_column = 4;
  frame();
  const fs::path out = root_ / "runs.csv";
  answer(out.string());
  export_with("speedtest.export");
  ASSERT_TRUE(app().speedtest_message);
  EXPECT_EQ(app().speedtest_message->first, "History exported");
  const std::string a = args();
  // Each argument is looked for with its line feed, so one that merely begins with the wanted text
  // does not pass.
  for (const std::string& want : std::vector<std::string>{"--save", "--confirm-overwrite", "--file-filter=CSV | *.csv *.CSV",
                                                          "--filename=" + (root_ / "quarn-speedtest.csv").string()})
    EXPECT_NE(a.find(want + "\n"), std::string::npos) << want << " in " << a;

  const std::string text = quarn::testing::read_file_text(out.string());
  // Checked on the raw text because the reader undoes the quoting: the apostrophe goes before the
  // equals sign and the inner quotes are doubled.
  EXPECT_NE(text.find("\"'=HYPERLINK(\"\"x\"\")\""), std::string::npos) << text;
  const auto rows = read_strict_csv(text);
  ASSERT_TRUE(rows) << text;
  ASSERT_EQ(rows->size(), 3u);
  const std::vector<std::string> header = {"date_time", "server",  "transport",     "streams",     "seconds",
                                           "multiconnect", "links", "my_ip",      "ping_ms",     "download_mbps",
                                           "upload_mbps",  "per_link_mbps"};
  ASSERT_EQ((*rows)[0].size(), 12u);
  for (std::size_t i = 0; i < header.size(); ++i) EXPECT_EQ((*rows)[0][i], (CsvField{header[i], false}));
  // 1e6 bytes per second times 8 is 8.00 Mbit/s. A missing address or ping is a bare empty field,
  // while the text columns for links stay quoted even when empty, as the second run shows.
  const std::vector<CsvField> first = {{format_local_datetime(1'700'000'200'000), false},
                                       {"'=HYPERLINK(\"x\")", true},
                                       {"QUIC", false},
                                       {"4", false},
                                       {"2", false},
                                       {"true", false},
                                       {"a+b", true},
                                       {"", false},
                                       {"", false},
                                       {"8.00", false},
                                       {"4.00", false},
                                       {"a down 8.00 up 4.00 | b down 16.00 up 8.00", true}};
  EXPECT_EQ((*rows)[1], first);
  const std::vector<CsvField> second = {{format_local_datetime(1'700'000'100'000), false},
                                        {"<img src=x onerror=alert(1)>", true},
                                        {"HTTPS", false},
                                        {"8", false},
                                        {"2", false},
                                        {"false", false},
                                        {"", true},
                                        {"203.0.113.7", true},
                                        {"12.3", false},
                                        {"100.00", false},
                                        {"20.00", false},
                                        {"", true}};
  EXPECT_EQ((*rows)[2], second);
  EXPECT_EQ(listing(root_), (std::vector<std::string>{"answer", "args", "bin", "runs.csv"})) << "no temporary left";
}

TEST_F(SpeedtestExport, ACancelWritesNothingAndAFailedWriteKeepsTheOldFile) {
  app().speedtest_history.set(export_history());
  frame();
  answer("");
  export_with("speedtest.export");
  EXPECT_FALSE(app().speedtest_message);
  // The answer file exists but is empty; no CSV has joined it.
  EXPECT_EQ(listing(root_), (std::vector<std::string>{"answer", "args", "bin"}));

  // A folder this process cannot write: a read-only mount when it may mount, else a folder
  // without write permission.
  const fs::path locked = root_ / "locked";
  fs::create_directories(locked);
  std::ofstream(locked / "runs.csv") << "earlier";
  // Runs on every way out of the test, a failed ASSERT or a skip included, and before the fixture
  // removes its folder, which needs the mount gone and the permissions back. The error_code form
  // keeps the destructor from throwing.
  struct Unmount {
    fs::path at;
    bool mounted = false;
    ~Unmount() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
      std::error_code ec;
      fs::permissions(at, fs::perms::owner_all, ec);
    }
  } unmount{locked};
  int want_errno = EACCES;
  // Permission bits do not normally stop root, so root gets a read-only mount and expects EROFS
  // instead of EACCES.
  if (::geteuid() == 0) {
    if (::mount("tmpfs", locked.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs here";
    unmount.mounted = true;
    // The new mount hides the file written above, so the old content is written again, before the
    // remount forbids it.
    std::ofstream(locked / "runs.csv") << "earlier";
    ASSERT_EQ(::mount("tmpfs", locked.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0) << std::strerror(errno);
    want_errno = EROFS;
  } else {
    // The folder can still be read and entered. The old file keeps its own write permission, so
    // the error comes from making a new entry in the folder, not from opening that file.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  }
  answer((locked / "runs.csv").string());
  export_with("speedtest.export");
  ASSERT_TRUE(app().speedtest_message);
  EXPECT_EQ(app().speedtest_message->first, std::error_code(want_errno, std::system_category()).message());
  EXPECT_TRUE(app().items.has_text(app().speedtest_message->first)) << "shown beside the buttons";
  EXPECT_EQ(quarn::testing::read_file_text((locked / "runs.csv").string()), "earlier");
  EXPECT_EQ(listing(locked), (std::vector<std::string>{"runs.csv"}));
}

TEST_F(SpeedtestExport, AChooserStillOpenWhenTheSectionFoldsIsWrittenAllTheSame) {
  app().speedtest_history.set(export_history());
  frame();
  // This chooser answers only once the test writes to its pipe.
  const fs::path gate = root_ / "gate";
  // Opening a pipe to read waits for a writer, which holds the script at its first command and the
  // chooser open.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0) << std::strerror(errno);
  const fs::path out = root_ / "runs.csv";
  // Writes over the script from SetUp; the file keeps the execute permission it was given there.
  std::ofstream(bin_ / "zenity") << "#!/bin/sh\ncat '" << gate.string() << "' >/dev/null\necho '" << out.string()
                                 << "'\n";
  // Should a step fail, the chooser is let go so that nothing waits on it.
  struct Release {
    fs::path gate;
    ~Release() {
      // Opening without blocking fails at once when nobody reads the pipe, so this cannot hang. If
      // the script is waiting, the open and close give it an end of file and it goes on.
      if (const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    }
  } release{gate};
  ASSERT_TRUE(click("speedtest.export"));
  ASSERT_TRUE(app().speedtest_export_picker.is_open());
  ASSERT_TRUE(click("speedtest.history"));
  ASSERT_EQ(item("speedtest.export"), nullptr) << "folded";
  // This open waits until the script has the pipe open for reading, so the test cannot run ahead
  // of a chooser that is slow to start.
  std::ofstream(gate) << "go\n";
  ASSERT_TRUE(frames_until([&] { return !app().speedtest_export_picker.is_open(); }));
  frame();
  ASSERT_TRUE(app().speedtest_message);
  EXPECT_EQ(app().speedtest_message->first, "History exported");
  const auto rows = read_strict_csv(quarn::testing::read_file_text(out.string()));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
}

TEST(SpeedtestHistoryHtml, EveryInsertedTextIsEscapedAndTheRowsFollowTheTemplate) {
  // Quotes are left as they are, so the result suits text between tags and not an attribute's
  // value.
  EXPECT_EQ(escape_html("a&<b>\"'"), "a&amp;&lt;b&gt;\"'");
  const std::string page = speedtest_history_html(export_history(), 1'700'000'300'000);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("<td>&lt;img src=x onerror=alert(1)&gt;</td>"), std::string::npos);
  // Rates have one decimal here against two in the CSV. The missing address becomes a dash, while
  // the missing ping leaves its cell empty.
  EXPECT_NE(page.find("<td class=\"n\">2 s</td><td>MC: a + b</td><td>\u2014</td><td class=\"n\"></td>"
                      "<td class=\"n\">8.0</td><td class=\"n\">4.0</td><td>a \u21938.0 \u21914.0<br>b \u219316.0 "
                      "\u21918.0</td></tr>\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<div class=\"sub\">" + format_local_datetime(1'700'000'300'000) + "</div>"), std::string::npos);
  EXPECT_NE(page.find("</th></tr>\n<tr><td>"), std::string::npos) << "the header row ends its line";
  EXPECT_TRUE(page.ends_with("</tr>\n</table></body></html>"));
}

TEST_F(SpeedtestExport, TheHtmlInABrowserShowsServerNamesAsText) {
  QUARN_NEED_BROWSER();
  app().speedtest_history.set(export_history());
  frame();
  const fs::path out = root_ / "runs.html";
  answer(out.string());
  export_with("speedtest.export_html");
  ASSERT_TRUE(app().speedtest_message);
  EXPECT_EQ(app().speedtest_message->first, "History exported");
  EXPECT_NE(args().find("--file-filter=HTML | *.html *.HTML\n"), std::string::npos) << args();

  auto seen = quarn::testing::PageBrowser::run_script(quarn::testing::source_path("gui/pages/tests/speedtest_export_page.js"),
                                                      fmt::format(R"({{"url":"file://{}"}})", out.string()));
  // Checked before the other values, which mean little if the script did not get through the page.
  ASSERT_EQ(seen["error"], "");
  EXPECT_EQ(seen["title"], "quarn \u2014 Previous runs");
  EXPECT_EQ(seen["heading"], "\u26a1 quarn \u2014 Previous runs");
  EXPECT_EQ(seen["made"], "0") << "no element came from a server name";
  EXPECT_EQ(seen["dialogs"], "0");
  const std::string headers =
      R"x(["Speed test","Server","Transport","Seconds per direction","Multiconnect","IP","Ping (RTT)",)x"
      R"x("Download (Mbps)","Upload (Mbps)","Links"])x";
  EXPECT_EQ(seen["headers"], headers);
  auto rows = json::parse(seen["rows"]);
  ASSERT_TRUE(rows) << seen["rows"];
  const json::Array* list = rows->as_array();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  // The cells are the text the browser shows: the line break between two links adds no character,
  // hence "4.0b". The 4 streams over 2 links read 2×2, and the ping of 12.345 is rounded to 12,
  // where the CSV has 12.3.
  const std::vector<std::vector<std::string>> want = {
      {format_local_datetime(1'700'000'200'000), "=HYPERLINK(\"x\")", "QUIC \u00b7 2\u00d72", "2 s", "MC: a + b",
       "\u2014", "", "8.0", "4.0", "a \u21938.0 \u21914.0b \u219316.0 \u21918.0"},
      {format_local_datetime(1'700'000'100'000), "<img src=x onerror=alert(1)>", "HTTPS \u00d78", "2 s", "\u2014",
       "203.0.113.7", "12", "100.0", "20.0", "\u2014"}};
  for (std::size_t r = 0; r < want.size(); ++r) {
    const json::Array* cells = (*list)[r].as_array();
    ASSERT_NE(cells, nullptr);
    // Must stop the test on a mismatch, because the loop below indexes the cells by the wanted
    // row's length.
    ASSERT_EQ(cells->size(), want[r].size());
    for (std::size_t c = 0; c < want[r].size(); ++c) {
      const std::string* text = (*cells)[c].as_string();
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(*text, want[r][c]) << "row " << r << " cell " << c;
    }
  }
}

}  // namespace
}  // namespace quarn::gui
