// The storage page's transfers. First its panel with 1,000 running transfers (goal: a headless
// frame of the page under 4 ms), every tenth one bonded over two addresses, their counts moving
// between frames as the tasks would move them.
// Then the page's upload and download jobs beside `quarn s3 up` / `down` against s3rver, in one run
// of 3 rounds (medians): one file on tmpfs (1 GiB) over one address and bonded over 127.0.0.1 and
// 127.0.0.2, and a folder of 1,000 files of 64 KiB. Each page row is a fresh headless application
// (its real runtime, the connection opened as the page opens it) whose job is started as the page
// starts it; frames are drawn as the window would draw them (on each repaint post, and 120 ms
// apart while the page asks for them) until the reply took the row away. The program's rows are
// whole runs (start-up and the keyring read included).
// Figures: MB/s, CPU seconds per GiB (this process over the page's row: the runtime's threads and
// the frames; the program's own, through GNU time) and peak resident size (this process's
// high-water mark over the row, reset after what earlier rows freed went back to the system; the
// program's maximum), the page's rate as a share of the program's and its peak as a ratio, the idle
// headless application's resident size, which the page's peak includes, and the peak's growth over
// it. QUARN_BENCH_S3_BYTES sets the file (1 GiB), QUARN_BENCH_SMALL_FILES the
// folder's files (1000) and QUARN_BENCH_SMALL_FILE_BYTES their size (64 KiB).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "bench/child_run.hpp"
#include "bench/peak_rss.hpp"
#include "bench/server_cpu.hpp"
#include "core/large_buffer.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/pages/switch_page.hpp"
#include "s3/storage_client.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"

using namespace quarn::gui;

namespace {

constexpr int TRANSFERS = 1'000;

void BM_PageFrameWithThousandTransfers(benchmark::State& state) {
  quarn::gui::testing::GuiFrames frames;
  GuiApp& app = frames.app();
  app.security_level = quarn::SecurityProfile::Standard;
  switch_page(app, PAGE_CONNECTIONS);
  StorageView& v = *app.storage;
  quarn::s3::Profile p;
  p.id = "c1";
  p.name = "Team archive";
  p.provider_id = "minio";
  p.bucket = "archive";
  v.saved_connections = {p};
  v.selected_id = v.connected_id = "c1";
  v.open_client = quarn::s3::StorageClient{};
  v.connections_collapsed = true;
  for (int i = 0; i < TRANSFERS; ++i) {
    TransferRecord r;
    r.id = static_cast<std::uint64_t>(i);
    r.started = frames.clock().mono_now();
    r.title = (i % 2 ? "Uploading file-" : "Downloading folder-") + std::to_string(i);
    r.connection_label = p.name;
    r.upload = i % 2 == 1;
    r.progress->store(static_cast<std::uint64_t>(i) * 1000, 10'000'000);
    if (i % 10 == 0)
      r.lanes->record = quarn::s3::LaneProgress{r.started,
                                                {boost::asio::ip::make_address("127.0.0.1"),
                                                 boost::asio::ip::make_address("127.0.0.2")},
                                                {std::make_shared<std::atomic<std::uint64_t>>(1),
                                                 std::make_shared<std::atomic<std::uint64_t>>(2)}};
    v.transfer_rows.push_back(std::move(r));
  }
  frames.run_frame();
  std::uint64_t step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++step;
    for (TransferRecord& r : v.transfer_rows) r.progress->store(r.id * 1000 + step * 4096, 10'000'000);
    state.ResumeTiming();
    frames.run_frame();
  }
  state.counters["transfers"] = TRANSFERS;
  state.counters["rows_drawn"] = app.items.find("storage.transfer_cancel.0") != nullptr;
  state.counters["rss_mib"] = quarn::bench::status_mib("VmRSS:");
}

BENCHMARK(BM_PageFrameWithThousandTransfers)->Iterations(50)->Unit(benchmark::kMillisecond);

// --- The page's transfers beside the program ---

constexpr int ROUNDS = 3;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;
namespace fs = std::filesystem;
namespace qt = quarn::testing;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct PageRun {
  std::string error;  // empty when the job succeeded
  double seconds = 0;
  double cpu_seconds = 0;
  double peak_rss_mib = 0;
  double idle_rss_mib = 0;
};

// A fresh headless application with the page showing and the connection open, then one job of it.
PageRun page_transfer(const quarn::s3::Profile& profile, bool bonded,
                      const std::function<void(StorageView&, const StorageSite&)>& start) {
  PageRun out;
  quarn::gui::testing::GuiFrames frames;
  GuiApp& app = frames.app();
  switch_page(app, PAGE_CONNECTIONS);
  StorageView& v = *app.storage;
  v.saved_connections = {profile};
  v.selected_id = v.connected_id = profile.id;
  v.connections_collapsed = true;
  v.multiconnect = bonded;
  v.bind_addresses = {"127.0.0.1", "127.0.0.2"};
  auto opened = boost::asio::co_spawn(app.runtime->executor(),
                                      quarn::s3::open_storage_client(profile, qt::S3rver::secret_key),
                                      boost::asio::use_future)
                    .get();
  if (!opened) {
    out.error = "open: " + opened.error().message;
    return out;
  }
  v.open_client = std::move(*opened);
  quarn::gui::testing::RepaintRecorder posts(app.repaint);
  frames.run_frame();
  const StorageSite site{app.runtime->executor(), app.repaint};

  // What earlier rows freed goes back to the system first, so the peak is this row's.
  ::malloc_trim(0);
  quarn::bench::reset_peak_rss();
  out.idle_rss_mib = quarn::bench::status_mib("VmRSS:");
  const double cpu0 = quarn::bench::rusage_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  start(v, site);
  auto last = t0;
  while (!v.transfer_rows.empty()) {
    posts.wait_for_post_after(posts.posts(), std::chrono::milliseconds(120));
    const auto now = std::chrono::steady_clock::now();
    frames.run_frame(std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
    last = now;
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu_seconds = quarn::bench::rusage_cpu_seconds() - cpu0;
  out.peak_rss_mib = quarn::bench::status_mib("VmHWM:");
  if (v.error_message) out.error = *v.error_message;
  return out;
}

void BM_PageTransfersBesideTheProgram(benchmark::State& state) {
  // The allocator as the desktop program sets it at its start.
  quarn::tune_allocator();
  const std::uint64_t size = env_number("QUARN_BENCH_S3_BYTES", std::uint64_t(1) << 30);
  const std::uint64_t small_files = env_number("QUARN_BENCH_SMALL_FILES", 1000);
  const std::uint64_t small_bytes = env_number("QUARN_BENCH_SMALL_FILE_BYTES", 64 << 10);
  qt::KeyringSession keyring;
  qt::S3rver server;
  if (!keyring.ok() || !server.ok()) {
    state.SkipWithError(("a server did not start: " + keyring.error() + server.error()).c_str());
    return;
  }
  qt::TempDir config("quarn-gui-storage-bench");
  // The files live on tmpfs, so the disk is not what is measured.
  const std::string work = fmt::format("/dev/shm/quarn-gui-storage-bench-{}", ::getpid());
  fs::create_directories(work);
  const std::string file = work + "/source.bin";
  const std::string copy = work + "/copy.bin";
  const std::string tree = work + "/tree";
  const std::string tree_copy = work + "/tree-copy";
  const std::string log = work + "/child.log";
  fs::create_directories(tree);
  for (std::uint64_t i = 0; i < small_files; ++i) {
    std::string bytes(small_bytes, '\0');
    for (std::uint64_t j = 0; j < small_bytes; ++j) bytes[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
    std::ofstream(fmt::format("{}/f{:04}.bin", tree, i), std::ios::binary) << bytes;
  }
  const std::map<std::string, std::string> env = {{"QUARN_CONFIG_ROOT", config.path()},
                                                  {"HOME", config.path()},
                                                  {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
                                                  {"QUARN_S3_SECRET", ""}};
  auto quarn = [&](std::vector<std::string> args, bool bonded) {
    args.insert(args.begin(), qt::program_path("quarn"));
    if (bonded) args.insert(args.end(), {"--interface", "127.0.0.1", "--interface", "127.0.0.2"});
    return quarn::bench::run_small_child(args, env, log);
  };
  const auto added = quarn({"s3", "add", "--name", "bench", "--provider", "minio", "--bucket", server.bucket(),
                            "--endpoint", server.endpoint(), "--access-key", qt::S3rver::access_key, "--secret",
                            qt::S3rver::secret_key, "--path-style", "--allow-http"},
                           false);
  if (added.exit_code != 0) {
    state.SkipWithError(("s3 add: " + qt::read_file_text(log)).c_str());
    fs::remove_all(work);
    return;
  }
  quarn::s3::Profile profile;
  profile.id = "bench";
  profile.name = "bench";
  profile.provider_id = "minio";
  profile.endpoint = server.endpoint();
  profile.bucket = server.bucket();
  profile.access_key = qt::S3rver::access_key;
  profile.path_style = true;
  profile.allow_http = true;

  struct Rows {
    std::vector<double> mbps, cpu, rss, idle;
  };
  std::map<std::string, Rows> rows;
  auto note = [&](const std::string& name, double seconds, double cpu, double rss, std::uint64_t bytes) {
    Rows& r = rows[name];
    r.mbps.push_back(seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0);
    r.cpu.push_back(cpu / (static_cast<double>(bytes) / GIB));
    r.rss.push_back(rss);
  };
  auto program_row = [&](const std::string& name, std::vector<std::string> args, bool bonded, std::uint64_t bytes) {
    const auto r = quarn(std::move(args), bonded);
    if (r.exit_code != 0) state.SkipWithError((name + ": " + qt::read_file_text(log)).c_str());
    note(name, r.seconds, r.cpu_seconds, r.peak_rss_mib, bytes);
  };
  auto page_row = [&](const std::string& name, bool bonded, std::uint64_t bytes,
                      const std::function<void(StorageView&, const StorageSite&)>& start) {
    const PageRun r = page_transfer(profile, bonded, start);
    if (!r.error.empty()) state.SkipWithError((name + ": " + r.error).c_str());
    note(name, r.seconds, r.cpu_seconds, r.peak_rss_mib, bytes);
    rows[name].idle.push_back(r.idle_rss_mib);
  };
  auto upload = [](std::string local, std::string name, bool folder) {
    return [=](StorageView& v, const StorageSite& site) {
      spawn_s3_upload(v, UploadRequest{local, "", name, folder}, site);
    };
  };
  auto download = [](std::string key, std::string name, std::uint64_t bytes, bool folder, std::string target) {
    return [=](StorageView& v, const StorageSite& site) {
      DownloadRequest r;
      r.entry.key = key;
      r.entry.name = name;
      r.entry.size = bytes;
      r.entry.folder = folder;
      r.local_target = target;
      r.remote_folder = folder ? name : "";
      spawn_s3_download(v, std::move(r), site);
    };
  };
  const std::uint64_t tree_bytes = small_files * small_bytes;

  for (auto _ : state) {
    for (int round = 0; round < ROUNDS && !state.error_occurred(); ++round) {
      // At most two large files at a time: the source and the stored object while uploading, the
      // stored object and one copy while downloading.
      qt::run_command({"dd", "if=/dev/urandom", "of=" + file, "bs=1M", "count=" + std::to_string(size >> 20)}, {},
                      std::chrono::minutes(5));
      for (const bool bonded : {false, true}) {
        const std::string tail = bonded ? "_bonded" : "";
        program_row("cli_up" + tail, {"s3", "up", "bench", file}, bonded, size);
        page_row("page_up" + tail, bonded, size, upload(file, "source.bin", false));
      }
      fs::remove(file);
      for (const bool bonded : {false, true}) {
        const std::string tail = bonded ? "_bonded" : "";
        program_row("cli_down" + tail, {"s3", "down", "bench", "source.bin", copy}, bonded, size);
        fs::remove(copy);
        page_row("page_down" + tail, bonded, size, download("source.bin", "source.bin", size, false, copy));
        fs::remove(copy);
      }
      program_row("cli_folder_up", {"s3", "up", "bench", tree}, false, tree_bytes);
      page_row("page_folder_up", false, tree_bytes, upload(tree, "tree", true));
      fs::create_directories(tree_copy);
      program_row("cli_folder_down", {"s3", "down", "bench", "tree/", tree_copy}, false, tree_bytes);
      fs::remove_all(tree_copy);
      fs::create_directories(tree_copy);
      page_row("page_folder_down", false, tree_bytes, download("tree/", "tree", 0, true, tree_copy));
      fs::remove_all(tree_copy);
    }
    for (const auto& [name, r] : rows) {
      state.counters[name + "_MBps"] = median(r.mbps);
      state.counters[name + "_cpu_s_per_GiB"] = median(r.cpu);
      state.counters[name + "_peak_rss_MiB"] = median(r.rss);
      if (r.idle.empty()) continue;
      state.counters[name + "_idle_app_rss_MiB"] = median(r.idle);
      std::vector<double> growth;
      for (std::size_t i = 0; i < r.rss.size() && i < r.idle.size(); ++i) growth.push_back(r.rss[i] - r.idle[i]);
      state.counters[name + "_growth_over_idle_MiB"] = median(growth);
    }
    for (const std::string row : {"up", "up_bonded", "down", "down_bonded", "folder_up", "folder_down"}) {
      const double base = median(rows["cli_" + row].mbps), base_rss = median(rows["cli_" + row].rss);
      state.counters["page_" + row + "_share_of_cli_pct"] = base > 0 ? 100 * median(rows["page_" + row].mbps) / base : 0;
      state.counters["page_" + row + "_rss_over_cli"] = base_rss > 0 ? median(rows["page_" + row].rss) / base_rss : 0;
    }
    state.counters["file_MiB"] = static_cast<double>(size >> 20);
    state.counters["folder_files"] = static_cast<double>(small_files);
  }
  fs::remove_all(work);
}
BENCHMARK(BM_PageTransfersBesideTheProgram)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
