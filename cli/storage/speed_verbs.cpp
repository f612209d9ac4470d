/*
 * Measures a saved integration's throughput and prints the rates. Both verbs open the integration,
 * announce the planned traffic on standard error and turn the requested MiB into bytes with
 * mib_bytes. Speedtest then times one object's round trip, while autotune runs a probe over
 * several parallel levels, taken from the installed services when one is set there. Results go to
 * standard output, apart from the announcement.
 */
#include "cli/storage/speed_verbs.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "cli/shell/progress_line.hpp"
#include "cli/storage/integrations.hpp"
#include "cli/storage/storage_command.hpp"
#include "core/display_text.hpp"
#include "s3/speed_probe.hpp"
#include "s3/storage_client.hpp"
#include "s3/storage_config.hpp"
#include "s3/storage_speedtest.hpp"

namespace quarn::cli::storage {

namespace asio = boost::asio;
namespace store = ::quarn::s3;

namespace {

CommandResult failed(Error error) {
  error.message = escape_unsafe_chars(error.message);
  return std::unexpected(std::move(error));
}

// This build's probe: the storage library's, its figures carried over as they are.
asio::awaitable<Result<ProbeOutcome>> library_probe(const store::StorageClient& client, std::uint64_t size) {
  auto probed = co_await store::storage_speed_probe(client, size);
  if (!probed) co_return std::unexpected(std::move(probed.error()));
  ProbeOutcome out;
  for (const store::ProbeSample& s : probed->samples) out.samples.push_back({s.level, s.bytes_per_sec});
  out.recommended = probed->recommended;
  co_return out;
}

}  // namespace

std::uint64_t mib_bytes(std::uint64_t mb, std::uint64_t floor) {
  constexpr std::uint64_t MIB = 1048576;
  // The limit is tested by division because the product itself would wrap: 2^44 MiB is 2^64 bytes,
  // which would come out as 0, and gives the largest value instead. The floor is applied last, so
  // 3 MiB with a floor of 8388608 gives 8388608.
  const std::uint64_t bytes = mb > std::numeric_limits<std::uint64_t>::max() / MIB
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : mb * MIB;
  return std::max(bytes, floor);
}

std::string speedtest_object_name(std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which becomes 0 here rather than a huge
  // unsigned number.
  return fmt::format(".quarn-speedtest-{:x}.tmp", static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)));
}

std::string rate_line(std::string_view label, double bytes_per_second) {
  // The size text and the megabits show the same rate: 12500000 bytes a second is 100.0 Mbps, with
  // a megabit as 1000000 bits.
  return fmt::format("{}{:>9}/s  ({:.1f} Mbps)", label, format_size(saturating_u64(bytes_per_second)),
                     bytes_per_second * 8 / 1000000);
}

asio::awaitable<CommandResult> run_speedtest(s3::Speedtest verb) {
  auto opened = co_await open_integration(verb.name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::StorageClient& client = opened->storage;
  // Zero becomes one. The client gets a 32-bit value, so a larger request is capped for it on the
  // next line instead of being cut to its low bits.
  const std::size_t parallel = std::max<std::size_t>(verb.parallel, 1);
  client.parallelism = static_cast<std::uint32_t>(std::min<std::size_t>(parallel, std::numeric_limits<std::uint32_t>::max()));
  write_stderr(fmt::format("Speedtest '{}': {} MiB up + down…\n", escape_unsafe_chars(verb.name), verb.mb));

  // With mb 0 the object is one byte, so there is still something to time.
  const std::uint64_t size = mib_bytes(verb.mb, 1);
  store::RoundTripPlan plan;
  plan.key = store::object_key(client.prefix, "", speedtest_object_name(std::chrono::system_clock::now()));
  plan.size = size;
  plan.parallel = parallel;
  auto measuring = store::storage_round_trip(client, std::move(plan));
  auto measured = co_await std::move(measuring);
  if (!measured) co_return failed(std::move(measured.error()));

  write_stdout(rate_line("Upload:   ", measured->up_bps()) + "\n" + rate_line("Download: ", measured->down_bps()) + "\n");
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_autotune(s3::Autotune verb) {
  auto opened = co_await open_integration(verb.name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The announced figures are the argument's; the probe never goes below 8 MiB.
  write_stderr(fmt::format("Autotuning '{}' ({} MiB probe, ~{} MiB traffic: 1 up + 4 down)…\n",
                           escape_unsafe_chars(verb.name), verb.mb, verb.mb * 5));
  // Kept in a local for the whole await: a probe that is a lambda coroutine reads its captures
  // from this object while it runs.
  SpeedProbe probe = storage_services().speed_probe;
  if (!probe) probe = library_probe;
  auto outcome = co_await probe(opened->storage, mib_bytes(verb.mb, 8u << 20));
  if (!outcome) co_return failed(std::move(outcome.error()));
  std::string out = "Parallelism  Throughput\n";
  for (const ProbeRate& r : outcome->samples)
    out += fmt::format("  {:<4}       {}/s  ({:.1f} Mbps)\n", r.level, format_size(saturating_u64(r.bytes_per_sec)),
                       r.bytes_per_sec * 8 / 1000000);
  out += fmt::format("Recommended: --parallel {}\n", outcome->recommended);
  write_stdout(out);
  co_return CommandResult{};
}

}  // namespace quarn::cli::storage
