/*
 * Stores a generated object through whichever backend the client holds, then times complete reads
 * of it at several levels of concurrency. storage_speed_probe notes the backend in a ProbeTarget,
 * and measure turns that into a RangeRead closure, so read_pass and pass_worker do not know which
 * service they read from. The workers of a pass share one PassWork, which hands out range numbers
 * and keeps the first error, while a counter shared with the reads adds up the bytes. The upload
 * has to succeed before measuring starts, and the object is removed before the outcome of
 * measuring is looked at.
 */
#include "s3/speed_probe.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/async/limit.hpp"
#include "s3/detail/all_of.hpp"
#include "s3/gdrive_download.hpp"
#include "s3/gdrive_upload_body.hpp"
#include "s3/storage_config.hpp"
#include "s3/storage_speedtest.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// Kept ascending: recommend_level returns the first sample that is good enough, which is the
// smallest such level only in this order.
constexpr std::uint32_t LEVELS[] = {1, 2, 4, 8};

using Store = std::shared_ptr<ObjectStore>;

// The payload handed out in Drive-sized pieces as the HTTP client asks for them.
asio::awaitable<Result<std::string>> next_generated(std::shared_ptr<ProbePayload> payload, SharedCounter counter) {
  std::string piece = payload->next(DRIVE_BODY_PIECE);
  counter->fetch_add(piece.size());
  co_return piece;
}

// Payload and counter sit behind shared pointers, so copies of the returned source continue one
// stream of bytes and do not restart it.
http::BodySource generated_body(std::uint64_t size) {
  auto payload = std::make_shared<ProbePayload>(size);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [payload, counter] { return next_generated(payload, counter); };
}

// Up to PROBE_SINGLE_PUT_BYTES the payload is built whole and sent in one put. Anything larger
// goes through a multipart writer in slices: 20 MiB becomes slices of 8, 8 and 4 MiB.
asio::awaitable<Result<void>> store_probe_upload(const Store& store, const std::string& key, std::uint64_t size) {
  ProbePayload payload(size);
  // Named, not temporaries: g++ 12 destroys temporaries inside a coroutine's full expression twice.
  if (size <= PROBE_SINGLE_PUT_BYTES) {
    std::string whole = payload.next(static_cast<std::size_t>(size));
    co_return co_await store->put(key, std::move(whole));
  }
  auto writer = co_await store->start_multipart(key, PROBE_PARTS_IN_FLIGHT);
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  Result<void> step;
  while (step && payload.left() > 0) {
    // Waiting comes before the slice is generated, so its memory is not taken up until the writer
    // is ready for more.
    step = co_await (*writer)->wait_in_flight(PROBE_PARTS_IN_FLIGHT);
    if (!step) break;
    std::string slice = payload.next(PROBE_SLICE_BYTES);
    step = co_await (*writer)->write(std::move(slice));
  }
  // `step` holds the first failure. It skips finish, and a failure of finish itself also leads to
  // the abort, whose own outcome does not replace the error returned.
  if (step) step = co_await (*writer)->finish();
  if (!step) co_await (*writer)->abort();
  co_return step;
}

// Reads one range and counts what arrives.
asio::awaitable<Result<void>> store_read(Store store, std::string key, std::uint64_t first, std::uint64_t last,
                                         SharedCounter counter) {
  // `last` is inclusive here, unlike the exclusive `end` of drive_read and RangeRead.
  auto stream = co_await store->get(key, GetRange{first, last});
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  for (;;) {
    auto piece = co_await (*stream)->next();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (piece->empty()) co_return Result<void>{};
    counter->fetch_add(piece->size());
  }
}

asio::awaitable<Result<void>> drive_read(DriveClient client, std::string id, std::uint64_t first, std::uint64_t end,
                                         SharedCounter counter) {
  // The counter is passed down to be advanced by the download; the returned bytes are dropped,
  // since only their number matters.
  auto bytes = co_await drive_download_range(client, std::move(id), first, end, counter);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return Result<void>{};
}

// Where the probe object is: its key in a store, or its Drive item.
struct ProbeTarget {
  // Exactly one backend is filled in: `drive` with `drive_id`, or `store`. Whether `drive` is set
  // decides which one the functions below use.
  Store store;
  std::optional<DriveClient> drive;
  std::string key;
  std::string drive_id;
};

using RangeRead = std::function<asio::awaitable<Result<void>>(std::uint64_t first, std::uint64_t end)>;

// State shared by the workers of one pass. `count` and `size` are set before the workers start and
// not changed afterwards; `error` is written under the mutex.
struct PassWork {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::optional<Error> error;
};

asio::awaitable<void> pass_worker(std::shared_ptr<PassWork> work, RangeRead read) {
  for (;;) {
    // A failure elsewhere stops this worker from taking another range, but a read already under
    // way runs to its end.
    if (work->failed) co_return;
    // The atomic increment gives each range number to one worker. `next` may run past `count`,
    // once per worker that finds nothing left.
    const std::uint64_t k = work->next++;
    if (k >= work->count) co_return;
    const std::uint64_t first = k * PROBE_RANGE_BYTES;
    const std::uint64_t end = std::min(first + PROBE_RANGE_BYTES, work->size);
    auto done = co_await read(first, end);
    if (done) continue;
    std::lock_guard lock(work->mutex);
    // Several reads may fail together; the first to get the lock decides the error reported.
    if (!work->error) work->error = std::move(done.error());
    work->failed = true;
    co_return;
  }
}

// The ranges of the object, at most `level` in flight, in any order of completion.
asio::awaitable<Result<void>> read_pass(std::uint64_t size, std::uint32_t level, RangeRead read) {
  auto work = std::make_shared<PassWork>();
  work->size = size;
  // Rounded up so that a short tail gets its own range: 10 MiB gives 3 ranges, 0-4, 4-8 and 8-10
  // MiB, the last cut off by the min in pass_worker.
  work->count = (size + PROBE_RANGE_BYTES - 1) / PROBE_RANGE_BYTES;
  if (work->count == 0) co_return Result<void>{};
  std::function<asio::awaitable<void>()> worker = [work, read] { return pass_worker(work, read); };
  // No more workers than ranges are started, so a small object is read with less concurrency than
  // `level` asks for.
  co_await all_of(std::move(worker), static_cast<std::size_t>(std::min<std::uint64_t>(level, work->count)));
  if (work->error) co_return std::unexpected(std::move(*work->error));
  co_return Result<void>{};
}

asio::awaitable<void> remove_probe(const ProbeTarget& target) {
  if (target.drive) {
    co_await drive_delete(*target.drive, target.drive_id);
  } else {
    co_await target.store->remove(target.key);
  }
}

asio::awaitable<Result<std::vector<ProbeSample>>> measure(const ProbeTarget& target, std::uint64_t size,
                                                          const ProbeLimits& limits) {
  std::vector<ProbeSample> samples;
  for (const std::uint32_t level : LEVELS) {
    // A new counter per level, as each rate must cover the bytes of its own pass.
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    RangeRead read;
    if (target.drive) {
      read = [client = *target.drive, id = target.drive_id, counter](std::uint64_t first, std::uint64_t end) {
        return drive_read(client, id, first, end, counter);
      };
    } else {
      read = [store = target.store, key = target.key, counter](std::uint64_t first, std::uint64_t end) {
        // Turns the exclusive end into the inclusive last byte that store_read expects. `end` is
        // at least 1, because an empty object produces no ranges.
        return store_read(store, key, first, end - 1, counter);
      };
    }
    const auto started = steady_clock::now();
    Result<void> pass;
    if (target.drive) {
      auto bounded = read_pass(size, level, std::move(read));
      auto within = co_await quarn::detail::with_limit(limits.drive_pass, std::move(bounded));
      // A pass that runs out of time fails the whole measurement; samples from lower levels are
      // not returned.
      if (!within) co_return fail(ErrorKind::Timeout, "autotune probe timed out");
      pass = std::move(*within);
    } else {
      pass = co_await read_pass(size, level, std::move(read));
    }
    if (!pass) co_return std::unexpected(std::move(pass.error()));
    const double elapsed = std::chrono::duration<double>(steady_clock::now() - started).count();
    // The lower bound on the duration avoids a division by zero if the clock shows no progress.
    samples.push_back({level, static_cast<double>(counter->load()) / std::max(elapsed, 0.000001)});
  }
  co_return samples;
}

}  // namespace

// The arithmetic wraps modulo 2^32, and the state moves one step per byte, so the content does not
// depend on how it is cut into pieces. Once nothing is left the result is an empty string.
std::string ProbePayload::next(std::size_t n) {
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
  std::string out(take, '\0');
  std::uint32_t s = state_;
  for (std::size_t i = 0; i < take; ++i) {
    s = s * 1664525u + 1013904223u;
    out[i] = static_cast<char>(s >> 24);
  }
  state_ = s;
  left_ -= take;
  return out;
}

std::string probe_object_name(std::chrono::system_clock::time_point now) {
  return timed_object_name(".quarn-autotune-", now);
}

// With rates 50, 92, 100 and 98 for levels 1, 2, 4 and 8 the threshold is 90, so the answer is 2.
// If all rates are zero the threshold is zero too, and the first level is returned.
std::uint32_t recommend_level(const std::vector<ProbeSample>& samples) {
  double best = 0;
  for (const auto& s : samples) best = std::max(best, s.bytes_per_sec);
  for (const auto& s : samples)
    if (s.bytes_per_sec >= 0.9 * best) return s.level;
  return 8;
}

asio::awaitable<Result<ProbeResult>> storage_speed_probe(const StorageClient& client, std::uint64_t size,
                                                         ProbeLimits limits) {
  ProbeTarget target;
  target.key = object_key(client.prefix, "", probe_object_name(std::chrono::system_clock::now()));
  if (const auto* drive = std::get_if<DriveClient>(&client.backend)) {
    target.drive = *drive;
    http::BodySource body = generated_body(size);
    auto id = co_await drive_upload_bytes(*drive, target.key, std::move(body), size, limits.drive_upload);
    if (!id) co_return std::unexpected(std::move(id.error()));
    target.drive_id = std::move(*id);
  } else {
    target.store = std::get<Store>(client.backend);
    auto up = co_await store_probe_upload(target.store, target.key, size);
    if (!up) co_return std::unexpected(std::move(up.error()));
  }
  auto samples = co_await measure(target, size, limits);
  co_await remove_probe(target);
  if (!samples) co_return std::unexpected(std::move(samples.error()));
  ProbeResult out;
  out.samples = std::move(*samples);
  out.recommended = recommend_level(out.samples);
  co_return out;
}

}  // namespace quarn::s3
