/*
 * Measures disk, hashing and cipher speed in a background coroutine and draws the last report as
 * rows of bars. A click in the card runs start_hw_bench, which resets the run's state and spawns
 * run_hw_bench_task. The task checks the folder's free space, awaits the stages, leaves a report
 * or an error in the outcome cell and asks for a frame. It takes no reference to app, only copies
 * of the shared cells and the folder name. Drawing works from app.last_bench: bench_rows turns it
 * into rows and bench_scale sets the common length of their bars.
 */
#include "gui/pages/speedtest/hw_bench.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <fmt/core.h>
#include <imgui.h>

#include "core/env.hpp"
#include "core/userdirs.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/speedtest/speedtest_pieces.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

namespace asio = boost::asio;

constexpr Rgba BENCH_RED{200, 90, 90, 255};
constexpr float LABEL_W_PT = 210, LABEL_H_PT = 14, BAR_H_PT = 8, ROW_TEXT_PT = 11;
constexpr float SORT_W_PT = 150;

// f_bavail counts the blocks an unprivileged user may take, in units of f_frsize: 300000 blocks of
// 4096 bytes are 1228800000 bytes, just over the 1181116006 of BENCH_FREE_BYTES. Both factors are
// widened first, so the product is worked in 64 bits. A failed call gives none, which the space
// check reads as "cannot tell", not as a full disk.
std::optional<std::uint64_t> statvfs_free(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

void record_last(ItemTable& items, std::string id, std::string label, bool enabled = true) {
  // The rectangle is that of the last ImGui item, so this must be called directly after the item
  // it records.
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({std::move(id), "", std::move(label), {min.x, min.y, size.x, size.y}, enabled});
}

ImU32 im(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Text at `size_pt` in a cell `w` × `h` points (0: as wide as the text), vertically centred.
void cell_text(ItemTable& items, std::string_view text, float size_pt, float w, float h, Rgba colour) {
  const float pt = pt_scale();
  ImFont* font = ImGui::GetFont();
  const ImVec2 size = font->CalcTextSizeA(size_pt * pt, 1e9f, 0, text.data(), text.data() + text.size());
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float cell_w = w > 0 ? w * pt : size.x;
  // The Dummy takes the cell's space in the layout and becomes the last item, which is what
  // bench_row's hover test for the tip relies on. The text goes through the draw list under a clip
  // rectangle, so a long label is cut at the cell's edge instead of running into the bar.
  ImGui::Dummy(ImVec2(cell_w, h * pt));
  ImGui::GetWindowDrawList()->PushClipRect(at, ImVec2(at.x + cell_w, at.y + h * pt), true);
  ImGui::GetWindowDrawList()->AddText(font, size_pt * pt, ImVec2(at.x, at.y + (h * pt - size.y) / 2), im(colour),
                                      text.data(), text.data() + text.size());
  ImGui::GetWindowDrawList()->PopClipRect();
  items.add_text(std::string(text));
}

void bench_row(ItemTable& items, const BenchRow& row, std::size_t n, double scale) {
  const float pt = pt_scale();
  const Palette& p = current_palette();
  cell_text(items, row.label, ROW_TEXT_PT, LABEL_W_PT, LABEL_H_PT, p.text);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", row.tip.c_str());
  ImGui::SameLine();
  // 160 points are left for the value text, and the bar is at least 60 wide: with 400 points
  // available it gets 240, with 200 it gets 60 rather than 40. The sum is worked in points and
  // turned back into pixels at the end.
  const float width = std::max(ImGui::GetContentRegionAvail().x / pt - 160, 60.0f) * pt;
  const ImVec2 cell = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, LABEL_H_PT * pt));
  const ImVec2 at(cell.x, cell.y + (LABEL_H_PT - BAR_H_PT) / 2 * pt);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(at, ImVec2(at.x + width, at.y + BAR_H_PT * pt), im(p.extreme_bg), 4 * pt);
  const double fraction = std::clamp(row.value / scale, 0.0, 1.0);
  // A NaN rate gives no fill, so just the empty track is drawn. The bench.fill item is recorded
  // even then, with width 0, so its number still matches the row.
  const float fill = std::isnan(fraction) ? 0 : static_cast<float>(width * fraction);
  const Rgba accent = row.highlight ? bench_highlight_colour(p.selection_bg) : p.selection_bg;
  if (fill > 0) draw->AddRectFilled(at, ImVec2(at.x + fill, at.y + BAR_H_PT * pt), im(accent), 4 * pt);
  items.add_item({"bench.bar." + std::to_string(n), "", row.label, {at.x, at.y, width, BAR_H_PT * pt}, true});
  items.add_item({"bench.fill." + std::to_string(n), "", row.value_text, {at.x, at.y, fill, BAR_H_PT * pt}, true});
  ImGui::SameLine();
  cell_text(items, row.value_text, ROW_TEXT_PT, 0, LABEL_H_PT, p.text);
}

}  // namespace

// Only names a folder; whether it exists is not checked. The last choice is XDG_CACHE_HOME as set
// in the environment, and an empty result becomes the task's NotFound error.
std::string hw_bench_folder(const GuiApp& app) {
  if (!app.bench_dir.empty()) return app.bench_dir;
  if (!app.save_dir.empty()) return app.save_dir;
  if (std::string dir = default_download_dir(); !dir.empty()) return dir;
  if (auto cache = env_value("XDG_CACHE_HOME"); cache && !cache->empty()) return *cache;
  return {};
}

std::optional<std::string> hw_bench_space_problem(const std::filesystem::path& dir, const HwBenchSeams& seams) {
  // The seam replaces statvfs when it is set. Exactly BENCH_FREE_BYTES is enough, since only a
  // smaller figure makes a problem.
  const std::optional<std::uint64_t> free = seams.free_bytes ? seams.free_bytes(dir) : statvfs_free(dir);
  if (!free || *free >= BENCH_FREE_BYTES) return std::nullopt;
  // A named string, because args holds a view into it until the placeholders are filled.
  const std::string shown = dir.string();
  const std::pair<std::string_view, std::string_view> args[] = {{"dir", shown}};
  return fill_placeholders(
      translate_or("bench.no_space", "Not enough free space in {dir} \u2014 the hardware test needs 1.1 GiB."), args);
}

asio::awaitable<void> run_hw_bench_task(std::string dir, HwBenchCells cells, RepaintHandle repaint,
                                        HwBenchSeams seams) {
  // Captures cells by reference, which holds across the co_await because cells is a by-value
  // parameter and lives in the coroutine frame. For the same reason run.on_stage may refer to this
  // lambda while the bench runs.
  const auto stage = [&cells, observe = seams.on_stage](std::string_view name) {
    cells.stage.set(std::string(name));
    if (observe) observe(name);
  };
  stage("disk");
  Result<BenchReport> outcome;
  if (dir.empty()) {
    outcome = fail(ErrorKind::NotFound, "no folder to test: set a download folder");
  } else if (std::optional<std::string> problem = hw_bench_space_problem(dir, seams)) {
    outcome = fail(ErrorKind::Io, *problem);
  } else {
    BenchRun run;
    run.dir = dir;
    run.mib = seams.mib;
    run.cancel = cells.stop;
    run.on_stage = [&stage](std::string_view name) {
      if (name != "disk") stage(name);  // the disk stage was announced before the space check
    };
    auto bench = run_hardware_bench(std::move(run));
    outcome = co_await std::move(bench);
    if (outcome) {
      // The card always asks for the standard size; the seam only shortens the stages.
      outcome->mib = STANDARD_BENCH_MIB;
      outcome->loopback_bps.reset();
    }
  }
  // Written before the repaint is requested, so the frame it causes finds the outcome in place.
  // Success, a missing folder and a lack of space all end here; an exception skips it and is
  // handled in start_hw_bench.
  cells.outcome.set(std::move(outcome));
  repaint.request();
}

void start_hw_bench(GuiApp& app) {
  app.bench_error.reset();
  // The flag is cleared before the task is spawned; a stop left over from an earlier run would
  // otherwise reach the new one.
  app.bench_stop->store(false);
  app.bench_running = true;
  // Set here as well as in the task, so the card has a stage to show before the runtime gets to
  // the coroutine.
  app.bench_stage.set("disk");
  // Each run gets its own flag. The completion handler holds this one, so a late end of an earlier
  // run cannot mark a newer run as ended.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  app.bench_task = ended;
  HwBenchCells cells{app.bench_stage, app.bench_result, app.bench_stop};
  Shared<std::optional<Result<BenchReport>>> outcome = app.bench_result;
  RepaintHandle repaint = app.repaint;
  asio::co_spawn(app.runtime->executor(), run_hw_bench_task(hw_bench_folder(app), std::move(cells), repaint, app.bench_seams),
                 [ended, outcome, repaint](std::exception_ptr failure) {
                   // An exception means the task may have left without an outcome, so its text is
                   // stored as the result. Without this the failure would reach no one.
                   if (failure) {
                     std::string why = "unknown failure";
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       why = e.what();
                     } catch (...) {
                     }
                     outcome.set(Result<BenchReport>(fail(ErrorKind::Other, "benchmark task: " + why)));
                     repaint.request();
                   }
                   // Set last, after success and failure alike: whoever sees it true finds the
                   // outcome already written.
                   ended->store(true);
                 });
}

void draw_hw_bench_card(GuiApp& app) {
  ItemTable& items = app.items;
  heading_label(items, translate_or("bench.title", "Hardware test"));
  const Rgba accent = current_palette().selection_bg;
  const bool enabled = !app.bench_running;
  ImGui::PushStyleColor(ImGuiCol_Button, im(accent));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(accent.r, accent.g, accent.b, 230));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(accent.r, accent.g, accent.b, 200));
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6 * pt_scale());
  const bool clicked = kit_button(items, "bench.run", translate_or("bench.run", "Start test"), enabled);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  if (clicked && enabled) start_hw_bench(app);
  // bench_running is read again rather than taken from enabled, because the click above may just
  // have set it; the stage then shows in the same frame.
  if (app.bench_running) {
    const std::string stage = app.bench_stage.copy();
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    // The stage name is both the end of the translation key and the fallback text: "hash" looks up
    // "bench.stage.hash" and shows as "hash" if there is no entry.
    const std::string key = "bench.stage." + stage;
    kit_label(items, translate_or(key, stage));
  }
  if (app.last_bench) bench_sort_row(items, *app.last_bench, app.bench_sort);
}

// The two ceilings need no look here: each is the minimum of some of these six rates and cannot
// exceed the largest. Starting at 1 keeps bench_row from dividing by zero. With a largest rate of
// 3000000000, a row of 900000000 fills 0.3 of its track.
double bench_scale(const BenchReport& r) {
  double scale = 1;
  for (double v : {r.disk.write_bps, r.disk.read_bps, r.disk.rand_read_bps, r.disk.rand_write_bps, r.hash_bps,
                   r.crypto_bps})
    if (!std::isnan(v) && v > scale) scale = v;
  return scale;
}

namespace {

// Passes over NaN, so one unmeasured rate does not spoil a ceiling: 2.0, NaN and 1.5 give 1.5.
// With no usable value the result is 0.
double min_of(std::initializer_list<double> values) {
  std::optional<double> least;
  for (double v : values)
    if (!std::isnan(v) && (!least || v < *least)) least = v;
  return least.value_or(0);
}

}  // namespace

std::vector<BenchRow> bench_rows(const BenchReport& r, std::uint8_t sort) {
  const std::string seq = translate_or("bench.disk_seq", "Disk (sequential)");
  const std::string rnd = translate_or("bench.disk_rand", "Disk (random 64K)");
  const std::string write = translate_or("bench.write", "write");
  const std::string read = translate_or("bench.read", "read");
  const auto join = [](const std::string& a, const std::string& b) { return a + " \u00b7 " + b; };
  const auto iops = [](double bps, double ops) { return fmt::format("{} ({:.0f} IOPS)", format_rate(bps), ops); };
  // A transfer goes no faster than its slowest step: disk read 3.0, hashing 2.5 and cipher 4.0
  // GB/s give a send ceiling of 2.5. Receiving takes the disk's write rate instead of its read
  // rate.
  const double send = min_of({r.disk.read_bps, r.hash_bps, r.crypto_bps});
  const double recv = min_of({r.disk.write_bps, r.hash_bps, r.crypto_bps});
  std::vector<BenchRow> rows = {
      {r.disk.write_bps, join(seq, write), format_rate(r.disk.write_bps), false,
       translate_or("bench.tip.seq_write", "Unbuffered sequential write to the download disk \u2014 the pace at which "
                                            "received data can land on it.")},
      {r.disk.read_bps, join(seq, read), format_rate(r.disk.read_bps), false,
       translate_or("bench.tip.seq_read", "Unbuffered sequential read \u2014 the pace at which a file can be read off "
                                           "this disk for sending.")},
      {r.disk.rand_read_bps, join(rnd, read), iops(r.disk.rand_read_bps, r.disk.rand_read_iops), false,
       translate_or("bench.tip.rand_read", "Random 64 KiB reads, 4 workers \u2014 the many-small-files / resume "
                                            "regime, where IOPS matter more than the rate.")},
      {r.disk.rand_write_bps, join(rnd, write), iops(r.disk.rand_write_bps, r.disk.rand_write_iops), false,
       translate_or("bench.tip.rand_write", "Random 64 KiB writes, 4 workers \u2014 the many-small-files / resume "
                                             "regime, where IOPS matter more than the rate.")},
      {r.hash_bps, "BLAKE3", format_rate(r.hash_bps), false,
       translate_or("bench.tip.hash", "BLAKE3 hashing pass in memory \u2014 every transferred byte is hashed on send "
                                       "and verified on receive.")},
      {r.crypto_bps, translate_or("bench.crypto_row", "Wire crypto (AEAD)"), format_rate(r.crypto_bps), false,
       translate_or("bench.tip.crypto", "AES-256-GCM at wire-sized records on one core \u2014 the per-side cost of "
                                         "encrypting or decrypting the stream.")},
      {send, translate_or("bench.send_ceiling", "Send ceiling"), "\u2248 " + format_rate(send), true,
       translate_or("bench.tip.send_ceiling", "About what SENDING from this machine can sustain: the minimum of disk "
                                               "read, hashing and encryption.")},
      {recv, translate_or("bench.recv_ceiling", "Receive ceiling"), "\u2248 " + format_rate(recv), true,
       translate_or("bench.tip.recv_ceiling", "About what RECEIVING to this machine can sustain: the minimum of "
                                               "decryption, verification and disk write.")},
  };
  // Eight rows: an insertion sort, stable, as both orders need.
  const auto before = [sort](const BenchRow& a, const BenchRow& b) {
    if (sort == 1) return a.value > b.value;
    // Compares the bytes of the translated labels, so this order changes with the language and
    // puts ASCII capitals before small letters.
    return a.label < b.label;
  };
  // A row moves up only while it is strictly before its neighbour, which keeps equal rows in their
  // default order: for values 5, 9, 9 the first 9 passes the 5, and the second passes the 5 but
  // stops behind the first 9.
  if (sort == 1 || sort == 2) {
    for (std::size_t i = 1; i < rows.size(); ++i)
      for (std::size_t j = i; j > 0 && before(rows[j], rows[j - 1]); --j) std::swap(rows[j], rows[j - 1]);
  }
  return rows;
}

std::optional<long> bench_droop_percent(const DiskBench& disk) {
  // Written as a negated comparison so that NaN is turned away along with zero and negative rates,
  // before the division.
  if (!(disk.write_head_bps > 0)) return std::nullopt;
  // A tail faster than the head counts as no droop. A head of 1000 and a tail of 620 give 0.38,
  // reported as 38; a tail of 700 or more is not meant to warn. With 0.0 as the first argument,
  // std::max also turns a NaN into 0.
  const double droop = std::max(0.0, 1 - disk.write_tail_bps / disk.write_head_bps);
  if (!(droop > 0.3)) return std::nullopt;
  return std::lround(droop * 100);
}

Rgba bench_highlight_colour(Rgba accent) {
  // A channel of 200 becomes 90 and 255 becomes 115. Alpha shrinks too, so an opaque accent turns
  // translucent and the track shows through the bar.
  const auto scaled = [](std::uint8_t c) { return static_cast<std::uint8_t>(std::lround(c * 0.45)); };
  return {scaled(accent.r), scaled(accent.g), scaled(accent.b), scaled(accent.a)};
}

void draw_benchmark_tab(GuiApp& app) {
  const float pt = pt_scale();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2 * pt));
  // Drawn before the error line: a start clicked in the card has already cleared bench_error when
  // that line is reached.
  draw_hw_bench_card(app);
  if (app.bench_error) coloured_label(app.items, *app.bench_error, BENCH_RED);
  if (app.last_bench) {
    const std::vector<BenchRow> rows = bench_rows(*app.last_bench, app.bench_sort);
    const double scale = bench_scale(*app.last_bench);
    // Reads the spacing after the push above, so the 2 points set there count: eight rows need 8 ×
    // (14 + 2) = 128 points.
    const float row_h = LABEL_H_PT * pt + ImGui::GetStyle().ItemSpacing.y;
    const float need = row_h * static_cast<float>(rows.size());
    // Leaves 90 points below the rows for the droop warning and the hint, but lets the area have
    // at least 150 in a low window.
    const float most = std::max(ImGui::GetContentRegionAvail().y - 90 * pt, 150 * pt);
    const float height = std::min(need, most);
    ImGui::BeginChild("bench-rows", ImVec2(0, height), false, need > most ? 0 : ImGuiWindowFlags_NoScrollbar);
    for (std::size_t i = 0; i < rows.size(); ++i) bench_row(app.items, rows[i], i, scale);
    ImGui::EndChild();
    // After EndChild the last item is the child window itself, so this records the rectangle of
    // the whole row area.
    record_last(app.items, "bench.rows", "");
    if (std::optional<long> pct = bench_droop_percent(app.last_bench->disk)) {
      const std::string shown = std::to_string(*pct);
      const std::pair<std::string_view, std::string_view> args[] = {{"pct", shown}};
      const std::string text = fill_placeholders(
          translate_or("bench.droop",
                       "Write rate sank {pct}% during the run \u2014 SLC cache exhaustion or thermal throttling"),
          args);
      coloured_label(app.items, text, BENCH_RED);
    }
  }
  muted_label(app.items, translate_or("bench.hint", "Local only, no network. Writes a 1 GiB temp file to the download "
                                                    "disk \u2014 a transfer runs at the slowest stage."));
  ImGui::PopStyleVar();
}

void draw_benchmark_view(GuiApp& app) { draw_benchmark_tab(app); }
bool benchmark_running(GuiApp& app) { return app.bench_running; }

}  // namespace quarn::gui
