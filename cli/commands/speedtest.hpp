#pragma once
// `quarn speedtest`: one run of the speed-test client against a hub's speed-test planes, a
// progress line while it runs, and the report.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/speedtest/speedtest.hpp"
#include "cli/grammar/command_line.hpp"
#include "core/json.hpp"

namespace quarn::cli {

// The client's request for these options, or "--transport must be quic or https (got '{}')".
Result<SpeedtestRequest> speedtest_request(const Speedtest& options);

// format_size of the whole-byte rate followed by "/s".
std::string speedtest_rate_text(double bps);

// "[{label:<10}] {rate:>12}   " for phases 1 to 4; none for any other phase.
std::optional<std::string> speedtest_tick_text(std::uint8_t phase, double bps);

// The report lines (standard output). Server and link labels come from the hub and are escaped.
std::string speedtest_report_text(const SpeedtestReport& report);

// The report as the one `speedtest` event line of --json, members sorted.
json::Value speedtest_report_event(const SpeedtestReport& report);

// The whole command; `json` is the global --json switch. `seams` replaces the client's resolver and
// IP-echo service (tests).
boost::asio::awaitable<Result<void>> run_speedtest_command(Speedtest options, bool json = false,
                                                           SpeedtestSeams seams = {});

}  // namespace quarn::cli
