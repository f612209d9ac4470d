#pragma once
// The hardware benchmark as front ends run it: each stage on the blocking pool, the standard
// sequence disk → hash → AES-256-GCM → ChaCha20-Poly1305, and what a finished report publishes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/bench/bench_report.hpp"
#include "agent/bench/cpu_bench.hpp"
#include "agent/bench/disk_bench.hpp"
#include "agent/ledger/hw_ceilings.hpp"
#include "core/error.hpp"
#include "transport/cipher.hpp"
#include "transport/socket_address.hpp"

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

// ---------------------------------------------------------------------------------------------------
// The loopback QUIC stage (`benchmark hardware --loopback`): a QUIC server and client inside the
// process on 127.0.0.1, eight streams pushing incompressible data, and the rate the receiving side
// saw over the measuring window. It describes the loopback UDP path and the QUIC stack, not a
// transfer ceiling.

class QuicEndpoint;

// The measuring time: 1 to 20 seconds.
std::uint64_t loopback_measure_secs(std::uint64_t secs);

struct LoopbackOptions {
  std::chrono::milliseconds handshake_limit{10'000};
  std::chrono::milliseconds accept_limit{10'000};
  std::chrono::milliseconds warm_up{300};
  CipherPolicy cipher;  // the suites of both ends
  // Dial this address instead of the stage's own server (tests of an unreachable server).
  std::optional<SocketAddress> dial_instead;
  // Sees the two counter readings and the window's length in seconds.
  std::function<void(std::uint64_t before, std::uint64_t after, double secs)> on_window;
  // Sees the server and client endpoints once they exist.
  std::function<void(std::weak_ptr<QuicEndpoint> server, std::weak_ptr<QuicEndpoint> client)> on_endpoints;
};

// Bytes per second received during the window, or the failing step's text ("connect: timeout",
// "connect: …", "accept: timeout", "accept task: …", "accept: …", "closed", "open_bi: …", or a
// certificate or endpoint error). Runs its tasks on the caller's executor; on an error it returns at
// once and what it started ends with its connections.
boost::asio::awaitable<Result<double>> loopback_quic_diagnostic(std::uint64_t secs, LoopbackOptions options = {});

}  // namespace quarn
