// The storage page with a 10,000-item folder, one run each (goal: the UI thread's part under 4 ms,
// resident size after it under 200 MiB):
// - the task side: 10,000 listed items built into rows and put in display order (folders first,
//   then by lower-cased name), what the listing task does before it replies;
// - the UI side: that Listed reply applied while the delete confirmation waits, with the lookup of
//   the held item by its key that decides whether the confirmation still shows;
// - a whole headless frame of the page with that confirmation open over the 10,000 rows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench/peak_rss.hpp"
#include "bench/storage_listing_rows.hpp"
#include "gui/pages/storage/storage_frame.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/pages/switch_page.hpp"
#include "s3/storage_browse.hpp"
#include "tests/support/gui/gui_frames.hpp"

using namespace quarn::gui;

namespace {

constexpr int ITEMS = 10'000;

std::vector<RemoteEntry> raw_rows() { return quarn::bench::interleaved_listing(ITEMS); }

void BM_TaskBuildsRows(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = raw_rows();
    quarn::s3::sort_storage_entries(rows);
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["items"] = ITEMS;
}

// A view with the connection open and a delete confirmation held on an item the listing keeps.
StorageView open_view(const std::vector<RemoteEntry>& rows) {
  StorageView v;
  v.selected_id = v.connected_id = "c1";
  v.open_client = quarn::s3::StorageClient{};
  v.current_path = "albums/2026";
  v.listing = rows;
  const RemoteEntry& last = rows[rows.size() - 2];
  v.delete_pending = HeldEntry{last.key, last.name, last.folder};
  return v;
}

void BM_UiAppliesListedWithConfirmationOpen(benchmark::State& state) {
  auto rows = raw_rows();
  quarn::s3::sort_storage_entries(rows);
  boost::asio::io_context io;
  const StorageSite site{io.get_executor(), RepaintHandle{}};
  quarn::bench::reset_peak_rss();
  for (auto _ : state) {
    state.PauseTiming();
    StorageView v = open_view(rows);
    std::vector<RemoteEntry> fresh = rows;
    state.ResumeTiming();
    apply_storage_reply(v, storage_reply::Listed{0, "c1", "albums/2026", std::move(fresh)}, site);
    const RemoteEntry* held = held_in_listing(v, *v.delete_pending);
    benchmark::DoNotOptimize(held);
    state.PauseTiming();
    v = StorageView{};
    state.ResumeTiming();
  }
  state.counters["items"] = ITEMS;
  state.counters["rss_mib"] = quarn::bench::status_mib("VmRSS:");
  state.counters["peak_rss_mib"] = quarn::bench::status_mib("VmHWM:");
}

void BM_PageFrameWithConfirmationOpen(benchmark::State& state) {
  auto rows = raw_rows();
  quarn::s3::sort_storage_entries(rows);
  quarn::gui::testing::GuiFrames frames;
  GuiApp& app = frames.app();
  app.security_level = quarn::SecurityProfile::Standard;
  switch_page(app, PAGE_CONNECTIONS);
  *app.storage = open_view(rows);
  frames.run_frame();
  for (auto _ : state) frames.run_frame();
  state.counters["items"] = ITEMS;
  state.counters["confirmation_shown"] = app.items.find("common.delete") != nullptr;
  state.counters["rss_mib"] = quarn::bench::status_mib("VmRSS:");
}

BENCHMARK(BM_TaskBuildsRows)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UiAppliesListedWithConfirmationOpen)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageFrameWithConfirmationOpen)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
