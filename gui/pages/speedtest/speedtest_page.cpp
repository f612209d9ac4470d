/*
 * Draws the network speed test for each frame and turns clicks into changes of GuiApp. Each draw
 * function works from a snapshot, a copy of the phase, live rate, figures and history that the
 * running test updates, so one frame shows one consistent state. The controls write straight into
 * the settings, and starting a test builds its request from those same settings. Below them, the
 * result card shows the live gauge, an error or a stored run, depending on the phase. The history
 * section filters and sorts the stored runs, and a clicked row becomes the selection that the
 * result card reads on the next frame. Widgets are also recorded in the item table, which takes
 * the rectangle of the item ImGui drew last, so recording has to follow its widget directly.
 */
#include "gui/pages/speedtest/speedtest_page.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <fmt/core.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "agent/speedtest/speedtest_info.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/speedtest/speed_gauge.hpp"
#include "gui/pages/speedtest/speedtest_detail.hpp"
#include "gui/pages/speedtest/speedtest_history.hpp"
#include "gui/pages/speedtest/speedtest_pieces.hpp"
#include "gui/pages/speedtest/speedtest_run.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/widgets/connection.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

// Sizes ending in _PT are points and have to be multiplied by pt_scale() before they reach ImGui,
// which works in pixels.
constexpr float CARD_MAX_PT = 430;
constexpr float COLUMN_MIN_PT = 208;
constexpr float LIVE_GAUGE_PT = 240;
// While a test runs, a new frame is requested this long after the last, about eight a second, so
// the gauge moves without mouse or keyboard input.
constexpr std::chrono::milliseconds LIVE_REPAINT{120};
constexpr Rgba FAILURE_RED{200, 90, 90, 255};

// The dummy has height only; ImGui still adds its item spacing around it, so the visible gap is
// larger than `points`.
void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

// BeginDisabled sets this flag on the context for the items that follow, so the answer depends on
// where in the drawing order it is asked.
bool drawing_enabled() { return (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0; }

// Takes the rectangle of the last submitted item, so call it before drawing anything else, a
// separator or dummy included. The enabled state is the one in force at the call, so it has to
// happen before the matching EndDisabled.
void record_last(ItemTable& items, std::string_view id, std::string_view key, std::string_view label) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({std::string(id), std::string(key), std::string(label), {min.x, min.y, size.x, size.y}, drawing_enabled()});
}

// Refers to the last item as well. The hover flag keeps the hint available while a running test
// has the options disabled, and the "%s" keeps a percent sign in a translation from being read as
// a format.
void tip(std::string_view key, std::string_view fallback) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", translate_or(key, fallback).c_str());
}

// The SameLine on either side keeps the row going; without the second one the next widget would
// drop to a new line.
void vertical_separator() {
  ImGui::SameLine();
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();
}

// A selectable chip as wide as its text; true when clicked.
bool chip(ItemTable& items, std::string_view id, std::string_view label, bool selected) {
  // ImGui hides what follows "##" but hashes it into the widget's identity, so two chips with the
  // same caption, such as QUIC in the controls and in the history filter, stay separate.
  const std::string text = std::string(label) + "##" + std::string(id);
  // The end pointer is passed because a string_view need not be null-terminated. The measured
  // width then keeps the selectable from stretching across the rest of the row.
  const ImVec2 size = ImGui::CalcTextSize(label.data(), label.data() + label.size());
  const bool clicked = ImGui::Selectable(text.c_str(), selected, ImGuiSelectableFlags_None, ImVec2(size.x, 0));
  record_last(items, id, "", label);
  return clicked;
}

// --- The controls card ---

void server_row(GuiApp& app) {
  ItemTable& items = app.items;
  // Fills an absent setting with the default server, so `server` can be edited in place below.
  // value_or makes its copy before emplace destroys the old value, and the reference stays good as
  // long as nothing else assigns the setting.
  std::string& server = app.settings.speedtest_server.emplace(app.settings.speedtest_server.value_or(default_speedtest_server()));
  const std::string builtin_url = default_speedtest_server();
  const std::string builtin_label = default_speedtest_label();
  // Computed once, before the menu can change `server`, so the rest of this frame uses the state
  // from before the click.
  const bool builtin = server == builtin_url;
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or("speedtest.server", "Server"));
  ImGui::SameLine();
  const std::string preview = builtin ? builtin_label : server;
  // The text is measured in pixels, converted to points, given 40 points for the arrow and
  // padding, and capped at 260. At scale 2, a 100-pixel text gives 50 + 40 = 90 points, which is
  // 180 pixels.
  ImGui::SetNextItemWidth(std::min(260.0f, ImGui::CalcTextSize(preview.c_str()).x / pt_scale() + 40) * pt_scale());
  const bool open = ImGui::BeginCombo("##speedtest.server_menu", preview.c_str());
  record_last(items, "speedtest.server_menu", "", preview);
  if (open) {
    if (ImGui::Selectable((builtin_label + "##builtin").c_str(), builtin)) {
      server = builtin_url;
      app.speedtest_custom_server = false;
    }
    record_last(items, "speedtest.server_builtin", "", builtin_label);
    const std::string custom = translate_or("speedtest.custom_url", "Custom server URL (https://\u2026)");
    // Only the flag changes here. `server` keeps its URL, so the field below opens with the
    // current address ready to edit.
    if (ImGui::Selectable(custom.c_str(), app.speedtest_custom_server)) app.speedtest_custom_server = true;
    record_last(items, "speedtest.custom_url", "speedtest.custom_url", custom);
    ImGui::EndCombo();
  }
  // The flag alone would not do: a stored server that differs from the built-in one has to show
  // its field even when nobody picked the custom entry in this session.
  if (app.speedtest_custom_server || !builtin) {
    ImGui::SameLine();
    ImGui::SetNextItemWidth(180 * pt_scale());
    ImGui::InputTextWithHint("##speedtest.server_url", "https://\u2026", &server);
    record_last(items, "speedtest.server_url", "", server);
  }
  vertical_separator();
  // An absent setting, or any text other than "https", counts as QUIC, the same reading that
  // speedtest_request_for uses when the test starts.
  const bool https = app.settings.speedtest_transport.value_or("quic") == "https";
  if (chip(items, "speedtest.quic", "QUIC", !https)) app.settings.speedtest_transport = "quic";
  ImGui::SameLine();
  if (chip(items, "speedtest.https", "HTTPS", https)) app.settings.speedtest_transport = "https";
}

void options_row(GuiApp& app) {
  ItemTable& items = app.items;
  AppSettings& s = app.settings;
  const float pt = pt_scale();
  // The setting is read again after server_row, so a click on the HTTPS chip shows the stream
  // count in the same frame. With QUIC the stored count is left untouched.
  if (s.speedtest_transport.value_or("quic") == "https") {
    ImGui::AlignTextToFramePadding();
    kit_label(items, translate_or("speedtest.streams", "Parallel streams"));
    ImGui::SameLine();
    // An absent value enters as 8 and a stored 0 becomes 1. The result is written back below, so
    // drawing the row is enough to fill in or correct the setting.
    std::uint32_t streams = std::clamp<std::uint32_t>(s.speedtest_streams.value_or(8), 1, SPEEDTEST_MAX_STREAMS);
    // DragScalar reads value and limits through untyped pointers, so all three need the exact type
    // named by the ImGuiDataType argument.
    const std::uint32_t lo = 1, hi = SPEEDTEST_MAX_STREAMS;
    ImGui::SetNextItemWidth(48 * pt);
    // A speed of 0.25 per pixel means about four pixels of dragging for one step. AlwaysClamp
    // applies the limits to typed numbers too.
    ImGui::DragScalar("##speedtest.streams", ImGuiDataType_U32, &streams, 0.25f, &lo, &hi, "%u",
                      ImGuiSliderFlags_AlwaysClamp);
    record_last(items, "speedtest.streams", "speedtest.streams", std::to_string(streams));
    s.speedtest_streams = std::clamp(streams, lo, hi);
    vertical_separator();
  }
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or("speedtest.seconds", "Seconds per direction"));
  ImGui::SameLine();
  // Same scheme as the streams, but 64 bits wide to match the setting, which is why the type is
  // U64 and the format "%llu".
  std::uint64_t secs = std::clamp<std::uint64_t>(s.speedtest_secs.value_or(10), 1, SPEEDTEST_MAX_SECS);
  const std::uint64_t lo = 1, hi = SPEEDTEST_MAX_SECS;
  ImGui::SetNextItemWidth(56 * pt);
  ImGui::DragScalar("##speedtest.seconds", ImGuiDataType_U64, &secs, 0.25f, &lo, &hi, "%llu s",
                    ImGuiSliderFlags_AlwaysClamp);
  record_last(items, "speedtest.seconds", "speedtest.seconds", std::to_string(secs));
  s.speedtest_secs = std::clamp(secs, lo, hi);
  vertical_separator();
  bool multiconnect = s.speedtest_multiconnect.value_or(false);
  const std::string mc = translate_or("settings.multiconnect", "Multiconnect \u2014 bond multiple links");
  ImGui::Checkbox((mc + "##speedtest.multiconnect").c_str(), &multiconnect);
  record_last(items, "speedtest.multiconnect", "settings.multiconnect", mc);
  tip("speedtest.mc_hint",
      "One bonded connection per network link. The links must reach the internet independently for their "
      "speeds to add.");
  s.speedtest_multiconnect = multiconnect;
}

// `running` comes from the snapshot taken before this row, so the button changes on the frame
// after a click. After Stop it remains until the task has published the end of the run.
void start_stop_row(GuiApp& app, bool running) {
  ItemTable& items = app.items;
  if (running) {
    if (kit_button(items, "speedtest.stop", translate_or("speedtest.stop", "Stop"))) stop_network_speedtest(app);
  } else {
    const Rgba accent = current_palette().selection_bg;
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(accent.r, accent.g, accent.b, accent.a));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(accent.r, accent.g, accent.b, 230));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(accent.r, accent.g, accent.b, 200));
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6 * pt_scale());
    const bool clicked = kit_button(items, "speedtest.start", translate_or("speedtest.start", "Start test"));
    // The styles are popped before the hint is drawn, otherwise the tooltip would inherit the
    // white text and the rounding. The pop count has to match the four colours pushed above.
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(4);
    tip("speedtest.subtitle",
        "Measures real quarn transfer throughput between this device and a quarn server \u2014 compare QUIC, "
        "HTTPS and Multiconnect.");
    if (clicked) start_network_speedtest(app);
  }
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  muted_label(items, translate_or("speedtest.data_note", "The test moves real data \u2014 mind metered connections."));
}

void controls(GuiApp& app, bool running) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4 * pt_scale()));
  ImGui::BeginGroup();
  // Remembers where the rows' entries begin, so that disable_from below can mark those added
  // since, including the ones recorded by shared widgets.
  const std::size_t first = app.items.items().size();
  ImGui::BeginDisabled(running);
  server_row(app);
  space(4);
  options_row(app);
  // Read after options_row has written the checkbox back, so the interface list appears in the
  // same frame the box is ticked.
  if (app.settings.speedtest_multiconnect.value_or(false)) {
    ImGui::PushID("st-ifaces");
    bond_interface_chooser(app.items, app.interfaces, app.speedtest_ifaces);
    ImGui::PopID();
  }
  // The disabled range ends before the start and stop row, which has to stay clickable while a
  // test runs.
  ImGui::EndDisabled();
  if (running) app.items.disable_from(first);
  space(6);
  start_stop_row(app, running);
  // An empty item that keeps the card at least 208 points wide when its rows are narrower.
  ImGui::Dummy(ImVec2(COLUMN_MIN_PT * pt_scale(), 0));
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}

// --- The result card ---

std::string_view phase_key(std::uint8_t phase) {
  // The default covers the upload phase and any value not listed. phase_fallback has to list the
  // same cases, or a missing translation would show the text of another phase.
  switch (phase) {
    case SPEEDTEST_CONNECTING: return "speedtest.connecting";
    case SPEEDTEST_PING: return "speedtest.pinging";
    case SPEEDTEST_DOWN: return "speedtest.downloading";
    default: return "speedtest.uploading";
  }
}

std::string_view phase_fallback(std::uint8_t phase) {
  switch (phase) {
    case SPEEDTEST_CONNECTING: return "Connecting\u2026";
    case SPEEDTEST_PING: return "Measuring ping\u2026";
    case SPEEDTEST_DOWN: return "Downloading\u2026";
    default: return "Uploading\u2026";
  }
}

// Centres the next item of `width_px` in a column `column_px` wide.
void centre_next(float width_px, float column_px) {
  // A 100-pixel item in a 480-pixel column moves right by 190. An item wider than its column gives
  // a negative pad and stays at the left edge.
  const float pad = (column_px - width_px) / 2;
  if (pad > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + pad);
}

void live_area(GuiApp& app, const SpeedtestSnapshot& snap) {
  const float pt = pt_scale();
  const float column = std::max(COLUMN_MIN_PT, LIVE_GAUGE_PT) * pt;
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(COLUMN_MIN_PT * pt, 0));
  // The full scale is worked out from the current rate on each frame, so the dial's range can
  // change during a run.
  const double full = gauge_full_scale(snap.live_bps, rate_in_bytes());
  paint_speed_gauge(snap.live_bps, LIVE_GAUGE_PT, static_cast<float>(full), true, true);
  record_last(app.items, "speedtest.live_gauge", "", format_rate(snap.live_bps));
  const std::string stage = translate_or(phase_key(snap.phase), phase_fallback(snap.phase));
  centre_next(ImGui::CalcTextSize(stage.c_str()).x, column);
  kit_label(app.items, stage);
  ImGui::EndGroup();
}

void failure_line(GuiApp& app, const std::string& error) {
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(COLUMN_MIN_PT * pt_scale(), 0));
  const std::string text = translate_or("speedtest.failed", "Speed test failed: {err}");
  std::string line = text;
  // Replaces the five characters of "{err}" by hand. A translation without the placeholder is
  // shown as it is, without the error.
  if (const auto at = line.find("{err}"); at != std::string::npos) line.replace(at, 5, error);
  // The wrap position is a window coordinate, not a width, hence the cursor offset. TextWrapped
  // keeps a position that is already pushed, so the text breaks at 360 points.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(COLUMN_MIN_PT, 360.0f) * pt_scale());
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(FAILURE_RED.r, FAILURE_RED.g, FAILURE_RED.b, 255));
  ImGui::TextWrapped("%s", line.c_str());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  app.items.add_text(line);
  ImGui::EndGroup();
}

// One column of the result: the caption, the gauge and the rate.
void result_column(GuiApp& app, std::string_view key, std::string_view fallback, double rate, float gauge_pt,
                   double full, float column_px) {
  speed_gauge_column(app.items, key, fallback, rate, gauge_pt, full, column_px);
}

// What the lines under the gauges read of a run: its ping, where this device and the server are,
// and its links.
ResultDetails result_details(const SpeedtestReport& run) {
  return {.rtt_ms = run.ping_ms, .from = run.my_geo, .to = run.server_geo, .server_label = run.server_name,
          .links = run.links};
}

void result_area(GuiApp& app, const SpeedtestReport& run, float available_pt) {
  const float pt = pt_scale();
  // Has to match the width result_card gives the frame: 600 available points give 540, so each
  // column gets 270 unless the gauge is wider.
  const float w = std::max(available_pt - 60, 240.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2 * pt));
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(COLUMN_MIN_PT * pt, 0));
  const float gauge = result_gauge_size(available_pt);
  // std::max returns its first argument when a comparison with NaN fails, so a NaN download would
  // win over a valid upload. A NaN upload needs no check, as it is the second argument.
  const double larger = std::isnan(run.down_bps) ? run.up_bps : std::max(run.down_bps, run.up_bps);
  // Both gauges share this scale, so their needles can be compared directly.
  const double full = gauge_full_scale(larger, rate_in_bytes());
  const float column = std::max(w / 2, gauge) * pt;
  ImGui::BeginGroup();
  // Sets the column's full width even if its contents are narrower, so with the zero spacing below
  // the upload half starts exactly one column further right.
  ImGui::Dummy(ImVec2(column, 0));
  result_column(app, "speedtest.download", "Download", run.down_bps, gauge, full, column);
  ImGui::EndGroup();
  ImGui::SameLine(0, 0);
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(column, 0));
  result_column(app, "speedtest.upload", "Upload", run.up_bps, gauge, full, column);
  ImGui::EndGroup();
  space(6);
  speedtest_result_details(app.items, result_details(run));
  space(4);
  // The card ends with where, how and when the run was measured.
  speedtest_detail_line(app.items, run);
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}

void result_card(GuiApp& app, const SpeedtestSnapshot& snap) {
  const float available_pt = ImGui::GetContentRegionAvail().x / pt_scale();
  const float width = std::max(available_pt - 60, 240.0f);
  if (snap.running()) {
    card_frame("speedtest-result", [&] { live_area(app, snap); }, 12, false, 0);
    return;
  }
  // A failed test takes precedence over a selected history row, and without an error text no card
  // is drawn.
  if (snap.phase == SPEEDTEST_FAILED) {
    if (snap.figures.error) card_frame("speedtest-result", [&] { failure_line(app, *snap.figures.error); });
    return;
  }
  if (auto run = speedtest_shown_run(snap, app.speedtest_selected))
    card_frame("speedtest-result", [&] { result_area(app, *run, available_pt); }, 12, false, width);
}

// --- The previous runs ---

void history_filter(GuiApp& app) {
  ImGui::SetNextItemWidth(180 * pt_scale());
  const std::string hint = translate_or("speedtest.filter", "Filter\u2026");
  ImGui::InputTextWithHint("##speedtest.filter", hint.c_str(), &app.speedtest_filter);
  record_last(app.items, "speedtest.filter", "speedtest.filter", app.speedtest_filter);
  ImGui::SameLine();
  for (std::uint8_t value : {std::uint8_t{1}, std::uint8_t{2}}) {
    const bool selected = app.speedtest_filter_transport == value;
    // 0 means no transport filter. With 1 active, a click on HTTPS sets 2, and a second click on
    // HTTPS returns to 0.
    if (chip(app.items, value == 1 ? "speedtest.filter_quic" : "speedtest.filter_https", value == 1 ? "QUIC" : "HTTPS",
             selected))
      app.speedtest_filter_transport = selected ? 0 : value;
    ImGui::SameLine();
  }
  // Ends the line that the last SameLine in the loop left open.
  ImGui::NewLine();
}

}  // namespace

std::optional<SpeedtestReport> speedtest_shown_run(const SpeedtestSnapshot& snap, std::optional<std::uint32_t> selected) {
  // The selection is an index into the unfiltered history, so it is checked against the current
  // size. With three runs, index 5 falls through to the newest run or to none.
  if (selected && *selected < snap.history.size()) return snap.history[*selected];
  // A finished run is inserted at the front of the history, so front() is the newest.
  if (snap.phase == SPEEDTEST_DONE && !snap.history.empty()) return snap.history.front();
  return std::nullopt;
}

bool speedtest_running(GuiApp& app) {
  std::lock_guard lock(app.speedtest_live->mutex);
  // The range test relies on the running phases being numbered consecutively from connecting to
  // upload. The lock is needed because the test's task writes the phase from the executor.
  return app.speedtest_live->phase >= SPEEDTEST_CONNECTING && app.speedtest_live->phase <= SPEEDTEST_UP;
}

void draw_speedtest_controls(GuiApp& app) {
  const SpeedtestSnapshot snap = speedtest_snapshot(app);
  // The task's completion handler raises this flag and holds its own reference to it, so dropping
  // the pointer here cannot affect the handler.
  if (app.speedtest_task && app.speedtest_task->load()) app.speedtest_task.reset();
  const float available = ImGui::GetContentRegionAvail().x / pt_scale();
  card_frame("speedtest-controls", [&] { controls(app, snap.running()); }, 12, false, std::min(CARD_MAX_PT, available));
  space(6);
  result_card(app, snap);
  // A run started by this frame's click: the panel's check came before it.
  if (speedtest_running(app)) app.repaint.request_after(LIVE_REPAINT);
}

void draw_speedtest_history(GuiApp& app) {
  const std::string title = translate_or("speedtest.history", "Previous runs");
  // NoTreePushOnOpen means an open node needs no TreePop, so both ways out of this function leave
  // ImGui's stack balanced.
  const bool open = ImGui::TreeNodeEx(
      "##speedtest.history", ImGuiTreeNodeFlags_DefaultOpen | ImGuiTreeNodeFlags_NoTreePushOnOpen, "%s", title.c_str());
  record_last(app.items, "speedtest.history", "speedtest.history", title);
  if (!open) {
    // An export whose chooser was still open when the section folded is written all the same.
    if (std::optional<platform::PickResult> picked = app.speedtest_export_picker.take())
      finish_speedtest_export(app, *picked, speedtest_snapshot(app).history);
    return;
  }
  space(2);
  speedtest_history_body(app);
}

void draw_speedtest_runs(GuiApp& app) {
  const SpeedtestSnapshot snap = speedtest_snapshot(app);
  if (snap.history.empty()) {
    muted_label(app.items, translate_or("speedtest.history_empty", "No runs yet \u2014 start a speed test above."));
    return;
  }
  export_speedtest_history(app, snap.history);
  space(4);
  history_filter(app);
  space(2);
  // The rows are indices into snap.history, so rows and history have to come from the same
  // snapshot.
  const std::vector<std::uint32_t> rows =
      speedtest_visible_rows(snap.history, {.sort_column = app.speedtest_sort_column,
                                            .descending = app.speedtest_sort_descending,
                                            .filter = app.speedtest_filter,
                                            .transport = app.speedtest_filter_transport},
                             &app.speedtest_search);
  HistoryClicks clicks;
  draw_history_grid(app.items,
                    {.visible = rows,
                     .history = snap.history,
                     .sort_column = app.speedtest_sort_column,
                     .descending = app.speedtest_sort_descending,
                     .selected = app.speedtest_selected,
                     .result_shown = !snap.running() && snap.phase != SPEEDTEST_FAILED &&
                                     speedtest_shown_run(snap, app.speedtest_selected).has_value()},
                    clicks);
  if (clicks.header) apply_header_click(*clicks.header, app.speedtest_sort_column, app.speedtest_sort_descending);
  // Ignored during a run: starting one cleared the selection, and its result will be inserted at
  // the front, which moves each older run up by one index.
  if (clicks.row && !snap.running()) app.speedtest_selected = *clicks.row;
}

}  // namespace quarn::gui
