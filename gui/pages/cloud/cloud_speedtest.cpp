/*
 * Runs the cloud speedtest in the background and draws its progress, its result cards and the line
 * about the stored measurement. start_cloud_speedtest resets the tab's state and spawns a
 * coroutine, which reports its phase through a string shared under a mutex and its outcome as a
 * message. The panel shows the phase until the tab holds a result, then three cards whose gauges
 * share one scale. A run whose cancel slot is set ends without a message, and a new run can't
 * start until the earlier task has finished.
 */
#include "gui/pages/cloud/cloud_speedtest.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <imgui.h>

#include "core/clock.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_client.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_page.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/speedtest/speed_gauge.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

namespace asio = boost::asio;
using quarn::cloud::CloudClient;
using quarn::cloud::SpeedtestRecord;

namespace {

// The text size the fonts give nearest `size_pt`, for sized_text.
ImFont* font_for(float size_pt) { return size_pt <= 13 ? fonts().small : nullptr; }

// The shared pointers are held by value, so the mutex, the phase text and the cancel slot outlive
// the tab's own pointers to them. That matters when the tab moves on while this run is still
// ending.
asio::awaitable<void> speedtest_task(CloudSender tx, RepaintHandle repaint, CloudClient client,
                                     std::shared_ptr<std::mutex> phase_mu, std::shared_ptr<std::string> phase,
                                     std::shared_ptr<jobs::CancelSlot> cancel) {
  auto running = quarn::cloud::run_cloud_speedtest(
      client, CLOUD_SPEEDTEST_STREAMS,
      [phase_mu, phase](std::string_view code) {
        // The drawing code reads this string under the same mutex in draw_cloud_speedtest_phase.
        std::lock_guard lock(*phase_mu);
        phase->assign(code);
      },
      cancel.get());
  // The run was given a bare pointer to the cancel slot; `cancel` in this coroutine's frame keeps
  // it valid until the wait ends.
  auto outcome = co_await std::move(running);
  // A closed window's run is dropped: it stored nothing and tells nothing.
  if (cancel->cancelled()) co_return;
  msg::SpeedTestDone done;
  if (outcome) {
    done.result = std::move(*outcome);
  } else {
    done.result = std::unexpected(outcome.error().display());
  }
  // Queued before the repaint request, so the frame it causes can already find the outcome.
  tx.push(std::move(done));
  repaint.request();
}

// An item `width_px` wide placed in the middle of the column that starts at `left` and is `inner`
// wide, on the current line.
void centre_next(float left, float inner, float width_px) {
  // Moves only the horizontal position. A text of 80 in a width of 200 starts 60 in; one wider
  // than the column starts at its left edge and not before it.
  ImGui::SetCursorScreenPos(ImVec2(left + std::max(0.0f, (inner - width_px) / 2), ImGui::GetCursorScreenPos().y));
}

// Measures in pixels, as one line without wrapping. A null font stands for the default one, as
// font_for returns it for sizes above 13, and ImGui's current font serves when no default is set.
float text_width(std::string_view text, float size_pt, ImFont* font) {
  if (!font) font = ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault : ImGui::GetFont();
  return font->CalcTextSizeA(size_pt * pt_scale(), 1e9f, 0, text.data(), text.data() + text.size()).x;
}

// One card's lines, each centred in the card's inner width.
void speedtest_card(ItemTable& items, const SpeedCard& c, double full_scale, std::size_t index, float inner) {
  const float s = pt_scale();
  const Rgba weak = weak_text_colour();
  // Taken once, before any line is drawn, because centre_next moves the cursor and every line must
  // be centred from the same edge.
  const float left = ImGui::GetCursorScreenPos().x;
  centre_next(left, inner, ImGui::CalcTextSize(c.title.c_str()).x);
  strong_label(items, c.title);
  centre_next(left, inner, text_width(c.subtitle, 11.0f, font_for(11.0f)));
  sized_text(items, c.subtitle, 11.0f, weak, font_for(11.0f));
  centre_next(left, inner, CLOUD_SPEEDTEST_GAUGE * s);
  paint_speed_gauge(c.rate, CLOUD_SPEEDTEST_GAUGE, static_cast<float>(full_scale), false, false);
  // ImGui keeps only the last item's rectangle, so it must be read right after the gauge and
  // before the next text.
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({"cloud.st_gauge." + std::to_string(index), "", c.title, {min.x, min.y, size.x, size.y}, true});
  const std::string rate = format_rate(c.rate);
  centre_next(left, inner, text_width(rate, 20.0f, fonts().heading));
  sized_text(items, rate, 20.0f, strong_text_colour(), fonts().heading);
  centre_next(left, inner, text_width(c.detail, 11.5f, font_for(11.5f)));
  sized_text(items, c.detail, 11.5f, weak, font_for(11.5f));
}

void speedtest_result_view(const quarn::cloud::SpeedtestOutcome& outcome, ItemTable& items) {
  const SpeedtestRecord& r = outcome.record;
  const float s = pt_scale();
  speedtest_heading(items, r.mb, r.parallel);
  ImGui::Dummy(ImVec2(0, 4 * s));
  // One full scale for all three gauges, so that their needles can be compared with each other.
  const double full = speedtest_full_scale(r, rate_in_bytes());
  // A record without a protocol leaves the subtitle of the upload and download cards empty.
  const std::string proto = r.protocol.value_or(std::string());
  const std::string streams =
      translate_args("cloud.st_streams", "{n} streams", {{"n", std::to_string(r.parallel)}});
  const auto single = [](double bps) {
    return translate_args("cloud.st_single", "1 stream: {speed}", {{"speed", format_rate(bps)}});
  };
  const auto joined = [](const std::string& a, const std::string& b) { return a + " \u00b7 " + b; };
  // The gauges show the parallel rates, and the single-stream rates appear only in the detail
  // line. A QUIC rate that wasn't measured is drawn as 0.
  const std::array<SpeedCard, 3> cards{{
      {translate_or("cloud.st_upload", "Upload"), proto, r.parallel_up_bps, joined(streams, single(r.single_up_bps))},
      {translate_or("cloud.st_quic_card", "QUIC upload"), "QUIC \u00b7 UDP", r.quic_up_bps.value_or(0),
       translate_or("cloud.st_one_conn", "1 connection")},
      {translate_or("cloud.st_download", "Download"), proto, r.parallel_down_bps,
       joined(streams, single(r.single_down_bps))},
  }};
  speedtest_result_columns(items, cards, full, CLOUD_SPEEDTEST_ROW);
  ImGui::Dummy(ImVec2(0, 4 * s));
  // The note wraps under the row of cards, which sets the window's width.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + CLOUD_SPEEDTEST_ROW * s);
  // The measurement and its storing succeed or fail separately: the cards above are drawn either
  // way, and only this note differs.
  if (outcome.stored) {
    muted_label(items, translate_or("cloud.st_stored",
                                    "Stored as this server's steering record \u2014 the next uploads pick their lane and "
                                    "fan-out from it."));
  } else {
    // The figures stand, but later uploads go on as before: the record could not be written.
    coloured_label(items,
                   translate_args("cloud.st_not_stored", "Not stored as this server's steering record: {error}",
                                  {{"error", outcome.stored.error().message}}),
                   current_palette().error);
  }
  ImGui::PopTextWrapPos();
}

}  // namespace

void speedtest_heading(ItemTable& items, std::uint64_t mb, std::uint32_t streams) {
  strong_label(items, translate_args("cloud.speedtest_head", "Speedtest \u00b7 {mb} MiB \u00d7 {n} parallel",
                                     {{"mb", std::to_string(mb)}, {"n", std::to_string(streams)}}));
}

void speedtest_result_columns(ItemTable& items, std::span<const SpeedCard, 3> cards, double full_scale,
                              float width_pt) {
  const float s = pt_scale();
  // Three columns have two gaps between them: a row of 620 with gaps of 10 would give columns of
  // 200.
  const float column = (width_pt - 2 * CLOUD_SPEEDTEST_GAP) / 3;
  CardLook look;
  look.fill = current_palette().faint_bg;
  // Fully transparent, so the cards show their fill without an outline.
  look.stroke = Rgba{0, 0, 0, 0};
  look.width = column;
  // The card's width less both side margins, turned from points into pixels, because
  // speedtest_card centres in pixels.
  const float inner = (column - 2 * look.margin) * s;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    // Joins each card after the first to the same line; before the first it would attach the row
    // to whatever was drawn earlier.
    if (i > 0) ImGui::SameLine(0, CLOUD_SPEEDTEST_GAP * s);
    const KitRect at = card("cloud-st-card-" + std::to_string(i), look,
                            [&] { speedtest_card(items, cards[i], full_scale, i, inner); });
    items.add_item({"cloud.st_card." + std::to_string(i), "", cards[i].title, at, true});
  }
}

// One button with two roles: Cancel during the run and OK after it, with the item's key changing
// along with the label. It only reports the press; closing is up to the caller.
bool speedtest_close_button(ItemTable& items, bool running) {
  const float s = pt_scale();
  const Rgba fill = current_palette().selection_bg;
  const char* key = running ? "common.cancel" : "common.ok";
  const std::string label = running ? translate_or("common.cancel", "Cancel") : translate_or("common.ok", "OK");
  // Four colours are pushed from here on and must be matched by PopStyleColor(4), or they would
  // leak into later widgets.
  ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(fill.r, fill.g, fill.b, fill.a));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(fill.r, fill.g, fill.b, 230));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(fill.r, fill.g, fill.b, 200));
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
  const ImVec2 text = ImGui::CalcTextSize(label.c_str());
  const ImGuiStyle& style = ImGui::GetStyle();
  // 140 by 32 points is the least size; a longer translation or a larger font widens the button
  // instead of being cut off.
  const ImVec2 size(std::max(140 * s, text.x + 2 * style.FramePadding.x),
                    std::max(32 * s, text.y + 2 * style.FramePadding.y));
  const bool clicked = ImGui::Button((label + "##cloud.st_close").c_str(), size);
  ImGui::PopStyleColor(4);
  // Read before anything else is drawn, while the button is still ImGui's last item.
  const ImVec2 min = ImGui::GetItemRectMin(), rect = ImGui::GetItemRectSize();
  items.add_item({key, key, label, {min.x, min.y, rect.x, rect.y}, true});
  return clicked || keyboard_activated();
}

// Maps a phase code from the running test to its text. A code it doesn't know, and the empty one
// set at the start of a run, give the general "testing…".
std::string speedtest_phase_text(std::string_view code) {
  const auto streams = [](std::string text) {
    const std::size_t at = text.find("{n}");
    // A translation that leaves out the placeholder is used unchanged; replacing at npos would
    // throw.
    if (at != std::string::npos) text.replace(at, 3, "4");
    return text;
  };
  if (code == "quic") return translate_or("cloud.st_phase_quic", "Measuring QUIC upload\u2026");
  if (code == "up1") return translate_or("cloud.st_phase_up1", "Measuring upload \u2014 1 stream\u2026");
  if (code == "upn")
    return streams(translate_or("cloud.st_phase_upn", "Measuring upload \u2014 {n} parallel streams\u2026"));
  if (code == "dn1") return translate_or("cloud.st_phase_dn1", "Measuring download \u2014 1 stream\u2026");
  if (code == "dnn")
    return streams(translate_or("cloud.st_phase_dnn", "Measuring download \u2014 {n} parallel streams\u2026"));
  return translate_or("cloud.speedtesting", "testing\u2026");
}

// Picks the gauges' end from the highest rate a gauge shows, in steps of ten. Only the parallel
// and QUIC rates count, as the single-stream ones have no gauge.
double speedtest_full_scale(const SpeedtestRecord& r, bool bytes_mode) {
  // The rates are bytes per second: 125,000,000 reads as 125 in bytes mode and as 1,000 in bits.
  const auto shown = [&](double bps) { return bytes_mode ? bps / 1'000'000.0 : bps * 8.0 / 1'000'000.0; };
  double most = 0;
  const auto take = [&](double bps) {
    const double v = shown(std::max(bps, 0.0));
    // A NaN rate passes through std::max above as NaN and is dropped here; negative rates have
    // already become 0.
    if (!std::isnan(v)) most = std::max(most, v);
  };
  take(r.parallel_down_bps);
  take(r.parallel_up_bps);
  if (r.quic_up_bps) take(*r.quic_up_bps);
  // Each step is left at 98 percent, so the needle stays short of the end. 122,000,000 bytes per
  // second is 976 in bits and keeps 1,000; 125,000,000 is 1,000 and moves up to 10,000.
  if (most <= 980) return 1'000;
  if (most <= 9'800) return 10'000;
  if (most <= 98'000) return 100'000;
  return 1'000'000;
}

std::string speedtest_age_text(std::int64_t at, std::uint64_t now) {
  // Handled before the cast below, which would turn a negative time into a huge unsigned one.
  if (at <= 0) return translate_or("cloud.ago_earlier", "earlier");
  const auto since = static_cast<std::uint64_t>(at);
  // A record from the future, as after the clock was set back, counts as new. The order of the two
  // tests matters, since the unsigned difference would wrap.
  if (now < since || now - since < 3'600) return translate_or("cloud.ago_now", "just now");
  const std::uint64_t age = now - since;
  // Whole units, rounded down: an age of 7,199 seconds reads "1 h ago" and 86,399 reads "23 h
  // ago"; days begin at 86,400.
  if (age < 86'400) return translate_args("cloud.ago_hours", "{n} h ago", {{"n", std::to_string(age / 3'600)}});
  return translate_args("cloud.ago_days", "{n} days ago", {{"n", std::to_string(age / 86'400)}});
}

std::string stored_speedtest_text(const std::optional<SpeedtestRecord>& stored, std::uint64_t now) {
  if (!stored)
    return translate_or("cloud.st_record_none",
                        "No measurement stored for this server yet \u2014 run the Speedtest; its result steers the "
                        "next uploads.");
  const SpeedtestRecord& r = *stored;
  const std::string quic =
      r.quic_up_bps ? format_rate(*r.quic_up_bps) : translate_or("cloud.st_not_measured", "not measured");
  return translate_args("cloud.st_record", "Measured {ago} over {proto}: 1\u00d7 {one}, {n}\u00d7 {many}, QUIC {quic}",
                        {{"ago", speedtest_age_text(r.at, now)},
                         {"proto", r.protocol.value_or("HTTPS")},
                         {"one", format_rate(r.single_up_bps)},
                         {"n", std::to_string(r.parallel == 0 ? 1 : r.parallel)},
                         {"many", format_rate(r.parallel_up_bps)},
                         {"quic", quic}});
}

// True once the busy flag is down while the task itself still runs. start_cloud_speedtest refuses
// during that time.
bool speedtest_winding_down(const CloudTab& tab) {
  return !tab.speedtest_busy && tab.speedtest_task && !tab.speedtest_task->finished();
}

void start_cloud_speedtest(CloudTab& tab, GuiApp& app) {
  // The objects of a closed run are still being removed: a new run would share their names.
  if (tab.speedtest_busy || speedtest_winding_down(tab)) return;
  CloudClient client = cloud_client_for(tab, app.signal_url, window_cipher_policy(app));
  // Set before the task is spawned, so a second call returns at the check above. The old result
  // goes as well, or the panel would draw it instead of the new run's phase.
  tab.speedtest_busy = true;
  tab.speedtest_open = true;
  tab.speedtest_result.reset();
  tab.error.reset();
  tab.notice.reset();
  {
    std::lock_guard lock(*tab.speedtest_phase_mu);
    // Clears the last run's code under the lock, so the panel doesn't open with an outdated phase.
    tab.speedtest_phase->clear();
  }
  // Every run gets a new slot. One that was already cancelled would make the task leave without
  // its message.
  tab.speedtest_cancel = std::make_shared<jobs::CancelSlot>();
  // The check at the top ensures that a handle replaced here belongs to no running task. The
  // coroutine receives its own copies of the shared pointers.
  tab.speedtest_task = TagTask::spawn(app.runtime->executor(),
                                      speedtest_task(tab.tx, app.repaint, std::move(client), tab.speedtest_phase_mu,
                                                     tab.speedtest_phase, tab.speedtest_cancel),
                                      [repaint = app.repaint] { repaint.request(); });
}

void draw_cloud_speedtest_phase(CloudTab& tab, GuiApp& app) {
  const float s = pt_scale();
  std::string code;
  {
    std::lock_guard lock(*tab.speedtest_phase_mu);
    // Copied so that the lock is released before drawing, and the test never waits for a frame to
    // report its phase.
    code = *tab.speedtest_phase;
  }
  // Grouped, so that ImGui treats the spinner and its text as one item in the layout.
  ImGui::BeginGroup();
  spinner(22, &app.repaint);
  ImGui::SameLine(0, 8 * s);
  ImGui::AlignTextToFramePadding();
  kit_label(app.items, speedtest_phase_text(code));
  ImGui::EndGroup();
}

void draw_cloud_speedtest_panel(CloudTab& tab, GuiApp& app, CloudSlot&) {
  ItemTable& items = app.items;
  const float s = pt_scale();
  if (!tab.speedtest_result) {
    // An empty item 360 points wide holds the panel at that width at least, so it doesn't shrink
    // with a short phase text.
    ImGui::Dummy(ImVec2(360 * s, 0));
    draw_cloud_speedtest_phase(tab, app);
  } else {
    speedtest_result_view(*tab.speedtest_result, items);
  }
  ImGui::Dummy(ImVec2(0, 8 * s));
  // Both labels lead to the same call: without a result the button reads Cancel, with one it reads
  // OK.
  if (speedtest_close_button(items, !tab.speedtest_result.has_value())) close_cloud_speedtest(tab);
}

void stored_speedtest_line(const std::optional<SpeedtestRecord>& stored, bool busy, ItemTable& items,
                           CloudSlot& slot) {
  ImGui::AlignTextToFramePadding();
  muted_label(items, stored_speedtest_text(stored, unix_now_seconds()));
  // Without a record there is nothing to forget, so the line ends after its text.
  if (!stored) return;
  ImGui::SameLine();
  // Greyed while `busy` is set. A press only records the action in the slot; nothing is deleted
  // during drawing.
  if (kit_button(items, "cloud.st_forget", translate_or("cloud.st_forget", "Forget measurement"), !busy))
    slot = act::ForgetSpeedtests{};
  // The flag lets the tip appear on the greyed button too. The "%s" keeps a percent sign in a
  // translation from being read as a format.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", translate_or("cloud.st_forget_tip",
                                         "Drop the stored measurement: uploads go back to the \u26a1 toggle-driven lane "
                                         "and the default fan-out until the next Speedtest.")
                                .c_str());
}

}  // namespace quarn::gui
