#pragma once
// The speed-test page's previous runs: which history rows the table shows and in which order (the
// transport chip, the text filter, the stable sort by a column), the table itself with its sortable
// headers, and the two exports of the whole history (an HTML page and a CSV file).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/speedtest/speedtest.hpp"
#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// The sort the table is in and the filters: 0 date, 1 transport, 2 download, 3 upload, 4 ping;
// transport 0 any, 1 QUIC, 2 HTTPS.
struct HistoryView {
  std::uint8_t sort_column = 0;
  bool descending = true;
  std::string_view filter;
  std::uint8_t transport = 0;
};

// "{short date} {transport label} {links joined by +} {my_ip}", what the text filter looks in.
std::string speedtest_search_text(const SpeedtestReport& run);

// The history indices the table shows, in its order: the transport chip, then the filter text
// (trimmed, lower-cased) as a substring of the lower-cased search text, then a stable sort by the
// column (ties keep the stored order, newer first; a run without ping counts as the largest double;
// rates that are not numbers compare equal to everything).
// With `cache`, the lower-cased search texts are made once for the history it holds.
std::vector<std::uint32_t> speedtest_visible_rows(std::span<const SpeedtestReport> history, const HistoryView& view,
                                                  HistorySearchCache* cache = nullptr);

// The header label: the title, then " ▼" or " ▲" on the sort column.
std::string sort_header_label(std::string_view title, std::uint8_t column, std::uint8_t sort_column, bool descending);

// A header click: on the sort column the direction flips; another column becomes the sort column,
// descending.
void apply_header_click(std::uint8_t clicked, std::uint8_t& sort_column, bool& descending);

// The one-frame requests the table fills.
struct HistoryClicks {
  std::optional<std::uint8_t> header;
  std::optional<std::uint32_t> row;
};

// One sortable header cell (a selectable label at 13 points).
void sort_header(ItemTable& items, std::uint8_t column, std::string_view title, std::uint8_t sort_column,
                 bool descending, HistoryClicks& clicks);

struct HistoryRowsInput {
  std::span<const std::uint32_t> visible;
  std::span<const SpeedtestReport> history;
  std::uint8_t sort_column = 0;
  bool descending = true;
  std::optional<std::uint32_t> selected;
  bool result_shown = false;  // the result card shows a report: the newest row is selected by default
};

// The header row and one row of six cells per visible index (clipped to what the window shows).
void draw_history_rows(ItemTable& items, const HistoryRowsInput& in, HistoryClicks& clicks);
// The rows in the striped grid.
void draw_history_grid(ItemTable& items, const HistoryRowsInput& in, HistoryClicks& clicks);

// The two exports' texts, of every run in stored order. The HTML escapes every text it inserts;
// every text cell of the CSV is quoted, and a cell that a spreadsheet would read as a formula
// (=, +, -, @, a tab or a carriage return first) starts with "'" inside its quotes.
std::string speedtest_history_csv(std::span<const SpeedtestReport> history);
std::string speedtest_history_html(std::span<const SpeedtestReport> history, std::int64_t now_ms);

// &, < and > as entities; quotes stay.
std::string escape_html(std::string_view text);

// Writes `text` to a temporary file beside `path` and renames it over `path` once complete; the
// system's error text otherwise, the old file untouched and no temporary left.
std::optional<std::string> write_export(const std::filesystem::path& path, std::string_view text);

// A closed save chooser's answer: the export it was opened for written to the chosen path, its
// outcome in the page's message slot; nothing for a cancel.
void finish_speedtest_export(GuiApp& app, const platform::PickResult& picked,
                             std::span<const SpeedtestReport> history);

// The two export buttons (disabled while the history is empty); a click opens the save chooser,
// and the chosen path receives the export on a later frame, "History exported" or the error text
// going to the page's message slot.
void export_speedtest_history(GuiApp& app, std::span<const SpeedtestReport> history);

}  // namespace quarn::gui
