#include "cli/commands/benchmark.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/core.h>

#include "agent/bench/benchmark.hpp"
#include "cli/shell/output.hpp"
#include "core/json.hpp"
#include "core/settings/settings.hpp"
#include "core/userdirs.hpp"
#include "transport/cipher.hpp"

namespace quarn::cli {

namespace asio = boost::asio;

namespace {

constexpr double CHACHA_WIN_RATIO = 1.15;
constexpr double WRITE_DROP_WARN = 0.3;
constexpr std::uint64_t CONFIRM_MIB = 4096;
constexpr double STALLED_BPS = 1'000'000;

// Milliseconds since 1970 from the wall clock; 0 before 1970.
std::uint64_t wall_clock_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

std::string report_text(const BenchReport& report, int indent) {
  // A folder name that is not UTF-8 must not stop the report from being written.
  return encode_bench_report(report, indent);
}

// The baseline in the user's settings file. Only a file that was read can be rewritten: rewriting a
// locked or unreadable one would drop every other setting.
Result<void> save_baseline(const BenchReport& report) {
  auto value = json::parse(report_text(report, -1));
  if (!value) return fail(ErrorKind::Invalid, "the report does not encode");
  auto saved = update_user_settings([&value](AppSettings& settings) -> Result<void> {
    settings.hw_bench = std::move(*value);
    return {};
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

template <class T>
asio::awaitable<Result<T>> run_stage(const std::function<asio::awaitable<Result<T>>(std::uint64_t)>& fake,
                                     asio::awaitable<Result<T>> (*real)(std::uint64_t), std::uint64_t arg) {
  if (fake) co_return co_await fake(arg);
  co_return co_await real(arg);
}

asio::awaitable<Result<double>> real_loopback(std::uint64_t secs) { return loopback_quic_diagnostic(secs); }

}  // namespace

std::uint64_t clamp_bench_mib(std::uint64_t mb) { return std::clamp(mb, BENCH_MIN_MIB, BENCH_MAX_MIB); }

std::string bench_rate_text(double bps) {
  if (bps >= 1e9) return fmt::format("{:.2f} GB/s", bps / 1e9);
  return fmt::format("{:.0f} MB/s", bps / 1e6);
}

std::string_view auto_cipher_choice(double aes_bps, double chacha_bps, bool has_aes) {
  if (!has_aes) return "ChaCha20-Poly1305 first";
  if (aes_bps > 0 && chacha_bps > aes_bps * CHACHA_WIN_RATIO) return "ChaCha20-Poly1305 first";
  return "AES-GCM first";
}

std::string benchmark_summary(const BenchReport& r, bool has_aes) {
  const double chacha = r.crypto_chacha_bps.value_or(NAN);
  // fmin ignores a figure that is not a number.
  const double send = std::fmin(std::fmin(r.disk.read_bps, r.hash_bps), r.crypto_bps);
  const double receive = std::fmin(std::fmin(r.disk.write_bps, r.hash_bps), r.crypto_bps);
  std::string out = "\n";
  out += fmt::format("send ceiling     ≈ {}  (source read + hash + encrypt)\n", bench_rate_text(send));
  out += fmt::format("receive ceiling  ≈ {}  (decrypt + verify + destination write)\n", bench_rate_text(receive));
  out += fmt::format("crypto ceiling   ≈ {}  (AEAD per role, one core)\n", bench_rate_text(r.crypto_bps));
  const double ratio = chacha / std::max(r.crypto_bps, 1.0);
  // Lines that would pass 80 columns go on indented lines of their own.
  out += fmt::format("cipher auto      → {}\n", auto_cipher_choice(r.crypto_bps, chacha, has_aes));
  out += fmt::format("                   ChaCha20 {} vs AES-256-GCM {}, ratio {:.2f}\n", bench_rate_text(chacha),
                     bench_rate_text(r.crypto_bps), ratio);
  out += "                   (ChaCha20 wins when > 1.15 or without AES acceleration)\n";
  if (r.loopback_bps) {
    out += fmt::format("loopback QUIC    = {}  (OS loopback stack diagnostic — NOT the NIC path)\n",
                       bench_rate_text(*r.loopback_bps));
    if (*r.loopback_bps < STALLED_BPS) out += "                   stalled under the flood; rerun to sample again\n";
  }
  if (r.disk.write_head_bps > 0) {
    const double drop = std::max(1.0 - r.disk.write_tail_bps / r.disk.write_head_bps, 0.0);
    if (drop > WRITE_DROP_WARN) {
      out += fmt::format("⚠ write rate sank {:.0f}% during the run ({} → {})\n", drop * 100,
                         bench_rate_text(r.disk.write_head_bps), bench_rate_text(r.disk.write_tail_bps));
      out += "  SLC-cache exhaustion or thermal throttling\n";
      if (r.mib < CONFIRM_MIB) out += "  — rerun with --mb 8192 to confirm on a longer write\n";
    }
  }
  out += "A transfer runs at the slowest stage: compare these with `quarn speedtest`.\n";
  return out;
}

json::Value bench_report_event(const BenchReport& report) {
  auto value = json::parse(report_text(report, -1));
  json::Object event;
  if (value && value->as_object()) event = std::move(*value->as_object());
  event.set("event", "benchmark");
  return event;
}

asio::awaitable<Result<void>> run_benchmark_hardware(benchmark::Hardware options, bool json, BenchStages stages) {
  BenchReport report;
  report.mib = clamp_bench_mib(options.mb);
  report.dir = options.path ? *options.path : default_download_dir();
  const std::uint64_t mib = report.mib;
  write_stderr(fmt::format("Hardware benchmark: {} MiB per stage, unbuffered I/O in {}\n", mib, report.dir));

  write_stderr("  disk sequential (write, then read back)… ");
  auto disk_run = stages.disk ? stages.disk(report.dir, mib) : disk_bench(report.dir, mib);
  auto disk = co_await std::move(disk_run);
  if (!disk) co_return std::unexpected(std::move(disk.error()));
  report.disk = *disk;
  write_stderr(fmt::format("{} write, {} read\n", bench_rate_text(disk->write_bps), bench_rate_text(disk->read_bps)));
  write_stderr(fmt::format("  disk random 64K×4… read {} ({:.0f} IOPS), write {} ({:.0f} IOPS)\n",
                           bench_rate_text(disk->rand_read_bps), disk->rand_read_iops,
                           bench_rate_text(disk->rand_write_bps), disk->rand_write_iops));

  write_stderr("  BLAKE3 manifest/verify pass… ");
  auto hash = co_await run_stage<double>(stages.hash, &hash_bench, mib);
  if (!hash) co_return std::unexpected(std::move(hash.error()));
  report.hash_bps = *hash;
  write_stderr(bench_rate_text(*hash) + "\n");

  write_stderr("  wire crypto (AES-256-GCM AEAD)… ");
  auto aes = co_await run_stage<double>(stages.aes, &cpu_bench_aes, mib);
  if (!aes) co_return std::unexpected(std::move(aes.error()));
  report.crypto_bps = *aes;
  write_stderr(bench_rate_text(*aes) + "\n");

  write_stderr("  wire crypto (ChaCha20-Poly1305 AEAD)… ");
  auto chacha = co_await run_stage<double>(stages.chacha, &cpu_bench_chacha, mib);
  if (!chacha) co_return std::unexpected(std::move(chacha.error()));
  report.crypto_chacha_bps = *chacha;
  write_stderr(bench_rate_text(*chacha) + "\n");

  if (options.loopback) {
    write_stderr("  loopback QUIC diagnostic… ");
    auto loop = co_await run_stage<double>(stages.loopback, &real_loopback, LOOPBACK_STAGE_SECS);
    if (!loop) co_return std::unexpected(std::move(loop.error()));
    report.loopback_bps = *loop;
    write_stderr(bench_rate_text(*loop) + "\n");
  }

  report.when_ms = wall_clock_ms();

  if (auto saved = save_baseline(report); !saved) {
    write_stderr(fmt::format("note: baseline not saved ({})\n", saved.error().message));
  } else {
    write_stderr("baseline saved for the GUI's Hardware card (a GUI running now may overwrite it)\n");
  }

  if (json) write_stdout(json::to_string(bench_report_event(report)) + "\n");
  else write_stdout(benchmark_summary(report, cipher_auto_inputs(CipherPolicy{}).has_aes));
  co_return Result<void>{};
}

}  // namespace quarn::cli
