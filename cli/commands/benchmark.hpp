#pragma once
// `quarn benchmark hardware`: the machine's non-network ceilings (unbuffered disk write and read,
// BLAKE3, one core's AEAD sealing, optionally the loopback QUIC stack), a summary, the saved
// `hw_bench` baseline, whose AEAD rates the next transfers' cipher policies carry.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/bench/bench_report.hpp"
#include "cli/grammar/command_line.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace quarn::cli {

inline constexpr std::uint64_t BENCH_MIN_MIB = 64;
inline constexpr std::uint64_t BENCH_MAX_MIB = 65536;
inline constexpr std::uint64_t LOOPBACK_STAGE_SECS = 3;

std::uint64_t clamp_bench_mib(std::uint64_t mb);

// "{:.2} GB/s" from 10^9 bytes per second on, else "{:.0} MB/s" (decimal units).
std::string bench_rate_text(double bps);

// "ChaCha20-Poly1305 first" or "AES-GCM first".
std::string_view auto_cipher_choice(double aes_bps, double chacha_bps, bool has_aes);

// The summary written to standard output after the stages.
std::string benchmark_summary(const BenchReport& report, bool has_aes);

// The report as the one `benchmark` event line of --json: the baseline's members and `event`.
json::Value bench_report_event(const BenchReport& report);

// The measuring stages; tests replace them. Empty members are the real stages.
struct BenchStages {
  std::function<boost::asio::awaitable<Result<DiskBench>>(std::filesystem::path, std::uint64_t)> disk;
  std::function<boost::asio::awaitable<Result<double>>(std::uint64_t)> hash;
  std::function<boost::asio::awaitable<Result<double>>(std::uint64_t)> aes;
  std::function<boost::asio::awaitable<Result<double>>(std::uint64_t)> chacha;
  std::function<boost::asio::awaitable<Result<double>>(std::uint64_t secs)> loopback;
};

// The whole command; `json` is the global --json switch.
boost::asio::awaitable<Result<void>> run_benchmark_hardware(benchmark::Hardware options, bool json,
                                                            BenchStages stages = {});

}  // namespace quarn::cli
