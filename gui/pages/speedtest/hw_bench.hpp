#pragma once
// The speed-test page's Hardware tab: the run task (the disk, hash and cipher stages one after
// another on the blocking pool, after a check that the folder has room for the test file), the
// card head that starts it, and the view of the last report: eight rows with bars, the two
// ceilings, the order chooser and the write-droop warning.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/bench/bench_report.hpp"
#include "agent/bench/benchmark.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

// The free space the disk stage needs: 1.1 GiB (the 1 GiB test file and room around it).
inline constexpr std::uint64_t BENCH_FREE_BYTES = (11ull << 30) / 10;

// The folder a run tests: `bench_dir`, else the receive folder, else the default download folder,
// else the cache folder; empty when there is none.
std::string hw_bench_folder(const GuiApp& app);

// "Not enough free space in {dir} — the hardware test needs 1.1 GiB." when the folder's file system
// has less than BENCH_FREE_BYTES for this user; none when it has, or when it cannot tell (the
// disk stage then reports what it meets).
std::optional<std::string> hw_bench_space_problem(const std::filesystem::path& dir, const HwBenchSeams& seams);

struct HwBenchCells {
  Shared<std::string> stage;                        // "disk", "hash" or "crypto"
  Shared<std::optional<Result<BenchReport>>> outcome;  // written once per run
  BenchCancel stop;                                 // read by the disk stage
};

// One run: the stages in order, the report (mib 1024, no loopback figure) or the first failure
// into the outcome slot, then one repaint.
boost::asio::awaitable<void> run_hw_bench_task(std::string dir, HwBenchCells cells, RepaintHandle repaint,
                                               HwBenchSeams seams);

// The start button's work: the error cleared, the stop flag cleared, `bench_running` set (so the
// button is grey from this frame on) and the task spawned on the runtime.
void start_hw_bench(GuiApp& app);

// The card head: the title, the start button, the stage line while a run goes, and the report's
// time with the order chooser once a report exists.
void draw_hw_bench_card(GuiApp& app);

// --- The rows of a report ---

struct BenchRow {
  double value = 0;  // bytes per second
  std::string label;
  std::string value_text;
  bool highlight = false;  // the two ceilings
  std::string tip;
};

// The bar scale: the largest of the six measured rates, passing over values that are not numbers,
// at least 1.
double bench_scale(const BenchReport& report);
// The eight rows in default order, then ordered by `sort` (1 by value, largest first; 2 by label
// bytes; both stable; else the default order).
std::vector<BenchRow> bench_rows(const BenchReport& report, std::uint8_t sort);
// The droop warning's whole percent, when the write rate sank by more than 30 % (worked in double).
std::optional<long> bench_droop_percent(const DiskBench& disk);
// The accent colour of a highlighted bar: every channel, alpha included, times 0.45 and rounded.
Rgba bench_highlight_colour(Rgba accent);

// The whole tab body: the card head, the error in red, the rows (in an area that scrolls only when
// they need it) with the droop warning, and the hint.
void draw_benchmark_tab(GuiApp& app);

}  // namespace quarn::gui
