#include "s3/storage_speedtest.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "core/http_stream.hpp"
#include "core/on_one_thread.hpp"
#include "s3/gdrive_download.hpp"
#include "s3/gdrive_upload.hpp"
#include "s3/gdrive_upload_body.hpp"
#include "s3/object_store.hpp"
#include "s3/speed_probe.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr std::uint64_t READ_RANGE_BYTES = 8u << 20;

void report_phase(const RoundTripPlan& plan, std::string_view phase) {
  if (plan.reporter) plan.reporter->emit(jobs::Notice{std::string(phase)});
}

double seconds_since(steady_clock::time_point start) {
  return std::max(std::chrono::duration<double>(steady_clock::now() - start).count(), 0.000001);
}

// The payload's slices: cut from the whole payload made up front, or generated one by one so
// memory holds only the slices in flight.
class Slices {
 public:
  Slices(std::uint64_t size, bool first) : generator_(size), left_(size) {
    if (first) whole_ = generator_.next(static_cast<std::size_t>(size));
  }
  std::string next(std::size_t n) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    left_ -= take;
    if (!whole_) return generator_.next(take);
    std::string out = whole_->substr(at_, take);
    at_ += take;
    return out;
  }
  // The whole payload at once (taken, not copied, when it was made up front).
  std::string rest() {
    if (!whole_ || at_ != 0) return next(static_cast<std::size_t>(left_));
    left_ = 0;
    return std::exchange(*whole_, std::string());
  }
  std::uint64_t left() const { return left_; }

 private:
  ProbePayload generator_;
  std::optional<std::string> whole_;
  std::size_t at_ = 0;
  std::uint64_t left_;
};

asio::awaitable<Result<void>> store_upload(ObjectStore& s, const std::string& key, std::shared_ptr<Slices> slices,
                                           std::size_t parallel) {
  // Named, not temporaries: g++ 12 destroys temporaries inside a coroutine's full expression twice.
  if (slices->left() <= PROBE_SINGLE_PUT_BYTES) {
    std::string whole = slices->rest();
    co_return co_await s.put(key, std::move(whole));
  }
  auto writer = co_await s.start_multipart(key, parallel);
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  Result<void> sent;
  while (sent && slices->left() > 0) {
    sent = co_await (*writer)->wait_in_flight(parallel);
    if (!sent) break;
    std::string slice = slices->next(PROBE_SLICE_BYTES);
    sent = co_await (*writer)->write(std::move(slice));
  }
  if (sent) sent = co_await (*writer)->finish();
  // An upload left open would keep its parts (and their storage) at the service.
  if (!sent) co_await (*writer)->abort();
  co_return sent;
}

asio::awaitable<Result<std::uint64_t>> store_read(ObjectStore& s, const std::string& key) {
  auto stream = co_await s.get(key, std::nullopt);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::uint64_t received = 0;
  for (;;) {
    auto piece = co_await (*stream)->next();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (piece->empty()) co_return received;
    received += piece->size();
  }
}

asio::awaitable<Result<std::string>> next_drive_piece(std::shared_ptr<Slices> slices) {
  co_return slices->next(DRIVE_BODY_PIECE);
}

asio::awaitable<Result<std::string>> drive_upload_payload(const DriveClient& drive, const std::string& key,
                                                          std::shared_ptr<Slices> slices, bool in_memory) {
  if (in_memory) {
    std::string whole = slices->rest();
    co_return co_await drive_upload_bytes(drive, key, std::move(whole));
  }
  const std::uint64_t length = slices->left();
  http::BodySource body = [slices] { return next_drive_piece(slices); };
  co_return co_await drive_upload_bytes(drive, key, std::move(body), length);
}

// In 8 MiB ranges one after another, so memory holds one range.
asio::awaitable<Result<std::uint64_t>> drive_read_ranges(const DriveClient& drive, const std::string& id,
                                                         std::uint64_t size) {
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (std::uint64_t start = 0; start < size;) {
    const std::uint64_t end = std::min<std::uint64_t>(size, start + READ_RANGE_BYTES);
    auto range = co_await drive_download_range(drive, id, start, end, received);
    if (!range) co_return std::unexpected(std::move(range.error()));
    start = end;
  }
  co_return received->load();
}

// The object store's round trip. It runs on one thread, as the transfers do: on a wide runtime its
// parts and the pieces of its read would otherwise pass between threads, which costs processor
// time and tells nothing about the connection.
asio::awaitable<Result<RoundTrip>> store_round_trip(const StorageClient& client, RoundTripPlan plan,
                                                    std::shared_ptr<Slices> slices, std::size_t parallel) {
  RoundTrip m;
  m.sent = plan.size;
  // Bonded: the parts go out over every chosen address in turn.
  auto opened = bonded_object_store(client);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  ObjectStore& store = **opened;
  report_phase(plan, ROUND_TRIP_UPLOAD);
  const auto up_start = steady_clock::now();
  auto up = co_await store_upload(store, plan.key, slices, parallel);
  if (!up) co_return std::unexpected(std::move(up.error()));
  m.up_secs = seconds_since(up_start);
  slices.reset();
  report_phase(plan, ROUND_TRIP_DOWNLOAD);
  const auto down_start = steady_clock::now();
  auto down = co_await store_read(store, plan.key);
  m.down_secs = seconds_since(down_start);
  report_phase(plan, ROUND_TRIP_CLEAN_UP);
  (void)co_await store.remove(plan.key);
  if (!down) co_return std::unexpected(std::move(down.error()));
  m.received = *down;
  co_return m;
}

}  // namespace

std::string timed_object_name(std::string_view stem, std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("{}{}.tmp", stem, ns);
}

asio::awaitable<Result<RoundTrip>> storage_round_trip(const StorageClient& client, RoundTripPlan plan) {
  const std::size_t parallel = std::max<std::size_t>(plan.parallel, 1);
  auto slices = std::make_shared<Slices>(plan.size, plan.payload_first);
  RoundTrip m;
  m.sent = plan.size;
  if (const auto* drive = std::get_if<DriveClient>(&client.backend)) {
    report_phase(plan, ROUND_TRIP_UPLOAD);
    const auto up_start = steady_clock::now();
    auto id = co_await drive_upload_payload(*drive, plan.key, slices, plan.payload_first);
    if (!id) co_return std::unexpected(std::move(id.error()));
    m.up_secs = seconds_since(up_start);
    slices.reset();
    report_phase(plan, ROUND_TRIP_DOWNLOAD);
    const auto down_start = steady_clock::now();
    Result<std::uint64_t> down;
    if (plan.drive_read == DriveReadBack::Whole)
      down = co_await drive_read_counted(*drive, *id, client.drive_limits);
    else
      down = co_await drive_read_ranges(*drive, *id, plan.size);
    m.down_secs = seconds_since(down_start);
    // The object goes whatever the read did; a failed delete leaves it behind.
    report_phase(plan, ROUND_TRIP_CLEAN_UP);
    (void)co_await drive_delete(*drive, *id);
    if (!down) co_return std::unexpected(std::move(down.error()));
    m.received = *down;
    co_return m;
  }
  auto trip = store_round_trip(client, std::move(plan), std::move(slices), parallel);
  auto on_one = on_one_thread(std::move(trip));
  co_return co_await std::move(on_one);
}

}  // namespace quarn::s3
