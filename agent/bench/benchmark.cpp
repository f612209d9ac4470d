/*
 * Wraps the blocking benchmark stages as coroutines and chains them into one report. Each stage
 * packs its arguments into a body that run_bench_task hands to spawn_blocking, so the awaiting
 * coroutine is suspended while the measurement runs. run_hardware_bench awaits the stages strictly
 * in turn, which keeps them from competing for the machine and skewing each other's rates.
 * publish_bench_results then passes a report's figures on.
 */
#include "agent/bench/benchmark.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include "core/runtime.hpp"

namespace quarn {

template <class T>
boost::asio::awaitable<Result<T>> run_bench_task(std::function<Result<T>()> body) {
  auto op = spawn_blocking(std::move(body), "benchmark task", ErrorKind::Other);
  co_return co_await std::move(op);
}
// The template is defined in this file only, so other files can link just the result types
// instantiated here. A stage with a new result type needs its own line.
template boost::asio::awaitable<Result<double>> run_bench_task(std::function<Result<double>()>);
template boost::asio::awaitable<Result<DiskBench>> run_bench_task(std::function<Result<DiskBench>()>);

boost::asio::awaitable<Result<DiskBench>> disk_bench(std::filesystem::path dir, std::uint64_t mib, BenchCancel cancel) {
  // The body owns its folder and cancel handle, so it borrows nothing from this coroutine's frame.
  std::function<Result<DiskBench>()> body = [dir = std::move(dir), mib, cancel = std::move(cancel)] {
    return disk_bench_blocking(dir, mib, cancel);
  };
  co_return co_await run_bench_task(std::move(body));
}

boost::asio::awaitable<Result<double>> hash_bench(std::uint64_t mib) {
  std::function<Result<double>()> body = [mib] { return hash_bench_blocking(mib); };
  co_return co_await run_bench_task(std::move(body));
}

boost::asio::awaitable<Result<double>> cpu_bench(std::uint64_t mib, BenchCipher cipher) {
  std::function<Result<double>()> body = [mib, cipher] { return cpu_bench_blocking(mib, cipher); };
  co_return co_await run_bench_task(std::move(body));
}

boost::asio::awaitable<Result<double>> cpu_bench_aes(std::uint64_t mib) {
  co_return co_await cpu_bench(mib, BenchCipher::Aes256Gcm);
}

boost::asio::awaitable<Result<double>> cpu_bench_chacha(std::uint64_t mib) {
  co_return co_await cpu_bench(mib, BenchCipher::ChaCha20Poly1305);
}

boost::asio::awaitable<Result<BenchReport>> run_hardware_bench(BenchRun run) {
  const auto stage = [&](std::string_view label) {
    if (run.on_stage) run.on_stage(label);
  };
  BenchReport report;
  report.mib = run.mib;
  report.dir = run.dir.string();

  stage("disk");
  // Built outside the co_await, like every class-type argument here (see run_bench_task).
  auto disk_task = disk_bench(run.dir, run.mib, run.cancel);
  auto disk = co_await std::move(disk_task);
  if (!disk) co_return std::unexpected(disk.error());
  report.disk = *disk;

  stage("hash");
  auto hash = co_await hash_bench(run.mib);
  if (!hash) co_return std::unexpected(hash.error());
  report.hash_bps = *hash;

  // One label covers both ciphers; the callback is not called again before the ChaCha20 run.
  stage("crypto");
  auto aes = co_await cpu_bench_aes(run.mib);
  if (!aes) co_return std::unexpected(aes.error());
  report.crypto_bps = *aes;
  auto chacha = co_await cpu_bench_chacha(run.mib);
  if (!chacha) co_return std::unexpected(chacha.error());
  report.crypto_chacha_bps = *chacha;

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is stored as 0 instead of wrapping to a
  // huge unsigned value.
  report.when_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  co_return report;
}

HwCeilings publish_bench_results(const BenchReport& report,
                                 const std::function<void(double, double)>& set_measured_aead_rates) {
  const auto rates = aead_rates_from_report(report);
  // The setter is called even when both rates are zero, so a report without usable figures also
  // reaches it.
  if (set_measured_aead_rates) set_measured_aead_rates(rates.aes_256_gcm_bps, rates.chacha20_poly1305_bps);
  return hw_ceilings_from_report(report);
}

}  // namespace quarn
