#pragma once
// The hardware benchmark as front ends run it: each stage on the blocking pool, the standard
// sequence disk → hash → AES-256-GCM → ChaCha20-Poly1305, and what a finished report publishes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/bench_report.hpp"
#include "agent/cpu_bench.hpp"
#include "agent/disk_bench.hpp"
#include "agent/hw_ceilings.hpp"
#include "core/error.hpp"

namespace quarn {

inline constexpr std::uint64_t STANDARD_BENCH_MIB = 1024;

// Runs a stage body on the blocking pool. A body that throws gives "benchmark task: {reason}".
template <class T>
boost::asio::awaitable<Result<T>> run_bench_task(std::function<Result<T>()> body);

// The stages. Only the disk stage watches a cancellation flag ("cancelled" during its sequential
// phases; during a random phase it only shortens that phase).
boost::asio::awaitable<Result<DiskBench>> disk_bench(std::filesystem::path dir, std::uint64_t mib,
                                                     BenchCancel cancel = {});
boost::asio::awaitable<Result<double>> hash_bench(std::uint64_t mib);
boost::asio::awaitable<Result<double>> cpu_bench(std::uint64_t mib, BenchCipher cipher);
boost::asio::awaitable<Result<double>> cpu_bench_aes(std::uint64_t mib);
boost::asio::awaitable<Result<double>> cpu_bench_chacha(std::uint64_t mib);

struct BenchRun {
  std::filesystem::path dir;              // the disk stage's folder
  std::uint64_t mib = STANDARD_BENCH_MIB;  // every stage's size; the command line may pick another
  BenchCancel cancel;                      // reaches the disk stage only
  std::function<void(std::string_view)> on_stage;  // "disk", then "hash", then "crypto"
};

// The stages one after another; the first error ends the run with its text and builds no report.
// `loopback_bps` is left unmeasured: only the command line adds it.
boost::asio::awaitable<Result<BenchReport>> run_hardware_bench(BenchRun run);

// Hands the AEAD rates (both, or both zero) to `set_measured_aead_rates` (the transport's setter) and
// gives the hardware ceilings the report implies.
HwCeilings publish_bench_results(const BenchReport& report,
                                 const std::function<void(double aes_bps, double chacha_bps)>& set_measured_aead_rates);

}  // namespace quarn
