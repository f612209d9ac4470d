#pragma once
// The rate texts the hosted-storage and storage-integration commands print: the rate suffix of a
// progress line and the summary of the last stored speed test.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cloud/store.hpp"

namespace quarn::cli {

// " · {rate}/s" (format_size of the whole-byte rate), or empty when nothing moved or at most
// 0.05 s passed since `started` (an app-clock instant).
std::string rate_suffix(std::uint64_t bytes, std::chrono::steady_clock::time_point started);

// "measured {when} over {protocol}: 1× {rate}/s, {n}× {rate}/s, QUIC {rate}/s|not measured".
std::string speedtest_record_summary(const quarn::cloud::SpeedtestRecord& r);

}  // namespace quarn::cli
