// The daemon's page in headless Chromium against the daemon program: the time from navigation to
// the drawn frame (median of 7 loads), the DOM nodes of a 10,000-file list beside a plain table of
// the same rows, the Settings view's time to drawn (median of 7), the main thread's busy share of
// the idle page beside the speed-test view reading its status every 400 ms (each for
// QUARN_BENCH_POLL_SECONDS, default 30), and the JS heap and DOM nodes each minute while three
// transfers report four events a second each (QUARN_BENCH_MINUTES, default 10); the Cloud view
// over written answers: a 10,000-entry folder from the listing's reply to a scrollable list and its
// DOM nodes, and the busy share while 20 transfers are read every 500 ms. Prints one line per figure.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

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
  auto home = std::make_shared<quarn::testing::DaemonHome>(QUARN_WEBD_BIN);
  quarn::testing::DaemonOptions options;
  options.args = {"--no-open"};
  quarn::testing::DaemonProc daemon(home, options);
  if (!daemon.ok()) {
    state.SkipWithError(daemon.error().c_str());
    return;
  }
  const char* minutes = std::getenv("QUARN_BENCH_MINUTES");
  const char* poll = std::getenv("QUARN_BENCH_POLL_SECONDS");
  const std::string config = fmt::format(R"({{"entry":"{}","minutes":{},"pollSecs":{}}})", daemon.entry_url(),
                                         minutes && *minutes ? std::atof(minutes) : 10.0,
                                         poll && *poll ? std::atof(poll) : 30.0);
  for (auto _ : state) {
    const auto out = PageBrowser::run_script(std::filesystem::path(QUARN_SOURCE_DIR) / "bench" / "webd_page_bench.js",
                                             config, std::chrono::hours(2));
    for (const auto& [name, value] : out) fmt::print("{}: {}\n", name, value);
  }
}
BENCHMARK(BM_DaemonPage)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quarn::bench
