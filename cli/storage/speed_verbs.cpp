#include "cli/storage/speed_verbs.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <variant>

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "cli/shell/progress_line.hpp"
#include "cli/storage/integrations.hpp"
#include "cli/storage/storage_command.hpp"
#include "core/display_text.hpp"
#include "s3/object_store.hpp"
#include "s3/storage_client.hpp"
#include "s3/storage_config.hpp"

namespace quarn::cli::storage {

namespace asio = boost::asio;
namespace store = ::quarn::s3;

namespace {

constexpr std::uint64_t SINGLE_PUT_BYTES = 8u << 20;
constexpr std::size_t SLICE_BYTES = 8u << 20;

CommandResult failed(Error error) {
  error.message = escape_unsafe_chars(error.message);
  return std::unexpected(std::move(error));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.000001);
}

// The payload goes up in 8 MiB slices, each made just before it is handed over, so memory holds
// the parts in flight and not the whole object.
asio::awaitable<Result<void>> upload_payload(store::ObjectStore& s, const std::string& key, std::uint64_t size,
                                             std::size_t parallel) {
  SpeedPayload payload;
  if (size <= SINGLE_PUT_BYTES) co_return co_await s.put(key, payload.next(static_cast<std::size_t>(size)));
  auto writer = co_await s.start_multipart(key, parallel);
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  Result<void> sent;
  for (std::uint64_t left = size; left > 0 && sent;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, SLICE_BYTES));
    sent = co_await (*writer)->wait_in_flight(parallel);
    if (sent) sent = co_await (*writer)->write(payload.next(n));
    left -= n;
  }
  if (sent) sent = co_await (*writer)->finish();
  // An upload left open would keep its parts (and their storage) at the service.
  if (!sent) co_await (*writer)->abort();
  co_return sent;
}

asio::awaitable<Result<std::uint64_t>> download_counted(store::ObjectStore& s, const std::string& key) {
  auto stream = co_await s.get(key, std::nullopt);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::uint64_t received = 0;
  for (;;) {
    auto piece = co_await (*stream)->next();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (piece->empty()) break;
    received += piece->size();
  }
  co_return received;
}

}  // namespace

std::string SpeedPayload::next(std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) {
    state_ = state_ * 1664525u + 1013904223u;
    c = static_cast<char>(state_ >> 24);
  }
  return out;
}

std::uint64_t mib_bytes(std::uint64_t mb, std::uint64_t floor) {
  constexpr std::uint64_t MIB = 1048576;
  const std::uint64_t bytes = mb > std::numeric_limits<std::uint64_t>::max() / MIB
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : mb * MIB;
  return std::max(bytes, floor);
}

std::string speedtest_object_name(std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return fmt::format(".quarn-speedtest-{:x}.tmp", static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)));
}

std::string rate_line(std::string_view label, double bytes_per_second) {
  return fmt::format("{}{:>9}/s  ({:.1f} Mbps)", label, format_byte_count(saturating_u64(bytes_per_second)),
                     bytes_per_second * 8 / 1000000);
}

asio::awaitable<CommandResult> run_speedtest(s3::Speedtest verb) {
  auto opened = co_await open_integration(verb.name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::StorageClient& client = opened->storage;
  const std::size_t parallel = std::max<std::size_t>(verb.parallel, 1);
  client.parallelism = static_cast<std::uint32_t>(std::min<std::size_t>(parallel, std::numeric_limits<std::uint32_t>::max()));
  write_stderr(fmt::format("Speedtest '{}': {} MiB up + down…\n", escape_unsafe_chars(verb.name), verb.mb));

  auto* s = std::get_if<std::shared_ptr<store::ObjectStore>>(&client.backend);
  if (!s)
    co_return failed(Error(ErrorKind::Other, "`quarn s3 speedtest` of a Google Drive is not available in this build"));
  const std::uint64_t size = mib_bytes(verb.mb, 1);
  const std::string key = store::object_key(client.prefix, "", speedtest_object_name(std::chrono::system_clock::now()));

  const auto up_start = std::chrono::steady_clock::now();
  auto up = co_await upload_payload(**s, key, size, parallel);
  if (!up) co_return failed(std::move(up.error()));
  const double up_secs = seconds_since(up_start);

  const auto down_start = std::chrono::steady_clock::now();
  auto down = co_await download_counted(**s, key);
  const double down_secs = seconds_since(down_start);
  // The measurement's object goes whatever the download did; a failed delete leaves it behind.
  (void)co_await (*s)->remove(key);
  if (!down) co_return failed(std::move(down.error()));

  write_stdout(rate_line("Upload:   ", static_cast<double>(size) / up_secs) + "\n" +
               rate_line("Download: ", static_cast<double>(*down) / down_secs) + "\n");
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_autotune(s3::Autotune verb) {
  auto opened = co_await open_integration(verb.name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The announced figures are the argument's; the probe never goes below 8 MiB.
  write_stderr(fmt::format("Autotuning '{}' ({} MiB probe, ~{} MiB traffic: 1 up + 4 down)…\n",
                           escape_unsafe_chars(verb.name), verb.mb, verb.mb * 5));
  SpeedProbe probe = storage_services().speed_probe;
  if (!probe) co_return failed(Error(ErrorKind::Other, "`quarn s3 autotune` is not available in this build"));
  auto outcome = co_await probe(opened->storage, mib_bytes(verb.mb, 8u << 20));
  if (!outcome) co_return failed(std::move(outcome.error()));
  std::string out = "Parallelism  Throughput\n";
  for (const ProbeRate& r : outcome->samples)
    out += fmt::format("  {:<4}       {}/s  ({:.1f} Mbps)\n", r.level, format_byte_count(saturating_u64(r.bytes_per_sec)),
                       r.bytes_per_sec * 8 / 1000000);
  out += fmt::format("Recommended: --parallel {}\n", outcome->recommended);
  write_stdout(out);
  co_return CommandResult{};
}

}  // namespace quarn::cli::storage
