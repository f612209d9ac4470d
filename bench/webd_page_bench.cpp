// The daemon's page in headless Chromium against the daemon program: the time from navigation to
// the drawn frame (median of 7 loads), the DOM nodes of a 10,000-file list beside a plain table of
// the same rows, the Settings view's time to drawn (median of 7), the main thread's busy share of
// the idle page beside the speed-test view reading its status every 400 ms (each for
// QUARN_BENCH_POLL_SECONDS, default 30), and the JS heap and DOM nodes each minute while three
// transfers report four events a second each (QUARN_BENCH_MINUTES, default 10); the Cloud view
// signed in to the hub program: a folder of 10,000 entries from the click on it to its scrollable
// list and from the listing's reply, with its DOM nodes, beside `quarn cloud ls` of the same folder
// (median of 5 each), and over written answers the busy share while 20 transfers are read every
// 500 ms. Prints one line per figure. BM_PageUpload stages one big file by cp, curl and the page.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "bench/cloud_folder_hub.hpp"
#include "core/json.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/page_browser/page_browser.hpp"

namespace quarn::bench {
namespace {

void BM_DaemonPage(benchmark::State& state) {
  using quarn::testing::PageBrowser;
  if (auto why = PageBrowser::absent(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  // The hub with the folder, and one device sign-in in the daemon's home that the daemon and
  // the command line both use.
  constexpr std::size_t CLOUD_ENTRIES = 10000;
  FolderHub hub;
  if (!hub.start(state)) return;
  if (!hub.fill("big", CLOUD_ENTRIES)) {
    state.SkipWithError("the cloud folder could not be filled");
    return;
  }
  auto home = std::make_shared<quarn::testing::DaemonHome>(quarn::testing::program_path("quarnd"));
  const std::map<std::string, std::string> sign_in = {{"QUARN_OIDC_ISSUER", hub.issuer}, {"QUARN_OIDC_CLIENT_ID", "quarn-native"}};
  const auto cli_env = home->env(sign_in);
  const auto login = quarn::testing::run_command({quarn::testing::program_path("quarn"), "login", "--device", "--signal", hub.signal_url()}, cli_env,
                                                 std::chrono::minutes(2));
  if (login.exit_code != 0) {
    state.SkipWithError(("quarn login: " + login.output).c_str());
    return;
  }
  quarn::testing::DaemonOptions options;
  options.args = {"--no-open", "--signal", hub.signal_url()};
  options.env = sign_in;
  quarn::testing::DaemonProc daemon(home, options);
  if (!daemon.ok()) {
    state.SkipWithError(daemon.error().c_str());
    return;
  }
  // The command line's listing of the same folder, one warm-up run first: the whole program run.
  std::vector<double> cli_ms;
  for (int i = 0; i < 6; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto ls = quarn::testing::run_command({quarn::testing::program_path("quarn"), "cloud", "--signal", hub.signal_url(), "ls", "big"}, cli_env,
                                                std::chrono::minutes(10));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ls.exit_code != 0 || ls.output.find("09999.txt") == std::string::npos) {
      state.SkipWithError(("quarn cloud ls: " + ls.output.substr(0, 500)).c_str());
      return;
    }
    if (i > 0) cli_ms.push_back(ms);
  }
  std::sort(cli_ms.begin(), cli_ms.end());
  const char* minutes = std::getenv("QUARN_BENCH_MINUTES");
  const char* poll = std::getenv("QUARN_BENCH_POLL_SECONDS");
  const std::string config = fmt::format(R"({{"entry":"{}","minutes":{},"pollSecs":{},"cloudFolder":"big","cloudEntries":{}}})",
                                         daemon.entry_url(), minutes && *minutes ? std::atof(minutes) : 10.0,
                                         poll && *poll ? std::atof(poll) : 30.0, CLOUD_ENTRIES);
  for (auto _ : state) {
    const auto out = PageBrowser::run_script(quarn::testing::source_path() / "bench" / "webd_page_bench.js",
                                             config, std::chrono::hours(2));
    for (const auto& [name, value] : out) fmt::print("{}: {}\n", name, value);
    fmt::print("quarn cloud ls of {} entries: ms (median of 5): {:.0f}\n", CLOUD_ENTRIES, cli_ms[cli_ms.size() / 2]);
  }
}
BENCHMARK(BM_DaemonPage)->Iterations(1)->Unit(benchmark::kSecond);

// A file of QUARN_BENCH_UPLOAD_MIB MiB (default 4096) staged by the daemon three ways, each once:
// `cp` to a folder beside the daemon's staging folder, curl's streamed POST to /api/host/upload,
// and the page's "Upload from this browser…" field in headless Chromium. Each copy is removed
// before the next. Prints MiB/s of each and the page's share of cp.
void BM_PageUpload(benchmark::State& state) {
  using quarn::testing::PageBrowser;
  if (auto why = PageBrowser::absent(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const char* size_env = std::getenv("QUARN_BENCH_UPLOAD_MIB");
  const std::uint64_t mib = size_env && *size_env ? std::strtoull(size_env, nullptr, 10) : 4096;
  auto home = std::make_shared<quarn::testing::DaemonHome>(quarn::testing::program_path("quarnd"));
  quarn::testing::DaemonOptions options;
  options.args = {"--no-open"};
  quarn::testing::DaemonProc daemon(home, options);
  if (!daemon.ok()) {
    state.SkipWithError(daemon.error().c_str());
    return;
  }
  quarn::testing::DaemonClient client("127.0.0.1", daemon.port(), daemon.token());
  if (!client.fetch_csrf()) {
    state.SkipWithError("no CSRF token");
    return;
  }
  const std::string source = home->root() + "/source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t m = 0; m < mib; ++m) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(block.data() + i, &x, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::error_code size_error;
  if (std::filesystem::file_size(source, size_error) != (mib << 20)) {
    std::filesystem::remove(source);
    state.SkipWithError("the source file could not be written whole (disk full?)");
    return;
  }
  const auto seconds_of = [](auto f) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = f();
    return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() : -1.0;
  };
  // Where a reply says the daemon staged the file.
  const auto staged_path = [](const std::string& body) {
    auto v = json::parse(body);
    const json::Value* p = v && v->as_object() ? v->as_object()->find("path") : nullptr;
    return p && p->as_string() ? *p->as_string() : std::string();
  };
  for (auto _ : state) {
    const std::string copy = home->tmp_dir() + "/cp-copy.bin";
    const double cp_s = seconds_of([&] {
      return quarn::testing::run_command({"cp", source, copy}, {}, std::chrono::hours(1)).exit_code == 0;
    });
    std::filesystem::remove(copy);
    const std::string reply_file = home->root() + "/curl-reply.json";
    const double curl_s = seconds_of([&] {
      const auto r = quarn::testing::run_command(
          {"curl", "-sS", "-X", "POST", "-T", source, "-o", reply_file, "-w", "%{http_code}", "-H", "Expect:",
           "-H", "content-type: application/octet-stream", "-H", "x-quarn-token: " + daemon.token(), "-H",
           "x-quarn-csrf: " + *client.csrf, "-H", "origin: http://" + daemon.addr(),
           "http://" + daemon.addr() + "/api/host/upload?name=curl.bin"},
          {}, std::chrono::hours(1));
      return r.exit_code == 0 && r.output == "200";
    });
    const std::string curl_staged = staged_path(quarn::testing::read_file_text(reply_file));
    if (curl_s < 0 || curl_staged.empty()) {
      state.SkipWithError(("curl's upload failed: " + quarn::testing::read_file_text(reply_file)).c_str());
      return;
    }
    std::filesystem::remove(curl_staged);
    const std::string config = fmt::format(R"({{"entry":"{}","csrf":"{}","file":"{}"}})", daemon.entry_url(),
                                           *client.csrf, source);
    const auto out = PageBrowser::run_script(quarn::testing::source_path() / "bench" / "webd_page_upload.js",
                                             config, std::chrono::hours(1));
    const auto ms = out.find("ms");
    if (ms == out.end() || out.contains("error") || !out.at("faults").empty()) {
      state.SkipWithError(("the page's upload failed: " + (out.contains("error") ? out.at("error") : "")).c_str());
      return;
    }
    std::filesystem::remove(out.at("staged"));
    const double page_s = std::atof(ms->second.c_str()) / 1000.0;
    const double size = static_cast<double>(mib);
    fmt::print("upload of {} MiB: cp: {:.1f} s, {:.0f} MiB/s\n", mib, cp_s, size / cp_s);
    fmt::print("upload of {} MiB: curl POST /api/host/upload: {:.1f} s, {:.0f} MiB/s\n", mib, curl_s, size / curl_s);
    fmt::print("upload of {} MiB: page in Chromium: {:.1f} s, {:.0f} MiB/s ({:.0f} % of cp)\n", mib, page_s,
               size / page_s, 100.0 * cp_s / page_s);
  }
  std::filesystem::remove(source);
}
BENCHMARK(BM_PageUpload)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quarn::bench
