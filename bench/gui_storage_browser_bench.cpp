// The storage page's connected browser with 10,000 objects in one folder, one run each:
// - headless frames (processor time per frame, goal 4 ms) of the clipped table in each order, with
//   a filter, and with the order changed every frame (each frame sorts again), beside the empty
//   folder's page, at 1280 × 940 and 900 × 600;
// - the real program under this run's X server (llvmpipe), processor time per frame of the same
//   folder and of the empty one at both sizes against the 16.7 ms budget;
// - the page's listing of those 10,000 objects on s3rver (a connected page's folder opened, until
//   its rows are in), wall and this process's processor seconds, how far this process's peak
//   resident size rose over the listing and what it still holds with the rows shown, beside
//   `quarn s3 list` of the same prefix run as a child under GNU time (its wall, processor seconds
//   and peak resident size; a child forked from this bench would carry the bench's size as its
//   peak), and its peak for an empty prefix. The allocator as the desktop program sets it. Three
//   rounds each, medians.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <utility>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <imgui.h>

#include "bench/child_run.hpp"
#include "bench/gui_frame_cpu.hpp"
#include "bench/peak_rss.hpp"
#include "bench/storage_listing_rows.hpp"
#include "core/large_buffer.hpp"
#include "gui/pages/storage/storage_actions.hpp"
#include "gui/pages/storage/storage_browser.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/pages/switch_page.hpp"
#include "s3/storage_client.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/storage_world.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/process.hpp"

using namespace quarn;
using namespace quarn::gui;

namespace {

constexpr int ITEMS = 10'000;

std::vector<RemoteEntry> many_rows(int count) {
  auto rows = quarn::bench::interleaved_listing(count);
  s3::sort_storage_entries(rows);
  return rows;
}

// 0 the empty folder; 1 name A-Z, 2 name Z-A, 3 size largest first, 4 size smallest first;
// 5 filtered by "report-1"; 6 the order flipped every frame.
void BM_StorageBrowserFrame(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  quarn::gui::testing::GuiFrames frames(ScreenSize{static_cast<int>(state.range(1)), static_cast<int>(state.range(2))});
  GuiApp& app = frames.app();
  app.security_level = SecurityProfile::Standard;
  switch_page(app, PAGE_CONNECTIONS);
  StorageView& v = *app.storage;
  s3::Profile p;
  p.id = "bench";
  p.name = "Bench";
  p.provider_id = "minio";
  p.bucket = "albums";
  v.saved_connections = {p};
  v.selected_id = v.connected_id = p.id;
  v.open_client = s3::StorageClient{};
  v.connections_collapsed = true;
  v.current_path = "albums/2026";
  if (mode != 0) v.listing = many_rows(ITEMS);
  ++v.listing_sequence;
  v.sort_by_size = mode == 3 || mode == 4;
  v.sort_ascending = mode == 1 || mode == 4 || mode == 5 || mode == 6;
  if (mode == 5) v.listing_filter = "report-1";
  frames.run_frame();
  frames.run_frame();
  for (auto _ : state) {
    if (mode == 6) v.sort_ascending = !v.sort_ascending;
    frames.run_frame();
  }
  state.counters["listed"] = static_cast<double>(v.listing.size());
  state.counters["shown"] = static_cast<double>(storage_rows(v).size());
  state.counters["goal_ms"] = 4;
}

// The program's own frames under the X server, the pointer moving over the page.
void BM_StorageBrowserWindowFrameCpu(benchmark::State& state) {
  const bool many = state.range(0) == 1;
  const int width = static_cast<int>(state.range(1)), height = static_cast<int>(state.range(2));
  quarn::testing::XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  quarn::testing::GuiOptions options;
  options.env["QUARN_GUI_SCENE"] = many ? "storage-many" : "storage-empty";
  options.env["LIBGL_ALWAYS_SOFTWARE"] = "1";
  options.frame_times = true;
  quarn::testing::GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
  const auto w = gui.window();
  if (!w) return state.SkipWithError("no window");
  x.resize(std::to_string(*w), width, height);
  if (!gui.wait_until([&] { return gui.item("s3.refresh").has_value(); })) return state.SkipWithError("the page did not show");
  if (!gui.shot()) return state.SkipWithError("no frame");
  quarn::bench::measure_pointer_frames(state, gui, x, width, height);
  state.counters["budget_ms"] = 16.7;
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ListingTaskBesideCli(benchmark::State& state) {
  using quarn::testing::StorageWorld;
  quarn::tune_allocator();
  StorageWorld world;
  if (!world.ok()) return state.SkipWithError(world.error().c_str());
  quarn::gui::testing::GuiFrames frames;
  GuiApp& app = frames.app();
  app.security_level = SecurityProfile::Standard;
  quarn::gui::testing::RepaintRecorder recorder(app.repaint);
  switch_page(app, PAGE_CONNECTIONS);
  frames.run_frame();
  world.sign_in();
  app.account_id = StorageWorld::ACCOUNT;
  app.profile_unlocked = true;
  app.profile_key_gen = StorageWorld::KEY_GENERATION;
  *app.storage = init_storage_view(world.scratch());
  frames.run_frame();
  StorageView& v = *app.storage;
  const StorageSite site{app.runtime->executor(), app.repaint};
  auto frames_until = [&](auto done) {
    for (int i = 0; i < 100'000; ++i) {
      const auto seen = recorder.posts();
      frames.run_frame();
      if (done()) return true;
      if (!recorder.wait_for_post_after(seen, std::chrono::seconds(120))) return false;
    }
    return false;
  };
  std::size_t at = 0;
  for (std::size_t i = 0; i < v.saved_connections.size(); ++i)
    if (v.saved_connections[i].id == StorageWorld::S3_ID) at = i;
  run_storage_action(v, sa::Connect{at}, site);
  if (!frames_until([&] { return v.connected_id && !v.connect_busy && !v.listing_busy; }))
    return state.SkipWithError("no connection");

  // The objects, 64 writes at a time.
  auto store = std::get<std::shared_ptr<s3::ObjectStore>>(v.open_client->backend);
  for (int i = 0; i < ITEMS;) {
    std::vector<std::future<Result<void>>> wave;
    for (int n = 0; n < 64 && i < ITEMS; ++n, ++i)
      wave.push_back(boost::asio::co_spawn(app.runtime->executor(),
                                           store->put("many/object-" + std::to_string(i) + ".bin", "x"),
                                           boost::asio::use_future));
    for (auto& f : wave)
      if (auto put = f.get(); !put) return state.SkipWithError(("put: " + put.error().message).c_str());
  }

  // The command line with a saved integration of its own for the same bucket, in a configuration
  // folder of its own (the world's account is signed in only inside this process).
  const std::string log = world.scratch() + "/cli.log";
  quarn::testing::TempDir cli_config("quarn-storage-browser-bench");
  const std::map<std::string, std::string> cli_env = {
      {"QUARN_CONFIG_ROOT", cli_config.path()}, {"HOME", cli_config.path()}, {"QUARN_S3_SECRET", ""}};
  const bench::ChildRun added = bench::run_child(
      {quarn::testing::program_path("quarn"), "s3", "add", "--name", "bench", "--provider", "minio", "--bucket",
       world.s3().bucket(), "--endpoint", world.s3().endpoint(), "--access-key", quarn::testing::S3rver::access_key,
       "--secret", quarn::testing::S3rver::secret_key, "--path-style", "--allow-http"},
      cli_env, log);
  if (added.exit_code != 0) return state.SkipWithError(("s3 add: " + quarn::testing::read_file_text(log)).c_str());
  std::vector<double> page_s, page_cpu, page_peak_growth, page_held, cli_s, cli_cpu, cli_rss, cli_empty_rss;
  std::size_t page_rows = 0, cli_lines = 0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      run_storage_action(v, sa::GoToPath{""}, site);
      if (!frames_until([&] { return !v.listing_busy; })) return state.SkipWithError("no root listing");
      bench::reset_peak_rss();
      const double rss0 = bench::status_mib("VmRSS:");
      const double cpu0 = process_cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      run_storage_action(v, sa::GoToPath{"many"}, site);
      if (!frames_until([&] { return !v.listing_busy; })) return state.SkipWithError("no listing");
      page_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      page_cpu.push_back(process_cpu_seconds() - cpu0);
      frames.run_frame();  // the rows drawn
      page_peak_growth.push_back(bench::status_mib("VmHWM:") - rss0);
      page_held.push_back(bench::status_mib("VmRSS:") - rss0);
      page_rows = v.listing.size();
      if (v.error_message) return state.SkipWithError(v.error_message->c_str());

      // The program's peak for this prefix under GNU time, and its lines.
      const auto listed = [&](const char* prefix, std::size_t* lines) {
        const bench::ChildRun r = bench::run_child(
            {"/usr/bin/time", "-f", "QUARN_PEAK_KB=%M", quarn::testing::program_path("quarn"), "s3", "list", "bench",
             prefix},
            cli_env, log);
        const std::string out = quarn::testing::read_file_text(log);
        static const std::regex peak(R"(QUARN_PEAK_KB=([0-9]+))");
        std::smatch m;
        using Listed = std::optional<std::pair<bench::ChildRun, double>>;
        if (r.exit_code != 0 || !std::regex_search(out, m, peak)) return Listed();
        if (lines) *lines = static_cast<std::size_t>(std::ranges::count(out, '\n')) - 1;  // GNU time's line
        return Listed(std::pair(r, std::stod(m[1].str()) / 1024));
      };
      const auto many = listed("many/", &cli_lines);
      if (!many) return state.SkipWithError(("s3 list: " + quarn::testing::read_file_text(log)).c_str());
      cli_s.push_back(many->first.seconds);
      cli_cpu.push_back(many->first.cpu_seconds);
      cli_rss.push_back(many->second);
      const auto none = listed("none/", nullptr);
      if (!none)
        return state.SkipWithError(("s3 list of an empty prefix: " + quarn::testing::read_file_text(log)).c_str());
      cli_empty_rss.push_back(none->second);
    }
  }
  state.counters["page_rows"] = static_cast<double>(page_rows);
  state.counters["page_s"] = median(page_s);
  state.counters["page_cpu_s"] = median(page_cpu);
  state.counters["page_peak_growth_mib"] = median(page_peak_growth);
  state.counters["page_first_peak_growth_mib"] = page_peak_growth.empty() ? 0 : page_peak_growth.front();
  state.counters["page_held_mib"] = median(page_held);
  state.counters["page_process_peak_mib"] = bench::status_mib("VmHWM:");
  state.counters["cli_lines"] = static_cast<double>(cli_lines);
  state.counters["cli_s"] = median(cli_s);
  state.counters["cli_cpu_s"] = median(cli_cpu);
  state.counters["cli_peak_rss_mib"] = median(cli_rss);
  state.counters["cli_empty_prefix_peak_rss_mib"] = median(cli_empty_rss);
}

}  // namespace

BENCHMARK(BM_StorageBrowserFrame)
    ->ArgNames({"mode", "w", "h"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {1280}, {940}})
    ->ArgsProduct({{0, 1, 5, 6}, {900}, {600}})
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StorageBrowserWindowFrameCpu)
    ->ArgNames({"many", "w", "h"})
    ->Args({1, 1280, 940})
    ->Args({0, 1280, 940})
    ->Args({1, 900, 600})
    ->Args({0, 900, 600})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingTaskBesideCli)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
