#include "cli/storage/speed_verbs.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <variant>

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "cli/shell/progress_line.hpp"
#include "cli/storage/integrations.hpp"
#include "cli/storage/storage_command.hpp"
#include "core/display_text.hpp"
#include "core/http_stream.hpp"
#include "s3/gdrive.hpp"
#include "s3/gdrive_download.hpp"
#include "s3/gdrive_upload.hpp"
#include "s3/object_store.hpp"
#include "s3/speed_probe.hpp"
#include "s3/storage_client.hpp"
#include "s3/storage_config.hpp"

namespace quarn::cli::storage {

namespace asio = boost::asio;
namespace store = ::quarn::s3;

namespace {

constexpr std::uint64_t SINGLE_PUT_BYTES = 8u << 20;
constexpr std::size_t SLICE_BYTES = 8u << 20;
constexpr std::size_t DRIVE_PIECE_BYTES = 256u << 10;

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

// Drive takes the payload as one counted body, each piece made when the client asks for it.
asio::awaitable<Result<std::string>> next_piece(std::shared_ptr<SpeedPayload> payload,
                                                std::shared_ptr<std::uint64_t> left) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*left, DRIVE_PIECE_BYTES));
  *left -= n;
  co_return payload->next(n);
}

http::BodySource drive_payload(std::uint64_t size) {
  auto payload = std::make_shared<SpeedPayload>();
  auto left = std::make_shared<std::uint64_t>(size);
  return [payload, left] { return next_piece(payload, left); };
}

// Read back in 8 MiB ranges one after another, so memory holds one range.
asio::awaitable<Result<std::uint64_t>> drive_download_counted(const store::DriveClient& drive, const std::string& id,
                                                              std::uint64_t size) {
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (std::uint64_t start = 0; start < size;) {
    const std::uint64_t end = std::min<std::uint64_t>(size, start + SLICE_BYTES);
    auto range = co_await store::drive_download_range(drive, id, start, end, received);
    if (!range) co_return std::unexpected(std::move(range.error()));
    start = end;
  }
  co_return received->load();
}

struct Measured {
  double up_secs = 0;
  double down_secs = 0;
  std::uint64_t received = 0;
};

asio::awaitable<Result<Measured>> drive_round_trip(const store::DriveClient& drive, const std::string& remote,
                                                   std::uint64_t size) {
  Measured m;
  const auto up_start = std::chrono::steady_clock::now();
  // Named, not a temporary: g++ 12 destroys temporaries inside a coroutine's full expression twice.
  http::BodySource body = drive_payload(size);
  auto id = co_await store::drive_upload_bytes(drive, remote, std::move(body), size);
  if (!id) co_return std::unexpected(std::move(id.error()));
  m.up_secs = seconds_since(up_start);
  const auto down_start = std::chrono::steady_clock::now();
  auto down = co_await drive_download_counted(drive, *id, size);
  m.down_secs = seconds_since(down_start);
  // The measurement's file goes whatever the download did; a failed delete leaves it behind.
  (void)co_await store::drive_delete(drive, *id);
  if (!down) co_return std::unexpected(std::move(down.error()));
  m.received = *down;
  co_return m;
}

asio::awaitable<Result<Measured>> store_round_trip(store::ObjectStore& s, const std::string& key, std::uint64_t size,
                                                   std::size_t parallel) {
  Measured m;
  const auto up_start = std::chrono::steady_clock::now();
  auto up = co_await upload_payload(s, key, size, parallel);
  if (!up) co_return std::unexpected(std::move(up.error()));
  m.up_secs = seconds_since(up_start);
  const auto down_start = std::chrono::steady_clock::now();
  auto down = co_await download_counted(s, key);
  m.down_secs = seconds_since(down_start);
  // The measurement's object goes whatever the download did; a failed delete leaves it behind.
  (void)co_await s.remove(key);
  if (!down) co_return std::unexpected(std::move(down.error()));
  m.received = *down;
  co_return m;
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

  const std::uint64_t size = mib_bytes(verb.mb, 1);
  const std::string key = store::object_key(client.prefix, "", speedtest_object_name(std::chrono::system_clock::now()));
  Result<Measured> measured;
  if (const auto* drive = std::get_if<store::DriveClient>(&client.backend))
    measured = co_await drive_round_trip(*drive, key, size);
  else
    measured = co_await store_round_trip(*std::get<std::shared_ptr<store::ObjectStore>>(client.backend), key, size,
                                         parallel);
  if (!measured) co_return failed(std::move(measured.error()));

  write_stdout(rate_line("Upload:   ", static_cast<double>(size) / measured->up_secs) + "\n" +
               rate_line("Download: ", static_cast<double>(measured->received) / measured->down_secs) + "\n");
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_autotune(s3::Autotune verb) {
  auto opened = co_await open_integration(verb.name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The announced figures are the argument's; the probe never goes below 8 MiB.
  write_stderr(fmt::format("Autotuning '{}' ({} MiB probe, ~{} MiB traffic: 1 up + 4 down)…\n",
                           escape_unsafe_chars(verb.name), verb.mb, verb.mb * 5));
  SpeedProbe probe = storage_services().speed_probe;
  if (!probe) probe = library_probe;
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
