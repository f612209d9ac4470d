// The cloud page's listing on the UI thread: applying a 10,000-row listing with 1,000 rows
// selected (the selection is carried over by name), beside decoding the same reply off the UI
// thread, in one run so the two compare on one machine. The goal for the apply is under 4 ms; the
// resident size after it is held against 200 MiB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "peak_rss.hpp"
#include "signal/records/listing.hpp"
#include "tests/support/gui/gui_frames.hpp"

using namespace quarn;
using namespace quarn::gui;

namespace {

constexpr std::size_t ROWS = 10'000;
constexpr std::size_t SELECTED = 1'000;

std::vector<records::Entry> listing_rows(std::size_t shift) {
  std::vector<records::Entry> rows;
  rows.reserve(ROWS);
  char name[64];
  for (std::size_t i = 0; i < ROWS; ++i) {
    // The next listing has the same names one place further on, as after an upload at the top.
    std::snprintf(name, sizeof name, "holiday-%05zu.jpg", (i + shift) % ROWS);
    rows.push_back({.name = name, .size = 1'000'000 + i, .is_dir = i % 50 == 0, .modified = 1'700'000'000});
  }
  return rows;
}

std::string listing_reply() {
  const std::vector<records::Entry> rows = listing_rows(1);
  return json::to_string(json::Value(records::listing_json(rows, "pictures")));
}

void BM_ApplyListingWithSelection(benchmark::State& state) {
  quarn::gui::testing::GuiFrames frames;
  GuiApp& app = frames.app();
  app.signal_url = "ws://127.0.0.1:9/ws";
  CloudTab& tab = app.cloud;
  tab.cwd = "pictures";
  tab.needs_reload = 0;
  const std::vector<records::Entry> shown = listing_rows(0), next = listing_rows(1);
  std::size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tab.entries = shown;
    tab.selection.clear();
    for (std::size_t i = 0; i < SELECTED; ++i) tab.selection.insert(i * (ROWS / SELECTED));
    tab.anchor = 10;
    tab.listing_busy = true;
    msg::Listing m{"pictures", tab.listing_seq, next};
    state.ResumeTiming();
    apply_cloud_message(tab, app, std::move(m));
    kept = tab.selection.size();
  }
  state.counters["selected_after"] = static_cast<double>(kept);
  state.counters["rss_mib"] = bench::status_mib("VmRSS:");
  state.counters["peak_rss_mib"] = bench::status_mib("VmHWM:");
  state.counters["rss_goal_mib"] = 200;
}

void BM_DecodeListingReply(benchmark::State& state) {
  const std::string reply = listing_reply();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto decoded = records::decode_listing_text(reply);
    rows = decoded ? decoded->size() : 0;
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}

}  // namespace

BENCHMARK(BM_ApplyListingWithSelection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeListingReply)->Unit(benchmark::kMillisecond);
