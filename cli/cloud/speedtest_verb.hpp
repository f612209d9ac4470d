#pragma once
// `quarn cloud speedtest`: the measurement's lines and verdicts, and `--forget`.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/cloud/cloud_verbs.hpp"
#include "cloud/cli_speedtest.hpp"

namespace quarn::cli::cloudcmd {

// The line of one direction: parallel over single of 1.6 or more says one stream is the limit.
std::string speedtest_verdict(std::string_view direction, double single_bps, double parallel_bps);
// The result lines after the header lines; `stored` says whether the record line belongs.
std::string speedtest_report_lines(const quarn::cloud::CloudSpeedtestReport& report, bool stored);

asio::awaitable<CommandResult> run_speedtest(const CloudClient& client, const cli::cloud::Speedtest& verb);

void install_speedtest_verb();

}  // namespace quarn::cli::cloudcmd
