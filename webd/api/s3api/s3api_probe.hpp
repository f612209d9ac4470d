#pragma once
// POST /api/s3/speedtest and /api/s3/autotune: the connected storage's throughput, measured inside
// the request, one probe of either kind at a time in the daemon.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

// {"bytes": 16777216, "downBps", "ok": true, "upBps"}: a 16 MiB object written, read back and removed.
boost::asio::awaitable<void> post_s3_speedtest(WebRequest& req);
// {"ok": true, "recommended", "samples": [{"bps", "parallel"}...]}: the 32 MiB parallel-read probe.
boost::asio::awaitable<void> post_s3_autotune(WebRequest& req);

}  // namespace quarn::webd
