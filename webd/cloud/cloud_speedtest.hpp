#pragma once
// The cloud speed test's routes: POST /api/cloud/speedtest runs the whole test inside the request
// (one at a time), announcing each phase on the events socket, and answers with the rates it
// stored; POST /api/cloud/speedtest-forget drops the stored record of this hub.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/speedtest.hpp"
#include "core/httpd/exchange.hpp"

namespace quarn::webd {

struct WebRequest;

// Streams the test runs with.
inline constexpr std::uint32_t CLOUD_SPEEDTEST_STREAMS = 4;

// {"ok":true,"stored","httpMode","mb","parallel","singleUp","parallelUp","singleDown",
// "parallelDown","upRatio","downRatio","protocol","quicUp"}, figures that are not finite as null.
httpd::StringResponse cloud_speedtest_reply(const cloud::SpeedtestOutcome& outcome, std::string_view http_mode);

boost::asio::awaitable<void> api_cloud_speedtest(WebRequest& req);
boost::asio::awaitable<void> api_cloud_speedtest_forget(WebRequest& req);

}  // namespace quarn::webd
