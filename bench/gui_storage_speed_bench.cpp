// The storage page's speed test and auto-tune against s3rver, run from the page's own action on
// headless frames, beside `quarn s3 speedtest --mb 16` and `quarn s3 autotune --mb 32` as children
// of this bench (under /usr/bin/time) against the same bucket: rates, CPU seconds and peak resident
// size of each. The page's speed test also runs bonded over 127.0.0.1 and 127.0.0.2. The page's
// figures are this process's (CPU over the run; the peak is the whole bench's, the growth the run's
// own); the program's are its child's alone. The rounds (QUARN_BENCH_ROUNDS, 7 by default) each
// take a fresh page and then the program, one after the other; each figure is the median over the
// rounds, and the page's rates are also given as the median of each round's page / program. One
// line per figure; nothing is asserted.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "bench/child_run.hpp"
#include "core/large_buffer.hpp"
#include "gui/pages/storage/storage_actions.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/pages/switch_page.hpp"
#include "s3/storage_client.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"

namespace {

using namespace std::chrono_literals;
using quarn::bench::ChildRun;
namespace gui = quarn::gui;

double cpu_secs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

// The "(… Mbps)" figure of the program's line that begins with `label`.
double mbps_after(const std::string& text, const std::string& label) {
  const std::regex line(label + R"([^\n]*\(([0-9.]+) Mbps\))");
  std::smatch m;
  return std::regex_search(text, m, line) ? std::stod(m[1].str()) : 0;
}

struct PageRun {
  double seconds = 0, cpu = 0, peak = 0, growth = 0;
  bool ok = false;
};

// One measurement chosen on the page and its frames drawn until its reply is applied.
PageRun page_run(gui::testing::GuiFrames& frames, gui::StorageAction action, const std::function<bool()>& busy) {
  gui::GuiApp& app = frames.app();
  gui::testing::RepaintRecorder recorder(app.repaint);
  PageRun r;
  const double cpu0 = cpu_secs(), peak0 = peak_rss_mib();
  const auto t0 = std::chrono::steady_clock::now();
  gui::run_storage_action(*app.storage, std::move(action), {app.runtime->executor(), app.repaint});
  for (int i = 0; i < 100000 && busy(); ++i) {
    const auto seen = recorder.posts();
    frames.run_frame();
    if (busy() && !recorder.wait_for_post_after(seen, 120s)) break;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = cpu_secs() - cpu0;
  r.peak = peak_rss_mib();
  r.growth = r.peak - peak0;
  r.ok = !busy();
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_StorageSpeedPageBesideCli(benchmark::State& state) {
  // The allocator as the desktop program sets it at its start.
  quarn::tune_allocator();
  const char* rounds_text = std::getenv("QUARN_BENCH_ROUNDS");
  const int rounds = std::max(rounds_text ? std::atoi(rounds_text) : 7, 1);
  quarn::testing::KeyringSession keyring;
  quarn::testing::S3rver server;
  if (!keyring.ok() || !server.ok()) return state.SkipWithError(("no server: " + keyring.error() + server.error()).c_str());
  quarn::testing::TempDir config("quarn-gui-storage-speed-bench");
  const std::string log = config.path() + "/child.log";
  const std::map<std::string, std::string> env = {{"QUARN_CONFIG_ROOT", config.path()},
                                                  {"HOME", config.path()},
                                                  {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
                                                  {"QUARN_S3_SECRET", ""}};
  // Under GNU time, whose child starts small: a child forked from this bench would carry the
  // bench's resident size as its peak.
  auto quarn = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/time", "-f", "QUARN_PEAK_KB=%M", quarn::testing::program_path("quarn")});
    ChildRun r = quarn::bench::run_child(args, env, log);
    const std::string out = quarn::testing::read_file_text(log);
    std::smatch m;
    static const std::regex peak(R"(QUARN_PEAK_KB=([0-9]+))");
    if (std::regex_search(out, m, peak)) r.peak_rss_mib = std::stod(m[1].str()) / 1024;
    return r;
  };
  if (quarn({"s3", "add", "--name", "bench", "--provider", "minio", "--bucket", server.bucket(), "--endpoint",
             server.endpoint(), "--access-key", quarn::testing::S3rver::access_key, "--secret",
             quarn::testing::S3rver::secret_key, "--path-style", "--allow-http"})
          .exit_code != 0)
    return state.SkipWithError(("s3 add: " + quarn::testing::read_file_text(log)).c_str());

  // s3rver compiles its request paths on first use: one untimed round trip first, so neither side
  // measured below pays for that.
  if (quarn({"s3", "speedtest", "bench", "--mb", "16", "--parallel", "8"}).exit_code != 0)
    return state.SkipWithError(("warm-up s3 speedtest: " + quarn::testing::read_file_text(log)).c_str());

  std::map<std::string, std::vector<double>> figures;
  const auto note = [&](const std::string& name, double value) { figures[name].push_back(value); };
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      gui::testing::GuiFrames frames;
      gui::GuiApp& app = frames.app();
      // The page applies its replies only while it is drawn.
      app.security_level = quarn::SecurityProfile::Standard;
      gui::switch_page(app, gui::PAGE_CONNECTIONS);
      frames.run_frame();
      gui::StorageView& v = *app.storage;
      quarn::s3::Profile p;
      p.id = "bench";
      p.name = "bench";
      p.provider_id = "minio";
      p.bucket = server.bucket();
      p.endpoint = server.endpoint();
      p.access_key = quarn::testing::S3rver::access_key;
      p.path_style = p.allow_http = true;
      auto opened = boost::asio::co_spawn(app.runtime->executor(),
                                          quarn::s3::open_storage_client(p, quarn::testing::S3rver::secret_key),
                                          boost::asio::use_future)
                        .get();
      if (!opened) return state.SkipWithError(opened.error().message.c_str());
      v.saved_connections = {p};
      v.selected_id = v.connected_id = p.id;
      v.open_client = std::move(*opened);
      v.parallelism = 8;

      const auto speed = [&](const char* name) {
        v.speed_result.reset();
        const PageRun r = page_run(frames, gui::sa::RunSpeedTest{}, [&] { return v.speedtest_busy; });
        if (!r.ok || !v.speed_result) {
          state.SkipWithError(fmt::format("page {}: {}", name, v.error_message.value_or("no result")).c_str());
          return false;
        }
        note(fmt::format("page_{}_up_Mbps", name), v.speed_result->upload_bytes_per_sec * 8 / 1e6);
        note(fmt::format("page_{}_down_Mbps", name), v.speed_result->download_bytes_per_sec * 8 / 1e6);
        note(fmt::format("page_{}_cpu_s", name), r.cpu);
        note(fmt::format("page_{}_rss_growth_MiB", name), r.growth);
        return true;
      };
      if (!speed("speedtest")) return;
      v.multiconnect = true;
      v.bind_addresses = {"127.0.0.1", "127.0.0.2"};
      if (!speed("speedtest_bonded")) return;
      v.multiconnect = false;

      const PageRun tuned = page_run(frames, gui::sa::Autotune{}, [&] { return v.autotune_busy; });
      if (!tuned.ok || v.error_message)
        return state.SkipWithError(("page autotune: " + v.error_message.value_or("")).c_str());
      note("page_autotune_s", tuned.seconds);
      note("page_autotune_cpu_s", tuned.cpu);
      note("page_autotune_rss_growth_MiB", tuned.growth);
      note("page_peak_rss_MiB", peak_rss_mib());

      const ChildRun cli = quarn({"s3", "speedtest", "bench", "--mb", "16", "--parallel", "8"});
      const std::string out = quarn::testing::read_file_text(log);
      if (cli.exit_code != 0) return state.SkipWithError(("quarn s3 speedtest: " + out).c_str());
      note("cli_speedtest_up_Mbps", mbps_after(out, "Upload:"));
      note("cli_speedtest_down_Mbps", mbps_after(out, "Download:"));
      note("cli_speedtest_cpu_s", cli.cpu_seconds);
      note("cli_speedtest_rss_MiB", cli.peak_rss_mib);
      const ChildRun tune = quarn({"s3", "autotune", "bench", "--mb", "32"});
      if (tune.exit_code != 0)
        return state.SkipWithError(("quarn s3 autotune: " + quarn::testing::read_file_text(log)).c_str());
      note("cli_autotune_s", tune.seconds);
      note("cli_autotune_cpu_s", tune.cpu_seconds);
      note("cli_autotune_rss_MiB", tune.peak_rss_mib);
      const std::size_t at = figures["cli_speedtest_down_Mbps"].size() - 1;
      for (const char* side : {"speedtest", "speedtest_bonded"})
        for (const char* way : {"up", "down"})
          note(fmt::format("page_{}_{}_of_cli_pct", side, way),
               100 * figures[fmt::format("page_{}_{}_Mbps", side, way)][at] /
                   std::max(figures[fmt::format("cli_speedtest_{}_Mbps", way)][at], 1e-9));
    }
  }
  for (const auto& [name, values] : figures) state.counters[name] = median(values);
  state.counters["rounds"] = rounds;
}
BENCHMARK(BM_StorageSpeedPageBesideCli)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
