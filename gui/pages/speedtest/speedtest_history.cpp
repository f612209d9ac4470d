/*
 * Filters and sorts the stored speed-test runs, draws them as a table and exports them to a file.
 * Rows travel as indices into the history span, so selection, clicks, item ids and the search
 * cache mean the same run whatever the sort. Drawing changes neither sort nor selection: a click
 * is left in HistoryClicks for the caller to apply. An export spans several frames: a button opens
 * the chooser, and a later frame takes its answer, writes the file and sets a message that expires
 * after five seconds.
 */
#include "gui/pages/speedtest/speedtest_history.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>
#include <imgui.h>

#include "core/clock.hpp"
#include "core/local_file.hpp"
#include "gui/format/format.hpp"
#include "gui/format/orderings.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/speedtest/speedtest_detail.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

constexpr float HEADER_PT = 13;
constexpr float MIN_COLUMN_PT = 72;
constexpr std::chrono::seconds MESSAGE_SHOWN{5};

// Compares single bytes with six ASCII blanks, so the bytes of a multi-byte UTF-8 letter are never
// cut off. The result is a view into the caller's text and lives no longer than that text.
std::string_view trim_blank(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string joined_links(const SpeedtestReport& run, std::string_view separator) {
  std::string out;
  for (const SpeedtestLinkRate& link : run.links) {
    if (!out.empty()) out += separator;
    out += link.label;
  }
  return out;
}

// Megabits whatever unit the window shows, because the export headings say Mbps: 12,500,000 B/s is
// 100.
double mbps(double bytes_per_sec) { return bytes_per_sec * 8 / 1'000'000; }

// -1, 0 or 1; values that cannot be ordered compare equal.
int three_way(double a, double b) { return a < b ? -1 : (b < a ? 1 : 0); }

// Inner quotes are doubled, as CSV requires: say "hi" becomes "say ""hi""", and -5 becomes "'-5".
std::string csv_cell(std::string_view text) {
  std::string out = "\"";
  if (!text.empty() && (text.front() == '=' || text.front() == '+' || text.front() == '-' || text.front() == '@' ||
                        text.front() == '\t' || text.front() == '\r'))
    out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The numbers are the sort columns of HistoryView, so the headings, their clicks and the
// comparison in speedtest_visible_rows must keep one order; anything above 3 is the ping.
std::string history_heading_text(std::uint8_t column) {
  switch (column) {
    case 0: return translate_or("speedtest.when", "Date");
    case 1: return translate_or("speedtest.transport", "Transport");
    case 2: return "\u2193 " + translate_or("speedtest.download", "Download");
    case 3: return "\u2191 " + translate_or("speedtest.upload", "Upload");
    default: return translate_or("speedtest.rtt", "Ping (RTT)");
  }
}

// TextUnformatted takes the text as it stands, so a % in it is not read as a format. The item
// table gets the same text that is drawn.
void label_cell(ItemTable& items, const std::string& text) {
  ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
  items.add_text(text);
}

}  // namespace

// The date and the transport are written as in the table cells, so what is seen there can be typed
// into the filter. The server, the rates and the ping are not part of it.
std::string speedtest_search_text(const SpeedtestReport& run) {
  return fmt::format("{} {} {} {}", short_local_time(static_cast<std::int64_t>(run.when_ms)),
                     speedtest_transport_label(run), joined_links(run, "+"), run.my_ip.value_or(""));
}

// Works in three steps: bring the cache up to date, collect the indices that pass the chip and the
// filter, then order them.
std::vector<std::uint32_t> speedtest_visible_rows(std::span<const SpeedtestReport> history, const HistoryView& view,
                                                  HistorySearchCache* cache) {
  // A filter of blanks alone trims to nothing, which counts as no filter and leaves the cache as
  // it is.
  const std::string needle = unicode_lower(trim_blank(view.filter));
  if (cache && !needle.empty()) {
    const std::uint64_t front = history.empty() ? 0 : history.front().when_ms;
    const std::uint64_t back = history.empty() ? 0 : history.back().when_ms;
    // The cache counts as current while the run count and the first and last times match. A new
    // run that pushes out the oldest keeps the count but changes the first time, so the texts are
    // made again. The check of `lowered` itself keeps lowered[i] in range below.
    if (cache->size != history.size() || cache->front_ms != front || cache->back_ms != back ||
        cache->lowered.size() != history.size()) {
      cache->lowered.clear();
      cache->lowered.reserve(history.size());
      for (const SpeedtestReport& run : history) cache->lowered.push_back(unicode_lower(speedtest_search_text(run)));
      cache->size = history.size();
      cache->front_ms = front;
      cache->back_ms = back;
    }
  }
  std::vector<std::uint32_t> rows;
  rows.reserve(history.size());
  for (std::uint32_t i = 0; i < history.size(); ++i) {
    const SpeedtestReport& run = history[i];
    // The chip is tested before the text because it is cheap: without a cache, each run that gets
    // past it has its search text built and lower-cased.
    if (view.transport == 1 && run.https) continue;
    if (view.transport == 2 && !run.https) continue;
    if (!needle.empty()) {
      const bool found = cache ? cache->lowered[i].find(needle) != std::string::npos
                               : unicode_lower(speedtest_search_text(run)).find(needle) != std::string::npos;
      if (!found) continue;
    }
    rows.push_back(i);
  }
  if (rows.size() < 2) return rows;
  // The transport labels once per row, not once per comparison.
  std::vector<std::string> labels;
  if (view.sort_column == 1) {
    // Sized to the history, not to the rows, so that the comparison can use a history index
    // directly; the entries of hidden runs stay empty.
    labels.resize(history.size());
    for (std::uint32_t i : rows) labels[i] = speedtest_transport_label(history[i]);
  }
  // Gives the ascending order; the direction is applied by the sort below.
  const auto compare = [&](std::uint32_t a, std::uint32_t b) {
    const SpeedtestReport& x = history[a];
    const SpeedtestReport& y = history[b];
    switch (view.sort_column) {
      case 1: {
        const int c = labels[a].compare(labels[b]);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
      case 2: return three_way(x.down_bps, y.down_bps);
      case 3: return three_way(x.up_bps, y.up_bps);
      case 4: {
        // Puts runs without a ping last when ascending and first when descending.
        constexpr double NO_PING = std::numeric_limits<double>::max();
        return three_way(x.ping_ms.value_or(NO_PING), y.ping_ms.value_or(NO_PING));
      }
      default: return x.when_ms < y.when_ms ? -1 : (y.when_ms < x.when_ms ? 1 : 0);
    }
  };
  // Descending flips the sign test instead of reversing the result, so ties keep their stored
  // order in both directions. Both tests are strict because std::stable_sort needs a comparison
  // that is false for equal elements.
  std::stable_sort(rows.begin(), rows.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = compare(a, b);
    return view.descending ? c > 0 : c < 0;
  });
  return rows;
}

std::string sort_header_label(std::string_view title, std::uint8_t column, std::uint8_t sort_column, bool descending) {
  std::string label(title);
  if (column == sort_column) label += descending ? " \u25bc" : " \u25b2";
  return label;
}

// From date descending, a click on 2 gives download descending, and a second click on 2 gives
// download ascending.
void apply_header_click(std::uint8_t clicked, std::uint8_t& sort_column, bool& descending) {
  if (clicked == sort_column) {
    descending = !descending;
  } else {
    sort_column = clicked;
    descending = true;
  }
}

void sort_header(ItemTable& items, std::uint8_t column, std::string_view title, std::uint8_t sort_column,
                 bool descending, HistoryClicks& clicks) {
  const std::string label = sort_header_label(title, column, sort_column, descending);
  const float scale = HEADER_PT / 15.0f;
  // The scale belongs to the window and outlasts this call. The width is measured while it is in
  // force, and it must go back to 1 afterwards, or the rest of the window would be drawn small.
  ImGui::SetWindowFontScale(scale);
  const float width = std::max(ImGui::CalcTextSize(label.c_str()).x, MIN_COLUMN_PT * pt_scale());
  // ImGui hides what follows ## but counts it in the id, so two columns whose titles are the same
  // still stay apart.
  const std::string id = label + "##speedtest.head." + std::to_string(column);
  if (ImGui::Selectable(id.c_str(), column == sort_column, ImGuiSelectableFlags_None, ImVec2(width, 0)))
    clicks.header = column;
  ImGui::SetWindowFontScale(1);
  // Still the rectangle of the Selectable, since setting the font scale submits no item. A widget
  // added in between would change what is read here.
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({"speedtest.head." + std::to_string(column), "", label, {min.x, min.y, size.x, size.y}, true});
}

void draw_history_rows(ItemTable& items, const HistoryRowsInput& in, HistoryClicks& clicks) {
  // A plain row: the table fits a column to what a headers row holds only for its own header
  // cells, so these titles would be cut to the width of the column's values.
  ImGui::TableNextRow();
  for (std::uint8_t c = 0; c < 5; ++c) {
    ImGui::TableSetColumnIndex(c);
    sort_header(items, c, history_heading_text(c), in.sort_column, in.descending, clicks);
  }
  ImGui::TableSetColumnIndex(5);
  label_cell(items, "IP");
  {
    const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
    items.add_item({"speedtest.head_ip", "", "IP", {min.x, min.y, size.x, size.y}, false});
  }
  // Started after the heading row, so the headings are submitted in every call and are not counted
  // among the clipper's rows.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(in.visible.size()));
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      // The clipper counts table positions; `visible` turns a position into a history index. An
      // index beyond the history is passed over instead of being read past the end of the span.
      const std::uint32_t index = in.visible[static_cast<std::size_t>(row)];
      if (index >= in.history.size()) continue;
      const SpeedtestReport& run = in.history[index];
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      const std::string when = short_local_time(static_cast<std::int64_t>(run.when_ms));
      // An explicit selection wins over the default: with run 3 selected, run 0 is plain even
      // while its result is shown.
      const bool selected = in.selected ? *in.selected == index : (index == 0 && in.result_shown);
      // The history index in the id keeps runs with equal date texts apart. The width is that of
      // the text, so the date is the clickable part, not the whole row.
      if (ImGui::Selectable((when + "##speedtest.run." + std::to_string(index)).c_str(), selected,
                            ImGuiSelectableFlags_None, ImVec2(ImGui::CalcTextSize(when.c_str()).x, 0)))
        clicks.row = index;
      const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
      items.add_item({"speedtest.run." + std::to_string(index), "", when, {min.x, min.y, size.x, size.y}, true});
      // Recorded only when the selected run is among the rows the clipper draws; its text is the
      // history index.
      if (selected) items.add_item({"speedtest.run_selected", "", std::to_string(index), {}, true});
      ImGui::TableSetColumnIndex(1);
      std::string suffix;
      // Gives, for links a, b and c, "QUIC · 3×2 (a+b+c) · 10 s"; without stored links the
      // brackets are left out.
      if (run.multiconnect && !run.links.empty()) suffix = " (" + joined_links(run, "+") + ")";
      label_cell(items, fmt::format("{}{} \u00b7 {} s", speedtest_transport_label(run), suffix, run.secs));
      ImGui::TableSetColumnIndex(2);
      label_cell(items, format_rate(run.down_bps));
      ImGui::TableSetColumnIndex(3);
      label_cell(items, format_rate(run.up_bps));
      ImGui::TableSetColumnIndex(4);
      // A missing ping gives an empty text, which keeps it apart from a measured 0 ms.
      label_cell(items, run.ping_ms ? fmt::format("{:.0f} ms", *run.ping_ms) : std::string());
      ImGui::TableSetColumnIndex(5);
      label_cell(items, run.my_ip.value_or(""));
    }
  }
}

void draw_history_grid(ItemTable& items, const HistoryRowsInput& in, HistoryClicks& clicks) {
  const float pt = pt_scale();
  // Pushed before BeginTable and popped whether or not the table opens, while EndTable may follow
  // only a BeginTable that returned true. The six columns are the indices 0 to 5 that
  // draw_history_rows sets.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(9 * pt, 3 * pt));
  const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit;
  if (ImGui::BeginTable("speedtest-history", 6, flags)) {
    draw_history_rows(items, in, clicks);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

// Because quotes stay, the result fits between tags but not inside an attribute value.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Each run is one line of twelve cells in the order of the heading, so a new column has to go into
// both. fmt writes a decimal point whatever the locale, so the unquoted numbers bring in no extra
// commas.
std::string speedtest_history_csv(std::span<const SpeedtestReport> history) {
  std::string out =
      "date_time,server,transport,streams,seconds,multiconnect,links,my_ip,ping_ms,download_mbps,upload_mbps,"
      "per_link_mbps\n";
  for (const SpeedtestReport& run : history) {
    // Two links share one cell, as in "A down 100.00 up 50.00 | B down 80.00 up 40.00".
    std::string per_link;
    for (const SpeedtestLinkRate& link : run.links) {
      if (!per_link.empty()) per_link += " | ";
      per_link += fmt::format("{} down {:.2f} up {:.2f}", link.label, mbps(link.down_bps), mbps(link.up_bps));
    }
    // An unknown address or ping leaves an empty cell, so the columns after it do not shift.
    out += fmt::format("{},{},{},{},{},{},{},{},{},{:.2f},{:.2f},{}\n",
                       format_local_datetime(static_cast<std::int64_t>(run.when_ms)), csv_cell(run.server_name),
                       run.https ? "HTTPS" : "QUIC", run.streams, run.secs, run.multiconnect ? "true" : "false",
                       csv_cell(joined_links(run, "+")), run.my_ip ? csv_cell(*run.my_ip) : std::string(),
                       run.ping_ms ? fmt::format("{:.1f}", *run.ping_ms) : std::string(), mbps(run.down_bps),
                       mbps(run.up_bps), csv_cell(per_link));
  }
  return out;
}

// The ten cells of a row match the ten headings further down. Link labels are escaped while `mc`
// and `link_cell` are built, so these two go into the row as they are; escaping them again would
// show the line breaks as text.
std::string speedtest_history_html(std::span<const SpeedtestReport> history, std::int64_t now_ms) {
  std::string rows;
  for (const SpeedtestReport& run : history) {
    // A dash for a run without multiconnect, "MC" when it has no links stored, else "MC: a + b".
    std::string mc = "\u2014";
    if (run.multiconnect) {
      std::string links;
      for (const SpeedtestLinkRate& link : run.links) {
        if (!links.empty()) links += " + ";
        links += escape_html(link.label);
      }
      mc = links.empty() ? "MC" : "MC: " + links;
    }
    std::string link_cell;
    for (const SpeedtestLinkRate& link : run.links) {
      if (!link_cell.empty()) link_cell += "<br>";
      link_cell += fmt::format("{} \u2193{:.1f} \u2191{:.1f}", escape_html(link.label), mbps(link.down_bps),
                               mbps(link.up_bps));
    }
    if (link_cell.empty()) link_cell = "\u2014";
    rows += "<tr><td>" + escape_html(format_local_datetime(static_cast<std::int64_t>(run.when_ms))) + "</td><td>" +
            escape_html(run.server_name) + "</td><td>" + escape_html(speedtest_transport_label(run)) +
            "</td><td class=\"n\">" + std::to_string(run.secs) + " s</td><td>" + mc + "</td><td>" +
            (run.my_ip ? escape_html(*run.my_ip) : std::string("\u2014")) + "</td><td class=\"n\">" +
            (run.ping_ms ? fmt::format("{:.0f}", *run.ping_ms) : std::string()) + "</td><td class=\"n\">" +
            fmt::format("{:.1f}", mbps(run.down_bps)) + "</td><td class=\"n\">" +
            fmt::format("{:.1f}", mbps(run.up_bps)) + "</td><td>" + link_cell + "</td></tr>\n";
  }
  // Translated texts are escaped like the data, so a translation holding & or < cannot break the
  // page.
  const auto text = [](std::string_view key, std::string_view fallback) { return escape_html(translate_or(key, fallback)); };
  const std::string title = text("speedtest.history", "Previous runs");
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>quarn \u2014 " + title +
      "</title><style>body{font-family:'Segoe UI',system-ui,sans-serif;margin:24px;color:#222;background:#fafafa}"
      "h1{font-size:20px} .sub{color:#777;font-size:12px;margin-bottom:14px}table{border-collapse:collapse;"
      "width:100%;background:#fff;font-size:13px}th,td{border:1px solid #ddd;padding:6px 10px;text-align:left;"
      "vertical-align:top}th{background:#f0f0f0;font-weight:600} td.n{text-align:right;white-space:nowrap}"
      "tr:nth-child(even) td{background:#f7f9fc}</style></head><body><h1>\u26a1 quarn \u2014 " +
      title + "</h1><div class=\"sub\">" + escape_html(format_local_datetime(now_ms)) + "</div><table><tr><th>" +
      text("speedtest.title", "Speed test") + "</th><th>" + text("speedtest.server", "Server") + "</th><th>" +
      text("speedtest.transport", "Transport") + "</th><th>" + text("speedtest.seconds", "Seconds per direction") +
      "</th><th>Multiconnect</th><th>IP</th><th>" + text("speedtest.rtt", "Ping (RTT)") + "</th><th>" +
      text("speedtest.download", "Download") + " (Mbps)</th><th>" + text("speedtest.upload", "Upload") +
      " (Mbps)</th><th>" + text("speedtest.links", "Links") + "</th></tr>";
  page += "\n";
  page += rows + "</table></body></html>";
  return page;
}

// The returned text is the failure, so nullopt means success.
std::optional<std::string> write_export(const std::filesystem::path& path, std::string_view text) {
  const std::string stem = "." + path.filename().string();
  auto written = replace_file_atomically(path, as_bytes_span(text), stem, ".part");
  if (written) return std::nullopt;
  return written.error().error.message();
}

// A chooser that failed puts its error in the message slot; an empty list is a cancel and leaves
// an earlier message in place; otherwise the first path gets the file. The text is made from the
// history passed in now, not from the one present when the chooser opened.
void finish_speedtest_export(GuiApp& app, const platform::PickResult& picked,
                             std::span<const SpeedtestReport> history) {
  const bool html = app.speedtest_export_html;
  if (!picked) {
    app.speedtest_message.emplace(picked.error().message, app_clock().mono_now());
  } else if (!picked->empty()) {
    // Wall time dates the page, while the message is stamped with monotonic time, so setting the
    // system clock neither lengthens nor cuts its five seconds.
    const auto now_ms = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(app_clock().wall_now().time_since_epoch()).count());
    const std::string text = html ? speedtest_history_html(history, now_ms) : speedtest_history_csv(history);
    std::optional<std::string> failure = write_export(picked->front(), text);
    app.speedtest_message.emplace(failure ? *failure : translate_or("speedtest.exported", "History exported"),
                                  app_clock().mono_now());
  }
}

// One call takes a closed chooser's answer, draws the buttons and shows the message, in that
// order, so an outcome set by the first step is already visible in the same frame.
void export_speedtest_history(GuiApp& app, std::span<const SpeedtestReport> history) {
  const bool enabled = !history.empty();
  // A chooser that closed: its path gets the export it was opened for.
  if (std::optional<platform::PickResult> picked = app.speedtest_export_picker.take())
    finish_speedtest_export(app, *picked, history);
  // Both buttons are off while a chooser is open. A second one would overwrite
  // speedtest_export_html, which tells finish_speedtest_export the format the first was opened
  // for.
  const bool choosing = app.speedtest_export_picker.is_open();
  const auto open = [&](bool html) {
    platform::PickRequest request;
    request.kind = platform::PickKind::Save;
    const std::string name = html ? "quarn-speedtest.html" : "quarn-speedtest.csv";
    // With an empty save_dir the chooser starts from the bare file name.
    request.start = app.save_dir.empty() ? name : (std::filesystem::path(app.save_dir) / name).string();
    request.filter = platform::PickFilter{html ? "HTML" : "CSV", {html ? "html" : "csv"}};
    request.title = translate_or(html ? "speedtest.export_html" : "speedtest.export",
                                 html ? "Export HTML\u2026" : "Export CSV\u2026");
    app.speedtest_export_html = html;
    // The callback holds its own copy of the repaint handle and only asks for a frame; the file is
    // written by the call that takes the answer.
    app.speedtest_export_picker.open(std::move(request), [repaint = app.repaint] { repaint.request(); });
  };
  if (kit_button(app.items, "speedtest.export_html", translate_or("speedtest.export_html", "Export HTML\u2026"),
                 enabled && !choosing))
    open(true);
  ImGui::SameLine();
  if (kit_button(app.items, "speedtest.export", translate_or("speedtest.export", "Export CSV\u2026"),
                 enabled && !choosing))
    open(false);
  if (app.speedtest_message) {
    if (app_clock().mono_now() - app.speedtest_message->second > MESSAGE_SHOWN) {
      app.speedtest_message.reset();
    } else {
      ImGui::SameLine();
      ImGui::AlignTextToFramePadding();
      kit_label(app.items, app.speedtest_message->first);
      // Asks for a frame five seconds from now, when the message has reached its age limit, so
      // that it can go away even if no input arrives.
      app.repaint.request_after(std::chrono::duration_cast<std::chrono::milliseconds>(MESSAGE_SHOWN));
    }
  }
}

}  // namespace quarn::gui
