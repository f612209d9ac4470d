#include "gui/pages/speedtest/speedtest_run.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "agent/speedtest/speedtest_info.hpp"
#include "core/text.hpp"
#include "gui/settings/settings_bridge.hpp"
#include "platform/ip_address.hpp"

namespace quarn::gui {

namespace asio = boost::asio;

std::vector<std::string> multiconnect_addresses(std::span<const std::string> chosen) {
  std::vector<std::string> out;
  for (const std::string& text : chosen) {
    if (text.find('\0') != std::string::npos) continue;
    // The usual text forms are unambiguous, so IPv4 first then IPv6 is one parse.
    if (const auto ip = IpAddress::parse(text)) out.push_back(ip->to_string());
  }
  return out;
}

SpeedtestRequest speedtest_request_for(const GuiApp& app) {
  const AppSettings& s = app.settings;
  SpeedtestRequest req;
  req.server = std::string(trim_white_space(s.speedtest_server.value_or(quarn::default_speedtest_server())));
  req.https = s.speedtest_transport.value_or("quic") == "https";
  req.streams = std::clamp<std::uint32_t>(s.speedtest_streams.value_or(8), 1, SPEEDTEST_MAX_STREAMS);
  req.secs = std::clamp<std::uint64_t>(s.speedtest_secs.value_or(10), 1, SPEEDTEST_MAX_SECS);
  req.multiconnect = s.speedtest_multiconnect.value_or(false);
  if (req.multiconnect) req.interfaces = multiconnect_addresses(app.speedtest_ifaces);
  req.cipher = window_cipher_policy(app);
  return req;
}

asio::awaitable<void> run_speed_test_task(std::shared_ptr<SpeedtestJob> job, SpeedtestCells cells,
                                          RepaintHandle repaint) {
  auto ending = job->finished();
  Result<SpeedtestReport> result = co_await std::move(ending);
  SpeedtestProgress& live = *cells.live;
  // The figures, and the history, before the phase: a frame that sees the end sees what it left.
  if (!result) {
    // Only the stop request ends a run with Cancelled; any other error is a failure, whatever it says.
    const bool stopped = result.error().kind == ErrorKind::Cancelled;
    if (!stopped) cells.figures.with([&](SpeedTestProgress& f) { f.error = result.error().message; });
    std::lock_guard lock(live.mutex);
    live.live_bps = 0;
    live.phase = stopped ? SPEEDTEST_IDLE : SPEEDTEST_FAILED;
  } else {
    cells.figures.with([&](SpeedTestProgress& f) {
      f.ping_ms = result->ping_ms;
      f.down_bps = result->down_bps;
      f.up_bps = result->up_bps;
      f.links = result->links;
    });
    const std::string server_name = result->server_name;
    cells.history.with([&](std::vector<SpeedtestReport>& h) { h.insert(h.begin(), std::move(*result)); });
    std::lock_guard lock(live.mutex);
    live.live_bps = 0;
    live.server_name = server_name;
    live.phase = SPEEDTEST_DONE;
  }
  repaint.request();
}

void start_network_speedtest(GuiApp& app) {
  app.speedtest_selected.reset();
  SpeedtestRequest request = speedtest_request_for(app);
  // Reset here rather than in the task, so the frames between the click and the task's first step
  // already show the run, and a stop pressed in between counts.
  app.speedtest_live->cancel.store(false);
  {
    std::lock_guard lock(app.speedtest_live->mutex);
    app.speedtest_live->phase = SPEEDTEST_CONNECTING;
    app.speedtest_live->live_bps = 0;
    app.speedtest_live->server_name.clear();
  }
  app.speedtest_progress.set(SpeedTestProgress{});
  auto ended = std::make_shared<std::atomic<bool>>(false);
  app.speedtest_task = ended;
  SpeedtestCells cells{app.speedtest_live, app.speedtest_progress, app.speedtest_history};
  const auto executor = app.runtime->executor();
  app.speedtest_job = start_speedtest_job(
      executor, std::move(request),
      [live = app.speedtest_live](const jobs::JobEvent& event) { note_speedtest_event(*live, event); },
      app.speedtest_seams);
  asio::co_spawn(executor, run_speed_test_task(app.speedtest_job, std::move(cells), app.repaint),
                 [ended](std::exception_ptr) { ended->store(true); });
}

void stop_network_speedtest(GuiApp& app) {
  app.speedtest_live->cancel.store(true);
  if (app.speedtest_job) app.speedtest_job->cancel();
}

SpeedtestSnapshot speedtest_snapshot(const GuiApp& app) {
  SpeedtestSnapshot out;
  {
    std::lock_guard lock(app.speedtest_live->mutex);
    out.phase = app.speedtest_live->phase;
    out.live_bps = app.speedtest_live->live_bps;
    out.server_name = app.speedtest_live->server_name;
  }
  out.figures = app.speedtest_progress.copy();
  out.history = app.speedtest_history.copy();
  return out;
}

}  // namespace quarn::gui
