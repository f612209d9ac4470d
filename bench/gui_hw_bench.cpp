// The hardware test from the desktop's task beside `quarn benchmark hardware` in the same folder,
// one after the other in one run: each stage's figure from both and their difference. The size is
// QUARN_BENCH_MIB MiB (1024 unless set; the report of the task names 1024 either way), the folder
// QUARN_BENCH_DIR (a temporary folder under /var/tmp unless set); below 1024 MiB the task's
// free-space check is left out. One line per figure; nothing is asserted.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>

#include "agent/bench/bench_report.hpp"
#include "core/json.hpp"
#include "gui/app/frame_start.hpp"
#include "gui/pages/speedtest/hw_bench.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;

std::uint64_t bench_mib() {
  const char* v = std::getenv("QUARN_BENCH_MIB");
  return v ? std::strtoull(v, nullptr, 10) : 1024;
}

void BM_GuiTaskBesideCli(benchmark::State& state) {
  quarn::testing::TempDir scratch("quarn-hw-bench", "/var/tmp");
  const char* chosen = std::getenv("QUARN_BENCH_DIR");
  const std::string dir = chosen ? chosen : scratch.path();
  for (auto _ : state) {
    quarn::gui::testing::GuiFrames frames;
    quarn::gui::GuiApp& app = frames.app();
    app.bench_dir = dir;
    app.bench_seams.mib = bench_mib();
    // A smaller run asks for room in proportion (the command line checks nothing itself).
    if (bench_mib() < 1024)
      app.bench_seams.free_bytes = [](const std::filesystem::path&) -> std::optional<std::uint64_t> {
        return quarn::gui::BENCH_FREE_BYTES;
      };
    quarn::gui::start_hw_bench(app);
    const auto until = std::chrono::steady_clock::now() + 600s;
    while (app.bench_running && std::chrono::steady_clock::now() < until) {
      frames.run_frame_with(quarn::gui::take_bench_result);
      std::this_thread::sleep_for(50ms);
    }
    if (app.bench_error || !app.last_bench) return state.SkipWithError(app.bench_error.value_or("no report").c_str());
    const quarn::BenchReport gui = *app.last_bench;

    // The command line with a home of its own, so its saved baseline goes nowhere that matters.
    const auto cli = quarn::testing::run_command(
        {quarn::testing::program_path("quarn"), "benchmark", "hardware", "--json", "--mb", std::to_string(bench_mib()),
         "--path", dir},
        {{"HOME", scratch.path()}, {"XDG_CONFIG_HOME", scratch.path() + "/config"}}, 600s);
    const std::size_t open = cli.output.rfind("\n{");
    const auto parsed = quarn::parse_bench_report(open == std::string::npos ? cli.output : cli.output.substr(open + 1));
    if (cli.exit_code != 0 || !parsed) return state.SkipWithError(("quarn benchmark: " + cli.output).c_str());
    const auto figure = [&](const char* name, double g, double c) {
      state.counters[std::string("gui_") + name + "_MBps"] = g / 1e6;
      state.counters[std::string("cli_") + name + "_MBps"] = c / 1e6;
      state.counters[std::string(name) + "_diff_pct"] = c > 0 ? (g - c) / c * 100 : 0;
    };
    figure("write", gui.disk.write_bps, parsed->disk.write_bps);
    figure("read", gui.disk.read_bps, parsed->disk.read_bps);
    figure("rand_read", gui.disk.rand_read_bps, parsed->disk.rand_read_bps);
    figure("rand_write", gui.disk.rand_write_bps, parsed->disk.rand_write_bps);
    figure("hash", gui.hash_bps, parsed->hash_bps);
    figure("aes", gui.crypto_bps, parsed->crypto_bps);
  }
  state.SetLabel(std::to_string(bench_mib()) + " MiB in " + dir);
}
BENCHMARK(BM_GuiTaskBesideCli)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
