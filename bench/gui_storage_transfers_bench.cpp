// The storage page's transfers panel with 1,000 running transfers (goal: a headless frame of the
// page under 4 ms), every tenth one bonded over two addresses, their counts moving between frames
// as the tasks would move them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "bench/peak_rss.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/pages/switch_page.hpp"
#include "tests/support/gui/gui_frames.hpp"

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

}  // namespace
