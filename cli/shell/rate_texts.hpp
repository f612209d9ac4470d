#pragma once
// The rate texts the hosted-storage and storage-integration commands print: the rate suffix of a
// progress line and the summary of the last stored speed test.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quarn::cli {

// " · {rate}/s" (format_size of the whole-byte rate), or empty when nothing moved or at most
// 0.05 s passed since `started` (an app-clock instant).
std::string rate_suffix(std::uint64_t bytes, std::chrono::steady_clock::time_point started);

// The hosted-storage client's stored speed-test record, the fields summarised here.
struct SpeedtestRecord {
  std::uint64_t at = 0;  // Unix seconds; 0 when not recorded
  std::optional<std::string> protocol;
  double single_up_bps = 0;
  double parallel_up_bps = 0;
  std::uint32_t parallel = 0;
  std::optional<double> quic_up_bps;
};

// "measured {when} over {protocol}: 1× {rate}/s, {n}× {rate}/s, QUIC {rate}/s|not measured".
std::string speedtest_record_summary(const SpeedtestRecord& r);

}  // namespace quarn::cli
