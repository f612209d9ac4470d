// The daemon's page in headless Chromium against the daemon program: the time from navigation to
// the drawn frame (median of 7 loads), the DOM nodes of a 10,000-file list beside a plain table of
// the same rows, the Settings view's time to drawn (median of 7), the main thread's busy share of
// the idle page beside the speed-test view reading its status every 400 ms (each for
// QUARN_BENCH_POLL_SECONDS, default 30), and the JS heap and DOM nodes each minute while three
// transfers report four events a second each (QUARN_BENCH_MINUTES, default 10); the Cloud view
// signed in to the hub program: a folder of 10,000 entries from the click on it to its scrollable
// list and from the listing's reply, with its DOM nodes, beside `quarn cloud ls` of the same folder
// (median of 5 each), and over written answers the busy share while 20 transfers are read every
// 500 ms. Prints one line per figure.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "bench/cloud_folder_hub.hpp"
#include "tests/support/build_paths.hpp"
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

}  // namespace
}  // namespace quarn::bench
