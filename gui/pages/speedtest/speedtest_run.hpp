#pragma once
// The speed-test page's runs: what a start hands the speed-test client, the task that runs one test
// on the runtime and leaves its outcome in the application's shared records, and the frame's copy
// of those records.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/jobs/speedtest_job.hpp"
#include "agent/speedtest/speedtest.hpp"
#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// The chosen links' address texts that are IP addresses (IPv4 tried first, then IPv6), in the order
// chosen; interface names and other texts are skipped.
std::vector<std::string> multiconnect_addresses(std::span<const std::string> chosen);

// What a start asks of the client, from the page's settings: the server without surrounding white
// space, the transport, streams, seconds and multiconnect flag, and the chosen links' addresses
// while multiconnect is on.
SpeedtestRequest speedtest_request_for(const GuiApp& app);

// The records one run writes into, taken as new references at its start.
struct SpeedtestCells {
  std::shared_ptr<SpeedtestProgress> live;
  Shared<SpeedTestProgress> figures;
  Shared<std::vector<SpeedtestReport>> history;
};

// One started test to its end: the job's outcome into the records (a stop back to idle, a failure
// with its text, a success with its figures and the report at the front of the history), then one
// repaint. The records were reset for the run by the caller; the job's events fill the live record
// while it runs.
boost::asio::awaitable<void> run_speed_test_task(std::shared_ptr<SpeedtestJob> job, SpeedtestCells cells,
                                                 RepaintHandle repaint);

// The start button: the selection cleared, the records reset (phase connecting, stop request
// cleared, figures and failure gone) and a new run spawned on the runtime.
void start_network_speedtest(GuiApp& app);
// The stop button: raises the stop request and cancels the run's job, which stops between its steps.
void stop_network_speedtest(GuiApp& app);

// Both records copied, each under its own lock, one after the other.
SpeedtestSnapshot speedtest_snapshot(const GuiApp& app);

}  // namespace quarn::gui
