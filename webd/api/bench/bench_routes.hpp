#pragma once
// The hardware benchmark's routes: a start that runs disk, hash and cipher stages as one task in
// the background, the status the page polls, and a cancel that only the disk stage heeds. A
// finished run is kept in memory, stored as `hw_bench` and handed to later transfers' cipher choice.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agent/bench/bench_report.hpp"
#include "core/json.hpp"

namespace quarn::webd {

struct WebRequest;

// POST /api/bench/start: 200 when a run started, 409 "a benchmark is already running".
boost::asio::awaitable<void> post_bench_start(WebRequest& req);
// GET /api/bench/status: {"error","report","running","stage"}.
boost::asio::awaitable<void> get_bench_status(WebRequest& req);
// POST /api/bench/cancel: 200, whether or not a run is going.
boost::asio::awaitable<void> post_bench_cancel(WebRequest& req);

// The page's view of a report: camel-case figures, the write droop (never below 0) and the send
// and receive ceilings, whose minima pass over a figure that is not a number.
json::Value bench_report_view(const BenchReport& report);

}  // namespace quarn::webd
