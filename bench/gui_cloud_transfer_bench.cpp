// The Cloud page's uploads and downloads started from its tab, with the page's frames drawn at
// 60 Hz while they run, beside `quarn cloud up` and `down` of the same bytes through the same hub
// program (PostgreSQL, its storage in a tmpfs folder, its QUIC plane on, nghttpx in front for h2).
// Rows, each the page's run beside the program's:
//  - up_http1, up_h2 (h2-adaptive through nghttpx), up_quic: the file into "bench";
//  - down_http1: the file back; zip: a folder of 16 files as one zip archive;
//  - up_1000_files: a folder of 1,000 small files;
// and frames_20_rows: the frame's processor and wall time while 20 uploads run at once; and the
// page's process's CPU per second with nothing moving (idle_page_cpu_ms_per_s).
// Figures: MB/s, client CPU seconds per GiB, peak resident size (the page: this process, its peak
// started anew before each run; the program: time(1)'s), and the page's rate as a share of the
// program's. QUARN_BENCH_ROUNDS (1) rounds a row, the order swapped each round, medians kept.
// QUARN_BENCH_ROWS (comma-separated names) runs only some rows.
// QUARN_BENCH_CLOUD_BYTES sets the file (2 GiB), QUARN_BENCH_ZIP_BYTES the folder (1 GiB); the
// files are sparse, made in /tmp and removed at the end; the hub's store and the downloads are on
// /dev/shm, each download removed after its run.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <imgui.h>

#include "bench/measured_run.hpp"
#include "bench/peak_rss.hpp"
#include "bench/server_cpu.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "gui/pages/cloud/cloud_transfers.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_sign_in.hpp"

namespace {

using namespace quarn;
using bench::median;
using bench::run_measured;
using bench::Usage;
namespace fs = std::filesystem;
namespace act = gui::act;
using Clock = std::chrono::steady_clock;

constexpr const char* AUDIENCE = "quarn-api";
constexpr const char* USER = "bench";
constexpr std::chrono::microseconds FRAME{16667};

std::uint64_t env_bytes(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

bool chosen(const std::string& name) {
  const char* v = std::getenv("QUARN_BENCH_ROWS");
  if (!v || !*v) return true;
  return ("," + std::string(v) + ",").find("," + name + ",") != std::string::npos;
}

void sparse_file(const fs::path& path, std::uint64_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).flush();
  fs::resize_file(path, bytes);
}

double thread_cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The sign-in as far as the program and the hub use it: discovery, the key set the hub checks
// tokens against, and every token grant answered with the one premium account's token.
struct Provider {
  testing::RsaSigner key{2048};
  std::string key_set = R"({"keys":[)" + key.jwk("k1") + "]}";
  testing::HttpStub stub{[this](const testing::StubRequest& r) {
    const std::string base = "/realms/q";
    if (r.path == base + "/.well-known/openid-configuration")
      return testing::StubResponse{
          200, fmt::format(R"({{"issuer":"{0}","authorization_endpoint":"{0}/auth","token_endpoint":"{0}/token",)"
                           R"("device_authorization_endpoint":"{0}/device"}})",
                           issuer)};
    if (r.path == base + "/protocol/openid-connect/certs") return testing::StubResponse{200, key_set};
    if (r.path == base + "/token")
      return testing::StubResponse{
          200, fmt::format(R"({{"access_token":"{}","token_type":"Bearer","expires_in":86400,"refresh_token":"rt"}})",
                           token)};
    return testing::StubResponse{404, "{}"};
  }};
  std::string issuer = stub.base_url() + "/realms/q";
  std::string token = key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                                fmt::format(R"({{"iss":"{}","aud":"{}","exp":4000000000,"sub":"{}","plan":"premium"}})",
                                            issuer, AUDIENCE, USER));
};

// The page in headless frames, drawn as the window draws it.
class Page {
 public:
  gui::GuiApp& app() { return frames_.app(); }
  gui::CloudTab& tab() { return frames_.app().cloud; }

  // One frame; its processor time on this thread and its wall time.
  std::pair<double, double> frame() {
    const double cpu0 = thread_cpu_s();
    const auto t0 = Clock::now();
    frames_.run_frame_with([](gui::GuiApp& a, gui::Frame&) {
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1280, 940));
      ImGui::Begin("cloud-page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      (void)gui::draw_cloud_tab(a.cloud, a, true);
      ImGui::End();
    });
    return {thread_cpu_s() - cpu0, std::chrono::duration<double>(Clock::now() - t0).count()};
  }
  bool settled() {
    const gui::CloudTab& t = tab();
    return t.status_loaded && !t.listing_busy && !t.status_busy && !t.op_busy;
  }
  // Frames at 60 Hz until `done`; false after `limit`.
  bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60),
                    std::vector<std::pair<double, double>>* times = nullptr) {
    const auto end = Clock::now() + limit;
    auto next = Clock::now();
    while (Clock::now() < end) {
      const auto t = frame();
      if (times) times->push_back(t);
      if (done()) return true;
      next += FRAME;
      std::this_thread::sleep_until(next);
    }
    return false;
  }
  std::optional<std::size_t> row(const std::string& name) {
    for (std::size_t i = 0; i < tab().entries.size(); ++i)
      if (tab().entries[i].name == name) return i;
    return std::nullopt;
  }
  // The page on `signal` in `http_mode`, QUIC uploads as `quic`, showing `folder`.
  bool show(const std::string& signal, std::uint8_t http_mode, bool quic, const std::string& folder) {
    app().signal_url = signal;
    tab().http_mode = http_mode;
    tab().quic_uploads = quic;
    gui::reload_cloud(tab(), app());
    if (!frames_until([&] { return settled(); })) return false;
    if (tab().cwd != folder) {
      (void)gui::apply_cloud_action(tab(), app(), act::GoTo{folder});
      if (!frames_until([&] { return settled() && tab().cwd == folder; })) return false;
    }
    tab().error.reset();
    return true;
  }

  // `start` begins transfers from the tab (an overwrite question answered yes); frames until they
  // are done. This process's CPU and peak over the run.
  Usage run(const std::function<void()>& start) {
    Usage u;
    bench::reset_peak_rss();
    const double cpu0 = bench::rusage_cpu_seconds();
    const auto t0 = Clock::now();
    start();
    if (tab().overwrite) (void)gui::apply_cloud_action(tab(), app(), act::OverwriteConfirm{});
    if (tab().download_conflict) (void)gui::apply_cloud_action(tab(), app(), act::DownloadReplace{});
    const bool done = frames_until([&] { return tab().transfers.empty(); }, std::chrono::seconds(1800));
    u.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    u.cpu_s = bench::rusage_cpu_seconds() - cpu0;
    u.peak_mib = bench::status_mib("VmHWM:");
    u.ok = done && !tab().error;
    if (!u.ok) u.error = "page: " + tab().error.value_or("transfers still running");
    (void)frames_until([&] { return settled(); });
    return u;
  }

 private:
  gui::testing::GuiFrames frames_;
};

void record(benchmark::State& state, const std::string& name, std::uint64_t bytes, const std::vector<Usage>& runs) {
  const double gib = static_cast<double>(bytes) / double(1u << 30);
  std::vector<double> rate, cpu, peak;
  for (const auto& u : runs) {
    if (!u.ok) {
      state.SkipWithError((name + ": " + u.error).c_str());
      return;
    }
    rate.push_back(static_cast<double>(bytes) / 1e6 / u.wall_s);
    cpu.push_back(u.cpu_s / gib);
    peak.push_back(u.peak_mib);
  }
  state.counters[name + "_MBps"] = median(rate);
  state.counters[name + "_cpu_s_per_GiB"] = median(cpu);
  state.counters[name + "_peak_MiB"] = median(peak);
}

struct RemoveTree {
  std::string path;
  ~RemoveTree() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void BM_CloudPageBesideCli(benchmark::State& state) {
  const std::uint64_t size = env_bytes("QUARN_BENCH_CLOUD_BYTES", std::uint64_t(2) << 30);
  const std::uint64_t folder_bytes = env_bytes("QUARN_BENCH_ZIP_BYTES", std::uint64_t(1) << 30);
  const int rounds = static_cast<int>(env_bytes("QUARN_BENCH_ROUNDS", 1));
  constexpr int MANY = 1000;
  constexpr std::uint64_t MANY_BYTES = 65536;
  constexpr int ROWS = 20;
  constexpr std::uint64_t ROW_BYTES = std::uint64_t(48) << 20;

  testing::PostgresCluster pg;
  Provider idp;
  if (!pg.ok() || !idp.stub.ok()) return state.SkipWithError(("a server did not start: " + pg.error()).c_str());
  testing::TempDir dir("quarn-gui-cloud-bench");
  const std::string shm = "/dev/shm/quarn-gui-cloud-bench-" + std::to_string(::getpid());
  const std::string got = shm + "-got";
  fs::create_directories(shm);
  fs::create_directories(got);
  const RemoveTree remove_store{shm}, remove_got{got};
  const fs::path file = fs::path(dir.path()) / "big.bin";
  sparse_file(file, size);
  for (int i = 0; i < 16; ++i)
    sparse_file(fs::path(dir.path()) / "folder" / fmt::format("d{}", i % 4) / fmt::format("f{}.bin", i), folder_bytes / 16);
  for (int i = 0; i < MANY; ++i)
    sparse_file(fs::path(dir.path()) / "many" / fmt::format("d{:02}", i % 50) / fmt::format("f{:04}.bin", i), MANY_BYTES);
  std::vector<std::string> row_files;
  for (int i = 0; i < ROWS; ++i) {
    row_files.push_back((fs::path(dir.path()) / "rows" / fmt::format("r{:02}.bin", i)).string());
    sparse_file(row_files.back(), ROW_BYTES);
  }

  hub::testing::HubChild hub({"-addr", "127.0.0.1:0"}, {{"QUARN_PG", pg.url()},
                                                        {"QUARN_REQUIRE_AUTH", "on"},
                                                        {"QUARN_OIDC_ISSUER", idp.issuer},
                                                        {"QUARN_OIDC_AUDIENCE", AUDIENCE},
                                                        {"QUARN_CLOUD_DIR", shm},
                                                        {"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"},
                                                        {"QUARN_CLOUD_LIMITS", R"({"premium":[0,0,0]})"}});
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal: auth"));
  if (!port) return state.SkipWithError("the hub did not start");
  testing::Nghttpx front(*port);
  if (!front.ok()) return state.SkipWithError(front.error().c_str());
  const std::string ca = dir.path() + "/front-ca.pem";
  std::ofstream(ca) << front.ca_pem();

  // One sign-in for both: the page's, stored in the configuration folder the program reads too.
  testing::KeyringSession keyring;
  if (!keyring.ok()) return state.SkipWithError(keyring.error().c_str());
  const std::string home = dir.path() + "/home";
  fs::create_directories(home);
  testing::ScopedEnv root("QUARN_CONFIG_ROOT", dir.path() + "/config");
  testing::ScopedEnv home_env("HOME", home);
  testing::ScopedEnv no_wait("QUARN_CLOUD_BUSY_RETRY_SECS", "0");
  if (!testing::store_sign_in(idp.token, idp.issuer, std::chrono::hours(12)))
    return state.SkipWithError("the sign-in was not stored");
  const std::map<std::string, std::string> program_env = {{"QUARN_CONFIG_ROOT", dir.path() + "/config"},
                                                          {"HOME", home},
                                                          {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
                                                          {"QUARN_OIDC_ISSUER", idp.issuer},
                                                          {"QUARN_OIDC_CLIENT_ID", "quarn-native"},
                                                          {"QUARN_STUN_URL", "stun:127.0.0.1:9"},
                                                          {"SSL_CERT_FILE", ca},
                                                          {"COLUMNS", "80"}};
  const std::string http1_url = fmt::format("ws://127.0.0.1:{}/ws", *port);
  const std::string h2_url = fmt::format("wss://127.0.0.1:{}/ws", front.port());
  const auto cli = [&](const std::string& signal, std::vector<std::string> args) {
    std::vector<std::string> argv = {testing::program_path("quarn"), "cloud", "--signal", signal};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_measured(argv, program_env, dir.path());
  };
  const auto clear_got = [&] {
    for (const auto& entry : fs::directory_iterator(got)) fs::remove_all(entry.path());
  };
  if (auto made = cli(http1_url, {"mkdir", "bench"}); !made.ok) return state.SkipWithError(made.error.c_str());
  // The zip's folder is stored only for its row, and the downloads' file by the upload rows before
  // them, so a run of some rows holds no more in memory than they need.
  if (chosen("zip"))
    if (auto stored = cli(http1_url, {"--http-mode", "http1", "up", "--force",
                                      (fs::path(dir.path()) / "folder").string(), "bench"});
        !stored.ok)
      return state.SkipWithError(stored.error.c_str());
  if (chosen("down_http1") && !chosen("up_http1") && !chosen("up_h2") && !chosen("up_quic"))
    if (auto stored = cli(http1_url, {"--http-mode", "http1", "up", "--force", file.string(), "bench"}); !stored.ok)
      return state.SkipWithError(stored.error.c_str());

  gui::set_language("en");
  Page page;
  page.tab().lane_options.extra_root_pems = {front.ca_pem()};
  page.tab().download_dir = got;
  const std::uint8_t HTTP1 = 2, H2 = 1;

  struct Row {
    std::string name;
    std::uint64_t bytes;
    std::function<Usage()> ours, theirs;
  };
  const auto up = [&](const std::string& signal, std::uint8_t mode, bool quic, const std::string& local, bool folder) {
    return [&, signal, mode, quic, local, folder] {
      if (!page.show(signal, mode, quic, "bench")) return Usage{.error = "page: the folder did not open"};
      return page.run([&] { gui::upload_paths(page.tab(), page.app(), {{local, folder}}); });
    };
  };
  const auto down = [&](const std::string& name, gui::DownloadForm form) {
    return [&, name, form] {
      clear_got();
      if (!page.show(http1_url, HTTP1, false, "bench") || !page.row(name))
        return Usage{.error = "page: no row " + name};
      Usage u = page.run([&] { gui::start_cloud_download(page.tab(), page.app(), *page.row(name), form); });
      clear_got();
      return u;
    };
  };
  const auto cli_down = [&](std::vector<std::string> args) {
    return [&, args] {
      clear_got();
      Usage u = cli(http1_url, args);
      clear_got();
      return u;
    };
  };
  const std::string many = (fs::path(dir.path()) / "many").string();
  const std::vector<Row> rows = {
      {"up_http1", size, up(http1_url, HTTP1, false, file.string(), false),
       [&] { return cli(http1_url, {"--http-mode", "http1", "up", "--force", file.string(), "bench"}); }},
      {"up_h2", size, up(h2_url, H2, false, file.string(), false),
       [&] { return cli(h2_url, {"--http-mode", "h2-adaptive", "up", "--force", file.string(), "bench"}); }},
      {"up_quic", size, up(http1_url, HTTP1, true, file.string(), false),
       [&] { return cli(http1_url, {"--quic", "up", "--force", file.string(), "bench"}); }},
      {"down_http1", size, down("big.bin", gui::DownloadForm::Plain),
       cli_down({"--http-mode", "http1", "down", "bench/big.bin", "--to", got})},
      {"zip", folder_bytes, down("folder", gui::DownloadForm::Zip),
       cli_down({"--http-mode", "http1", "down", "bench/folder", "--zip", "--to", got})},
      {"up_1000_files", MANY * MANY_BYTES, up(http1_url, HTTP1, false, many, true),
       [&] { return cli(http1_url, {"--http-mode", "http1", "up", "--force", many, "bench"}); }},
  };

  // What the page's process spends with nothing moving, its frames drawn at 60 Hz: the floor under
  // each row's CPU, paid for every second a transfer runs.
  if (!page.show(http1_url, HTTP1, false, "bench")) return state.SkipWithError("page: the folder did not open");
  {
    const double cpu0 = bench::rusage_cpu_seconds();
    const auto t0 = Clock::now();
    (void)page.frames_until([] { return false; }, std::chrono::seconds(5));
    state.counters["idle_page_cpu_ms_per_s"] =
        1000 * (bench::rusage_cpu_seconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  }

  for (auto _ : state) {
    for (const Row& row : rows) {
      if (!chosen(row.name)) continue;
      std::vector<Usage> ours, theirs;
      for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
          ours.push_back(row.ours());
          theirs.push_back(row.theirs());
        } else {
          theirs.push_back(row.theirs());
          ours.push_back(row.ours());
        }
      }
      record(state, row.name + "_page", row.bytes, ours);
      record(state, row.name + "_cli", row.bytes, theirs);
      if (state.error_occurred()) return;
      const double cli_rate = state.counters[row.name + "_cli_MBps"];
      if (cli_rate > 0) state.counters[row.name + "_rate_share"] = state.counters[row.name + "_page_MBps"] / cli_rate;
    }

    // Twenty uploads at once: the frames drawn while all twenty rows show.
    if (chosen("frames_20_rows")) {
      if (!page.show(http1_url, HTTP1, false, "bench")) return state.SkipWithError("page: the folder did not open");
      std::vector<gui::UploadItem> items;
      for (const std::string& f : row_files) items.push_back({f, false});
      gui::upload_paths(page.tab(), page.app(), items);
      if (page.tab().overwrite) (void)gui::apply_cloud_action(page.tab(), page.app(), act::OverwriteConfirm{});
      std::vector<std::pair<double, double>> times;
      (void)page.frames_until([&] { return page.tab().transfers.size() < ROWS; }, std::chrono::seconds(600), &times);
      if (!page.frames_until([&] { return page.tab().transfers.empty(); }, std::chrono::seconds(600)))
        return state.SkipWithError("the twenty uploads did not end");
      std::vector<double> cpu, wall;
      for (const auto& [c, w] : times) {
        cpu.push_back(c * 1000);
        wall.push_back(w * 1000);
      }
      std::sort(wall.begin(), wall.end());
      state.counters["frames_20_rows_frames"] = static_cast<double>(times.size());
      state.counters["frames_20_rows_cpu_ms_median"] = median(cpu);
      state.counters["frames_20_rows_wall_ms_median"] = median(wall);
      state.counters["frames_20_rows_wall_ms_max"] = wall.empty() ? 0 : wall.back();
    }
  }
}
BENCHMARK(BM_CloudPageBesideCli)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
