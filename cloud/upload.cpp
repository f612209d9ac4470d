#include "cloud/upload.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloud/request.hpp"
#include "core/async/all_together.hpp"
#include "core/clock.hpp"
#include "core/json_writer.hpp"
#include "core/large_buffer.hpp"
#include "core/notices.hpp"
#include "core/on_strand.hpp"
#include "core/percent_encode.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

constexpr std::uint64_t NO_CAP_PART_SIZE = 16777216;
constexpr std::size_t PART_PIECE_BYTES = 512 * 1024;

void debug_line(const std::string& line) {
  if (env_flag("QUARN_CLOUD_QUIC_DEBUG")) write_notice(line + "\n");
}

http::StreamRequest json_post(const CloudClient& client, std::string_view path, std::string body) {
  http::StreamRequest r;
  r.method = "POST";
  r.url = client.base_url + std::string(path);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

std::string upload_id_body(std::string_view id) {
  std::string out;
  json::Writer(out).begin_object().key("uploadId").string(id).end_object();
  return out;
}

// A test clock moves its virtual time and returns; the system clock waits on a timer.
asio::awaitable<void> pause(milliseconds d) {
  if (!app_clock_is_system()) {
    app_clock().sleep_for(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::uint64_t part_length(const UploadPlan& plan, std::uint64_t size, std::uint32_t n) {
  const std::uint64_t offset = std::uint64_t{n} * plan.part_size;
  return offset >= size ? 0 : std::min(plan.part_size, size - offset);
}

enum class StatusOutcome { Accepted, Fresh, Abort };

struct Shared {
  CloudClient client;
  UploadSource source;
  UploadPlan plan;
  std::uint64_t size = 0;
  std::shared_ptr<const UploadProgress> progress;
  RandomSource random;
  std::atomic<std::uint64_t> confirmed{0};
  std::vector<std::uint32_t> pending;
  std::size_t next = 0;  // touched on the parts' strand only
  std::mutex mutex;
  std::vector<CloudError> failures;  // in the order the parts finished
};

// A part goes out in pieces read from the file as they are sent, each small enough to stay in the
// processor's cache between the read and the send: a part read whole into one buffer first
// crossed memory twice more, and its fresh pages had to be made. The file is read on the blocking
// pool. A read failure is kept apart from the send's: it is what the part reports.
struct PartRead {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::shared_ptr<std::optional<Error>> failure;
};

asio::awaitable<Result<std::string>> next_part_piece(UploadSource source, PartRead part,
                                                     std::shared_ptr<std::uint64_t> done) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(PART_PIECE_BYTES, part.length - *done));
  if (want == 0) co_return std::string();
  auto reading = read_source_range(std::move(source), part.offset + *done, want);
  auto piece = co_await std::move(reading);
  if (!piece) {
    *part.failure = piece.error();
    co_return std::unexpected(std::move(piece.error()));
  }
  *done += piece->size();
  co_return std::move(*piece);
}

http::BodySource part_pieces(UploadSource source, PartRead part) {
  return [source = std::move(source), part, done = std::make_shared<std::uint64_t>(0)] {
    return next_part_piece(source, part, done);
  };
}

// Whether the upload's status lists part `n` among those stored; false when it cannot be read.
asio::awaitable<bool> part_is_stored(const CloudClient& client, const std::string& upload_id, std::uint32_t n) {
  http::StreamRequest r;
  r.url = fmt::format("{}/upload/status?id={}", client.base_url, percent_encode_path(upload_id));
  auto reply = co_await send_authorized(client, std::move(r), "upload status");
  if (!reply || reply->status < 200 || reply->status > 299) co_return false;
  auto body = co_await reply->read_all();
  if (!body) co_return false;
  auto value = json::parse(*body);
  if (!value) co_return false;
  auto plan = decode_upload_plan(*value);
  co_return plan && std::binary_search(plan->have.begin(), plan->have.end(), n);
}

asio::awaitable<CloudResult<void>> send_part(std::shared_ptr<Shared> s, std::uint32_t n) {
  const std::uint64_t offset = std::uint64_t{n} * s->plan.part_size;
  const std::uint64_t length = part_length(s->plan, s->size, n);
  const auto started = app_clock().mono_now();
  const auto window = busy_retry_secs();
  std::uint32_t refusals = 0;
  for (;;) {
    // A busy refusal, or a connection that closed under the part, reads it from the file again.
    const PartRead part{offset, length, std::make_shared<std::optional<Error>>()};
    http::StreamRequest r;
    r.method = "PUT";
    r.url = fmt::format("{}/upload/part?id={}&n={}", s->client.base_url, percent_encode_path(s->plan.upload_id), n);
    r.headers.push_back({"x-quarn-size", std::to_string(length)});
    r.headers.push_back({"Content-Type", "application/octet-stream"});
    r.source_again = [source = s->source, part] { return part_pieces(source, part); };
    r.source = r.source_again();
    r.source_length = length;
    const std::string step = fmt::format("upload part {}", n);
    auto reply = co_await send_authorized(s->client, std::move(r), step);
    if (*part.failure)
      co_return std::unexpected(CloudError::message(
          (*part.failure)->kind, fmt::format("read {}: {}", *s->source.name, (*part.failure)->message)));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // 409: the hub has taken this part already, whole or still arriving (a hub that stored it died
    // before its answer and it went again to the next run). Only the stored parts the status lists
    // count as sent; one still arriving is sent again after a pause.
    bool stored_before = false;
    if (reply->status == 409) {
      co_await finish_reply(*reply);
      auto asking = part_is_stored(s->client, s->plan.upload_id, n);
      stored_before = co_await std::move(asking);
      if (!stored_before) {
        ++refusals;
        const auto delay = busy_delay(refusals, std::nullopt, s->random ? s->random() : random_below(UINT64_MAX));
        const auto spent = std::chrono::duration_cast<milliseconds>(app_clock().mono_now() - started);
        if (spent + delay > window)
          co_return std::unexpected(CloudError::refusal(409, fmt::format("part {} is still being received by the hub", n)));
        co_await pause(delay);
        continue;
      }
    }
    if (stored_before || (reply->status >= 200 && reply->status <= 299)) {
      if (!stored_before) co_await finish_reply(*reply);
      const auto total = s->confirmed.fetch_add(length) + length;
      if (s->progress) (*s->progress)(total, s->size);
      co_return CloudResult<void>{};
    }
    if (!reply->header("x-quarn-busy")) co_return std::unexpected(co_await read_cloud_reply(*reply));
    ++refusals;
    const unsigned status = reply->status;
    const auto hub_wait = co_await retry_after_delay(*reply);
    const auto delay = busy_delay(refusals, hub_wait, s->random ? s->random() : random_below(UINT64_MAX));
    const auto spent = std::chrono::duration_cast<milliseconds>(app_clock().mono_now() - started);
    if (spent + delay > window) {
      CloudError gave_up = CloudError::refusal(
          status, fmt::format("server busy \u2014 part {} was refused {} times over {} s (QUARN_CLOUD_BUSY_RETRY_SECS raises the window)",
                              n, refusals, window.count()));
      gave_up.busy = true;
      co_return std::unexpected(std::move(gave_up));
    }
    co_await pause(delay);
  }
}

// One of N workers: takes the next pending part until none is left.
asio::awaitable<void> part_worker(std::shared_ptr<Shared> s) {
  while (s->next < s->pending.size()) {
    const std::uint32_t n = s->pending[s->next++];
    auto sent = co_await send_part(s, n);
    if (!sent) {
      std::lock_guard lock(s->mutex);
      s->failures.push_back(std::move(sent.error()));
    }
  }
}

// Runs the workers on the awaiting task's strand, so the pending list needs no lock.
asio::awaitable<void> run_parts(std::shared_ptr<Shared> s, std::uint32_t workers) {
  std::vector<asio::awaitable<void>> tasks;
  for (std::uint32_t i = 0; i < workers; ++i) tasks.push_back(part_worker(s));
  co_await wait_all(std::move(tasks));
}

// The stored upload's plan, or what to do instead.
asio::awaitable<std::pair<StatusOutcome, UploadPlan>> probe_stored(const CloudClient& client, std::string_view remote_path,
                                                                  const ResumeEntry& entry, std::uint64_t size) {
  http::StreamRequest r;
  r.url = fmt::format("{}/upload/status?id={}", client.base_url, percent_encode_path(entry.upload_id));
  auto reply = co_await send_authorized(client, std::move(r), "upload status");
  if (!reply) co_return std::pair{StatusOutcome::Fresh, UploadPlan{}};
  if (reply->status < 200 || reply->status > 299) {
    if (auto forgot = forget_upload(remote_path); !forgot) debug_line("resume: " + forgot.error().message);
    co_return std::pair{StatusOutcome::Fresh, UploadPlan{}};
  }
  auto body = co_await reply->read_all();
  if (!body) co_return std::pair{StatusOutcome::Fresh, UploadPlan{}};
  auto value = json::parse(*body);
  if (!value) co_return std::pair{StatusOutcome::Fresh, UploadPlan{}};
  auto plan = decode_upload_plan(*value);
  if (!plan) {
    debug_line(fmt::format("resume: unreadable status plan ({}); starting over", plan.error().text()));
    co_return std::pair{StatusOutcome::Abort, UploadPlan{}};
  }
  if (auto valid = validate_upload_plan(*plan, size); !valid) {
    debug_line(fmt::format("resume: refused stored plan ({}); starting over", valid.error().display()));
    co_return std::pair{StatusOutcome::Abort, UploadPlan{}};
  }
  co_return std::pair{StatusOutcome::Accepted, std::move(*plan)};
}

asio::awaitable<void> abort_stored(const CloudClient& client, std::string_view remote_path) {
  auto entry = load_cloud_client_store().uploads;
  auto it = entry.find(std::string(remote_path));
  if (it == entry.end()) co_return;
  auto request = json_post(client, "/upload/abort", upload_id_body(it->second.upload_id));
  (void)co_await send_authorized(client, std::move(request), "upload abort");
  if (auto forgot = forget_upload(remote_path); !forgot) debug_line("resume: " + forgot.error().message);
}

// A fresh plan; none when the hub has no multipart API.
asio::awaitable<CloudResult<std::optional<UploadPlan>>> init_upload(const CloudClient& client, const UploadSource& source,
                                                                   std::string_view remote_path, std::uint64_t size,
                                                                   std::optional<std::int64_t> mtime) {
  auto request = json_post(client, "/upload/init", upload_init_body(client, remote_path, size));
  // Under its own key the begin may go again while the hub restarts: a begin the hub booked
  // before its answer was lost is answered with the same upload, not booked twice.
  request.headers.push_back({std::string(BEGIN_KEY_HEADER), new_begin_key()});
  auto reply = co_await send_authorized(client, std::move(request), "upload init");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status == 404) co_return std::optional<UploadPlan>{};
  if (reply->status < 200 || reply->status > 299) co_return std::unexpected(co_await read_cloud_reply(*reply));
  auto body = co_await reply->read_all();
  if (!body) co_return std::unexpected(CloudError::message(ErrorKind::Invalid, "bad init response: " + body.error().message));
  auto value = json::parse(*body);
  if (!value) co_return std::unexpected(CloudError::message(ErrorKind::Invalid, "bad init response: " + value.error().text()));
  auto plan = decode_upload_plan(*value);
  if (!plan) co_return std::unexpected(CloudError::message(ErrorKind::Invalid, "bad init response: " + plan.error().text()));
  if (auto valid = validate_upload_plan(*plan, size); !valid) co_return std::unexpected(std::move(valid.error()));
  if (!source.local_path.empty()) {
    // Without a stored entry the upload still runs; a re-run merely starts over.
    const ResumeEntry entry{.upload_id = plan->upload_id, .size = size, .mtime = mtime.value_or(0),
                            .part_size = plan->part_size, .part_count = plan->part_count,
                            .local_path = source.local_path};
    if (auto kept = remember_upload(remote_path, entry); !kept) debug_line("resume: " + kept.error().message);
  }
  co_return std::optional<UploadPlan>(std::move(*plan));
}

}  // namespace

Result<UploadSource> file_upload_source(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return fail(ErrorKind::Io, std::strerror(errno));
  return fd_upload_source(std::move(fd), path);
}

UploadSource fd_upload_source(UniqueFd fd, const std::string& path) {
  auto shared = std::make_shared<UniqueFd>(std::move(fd));
  PositionalRead read = [shared](std::uint64_t offset, std::span<char> out) -> Result<std::size_t> {
    for (;;) {
      const ssize_t got = ::pread(shared->get(), out.data(), out.size(), static_cast<off_t>(offset));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return fail(ErrorKind::Io, std::strerror(errno));
    }
  };
  PositionalRead cached = [shared](std::uint64_t offset, std::span<char> out) -> Result<std::size_t> {
#ifdef RWF_NOWAIT
    iovec iov{out.data(), out.size()};
    for (;;) {
      const ssize_t got = ::preadv2(shared->get(), &iov, 1, static_cast<off_t>(offset), RWF_NOWAIT);
      if (got >= 0) return static_cast<std::size_t>(got);
      // EAGAIN: not all in memory; EOPNOTSUPP: a file system that cannot say. Either way the
      // caller reads it the waiting way.
      if (errno != EINTR) return 0;
    }
#else
    (void)offset;
    (void)out;
    return 0;
#endif
  };
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  return UploadSource{std::make_shared<const PositionalRead>(std::move(read)), std::make_shared<const std::string>(path),
                      ec ? path : canonical.string(), std::make_shared<const PositionalRead>(std::move(cached))};
}

namespace {

Result<std::string> read_range_now(const UploadSource& source, std::uint64_t offset, std::size_t length) {
  // Sized without zero-filling: every byte is written by the reader, or the read fails.
  std::string buf;
  resize_for_overwrite(buf, length);
  std::size_t filled = 0;
  while (filled < length) {
    auto got = (*source.reader)(offset + filled, std::span<char>(buf.data() + filled, length - filled));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return fail(ErrorKind::Io, "short read");
    filled += *got;
  }
  return buf;
}

}  // namespace

asio::awaitable<Result<std::string>> read_source_range(UploadSource source, std::uint64_t offset, std::size_t length) {
  auto reading = spawn_blocking([source = std::move(source), offset, length] { return read_range_now(source, offset, length); });
  co_return co_await std::move(reading);
}

SourcePieces read_cached_pieces(const UploadSource& source, std::uint64_t offset, std::uint64_t length,
                                std::size_t piece) {
  SourcePieces pieces;
  if (!source.cached || piece == 0) return pieces;
  for (std::uint64_t done = 0; done < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, piece));
    std::string buf;
    resize_for_overwrite(buf, n);
    auto got = (*source.cached)(offset + done, std::span<char>(buf.data(), n));
    // A piece only partly in memory is read again in full by the waiting read.
    if (!got || *got != n) break;
    pieces.push_back(std::move(buf));
    done += n;
  }
  return pieces;
}

BlockingTask<Result<SourcePieces>> start_source_read(UploadSource source, std::uint64_t offset, std::uint64_t length,
                                                     std::size_t piece) {
  return BlockingTask<Result<SourcePieces>>([source = std::move(source), offset, length, piece]() -> Result<SourcePieces> {
    SourcePieces pieces;
    for (std::uint64_t done = 0; done < length;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, piece));
      auto read = read_range_now(source, offset + done, n);
      if (!read) return std::unexpected(std::move(read.error()));
      pieces.push_back(std::move(*read));
      done += n;
    }
    return pieces;
  });
}

CloudResult<void> validate_upload_plan(const UploadPlan& plan, std::uint64_t size) {
  if (plan.part_size < MIN_PART_SIZE || plan.part_size > MAX_PART_SIZE)
    return std::unexpected(CloudError::message(
        ErrorKind::Invalid, fmt::format("bad upload plan: part size {} outside {}..={}", plan.part_size, MIN_PART_SIZE, MAX_PART_SIZE)));
  const std::uint64_t expected = size / plan.part_size + (size % plan.part_size != 0 ? 1 : 0);
  if (expected == 0 || expected != plan.part_count)
    return std::unexpected(CloudError::message(
        ErrorKind::Invalid, fmt::format("bad upload plan: {} parts of {} B do not tile {} B (expected {})", plan.part_count,
                                        plan.part_size, size, expected)));
  return {};
}

std::string upload_init_body(const CloudClient& client, std::string_view remote_path, std::uint64_t size) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("path").string(remote_path).key("size").integer(size);
  if (client.inflight_budget != 0) {
    const std::uint64_t q = client.inflight_budget / std::max<std::uint32_t>(client.parallel, 1);
    if (q < NO_CAP_PART_SIZE) w.key("maxPartSize").integer(std::max(q, MIN_PART_SIZE));
  }
  w.end_object();
  return out;
}

std::uint32_t upload_fan_out(const CloudClient& client, const std::optional<SpeedtestRecord>& record,
                             std::uint64_t part_size) {
  std::uint32_t n = client.parallel;
  if (!client.parallel_fixed && record) {
    const auto positive = [](double d) { return d > 0 ? d : 0.0; };  // NaN compares false
    const double single = positive(record->single_up_bps);
    const double parallel = positive(record->parallel_up_bps);
    const double best = std::max(single, parallel);
    if (best > 0) {
      if (single >= 0.9 * best) n = 1;
      else if (parallel >= 0.9 * best) n = std::min<std::uint32_t>(std::max<std::uint32_t>(record->parallel, 1), 16);
    }
  }
  n = std::max<std::uint32_t>(n, 1);
  if (client.inflight_budget != 0 && part_size != 0) {
    const std::uint64_t fit = std::max<std::uint64_t>(std::min<std::uint64_t>(client.inflight_budget / part_size, UINT32_MAX), 1);
    n = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, fit));
  }
  return n;
}

milliseconds busy_delay(std::uint32_t refusals, std::optional<milliseconds> retry_after, std::uint64_t random) {
  const milliseconds base(std::int64_t{refusals} * 250);
  const std::int64_t ms = std::min(std::max(retry_after.value_or(milliseconds(0)), base), milliseconds(5000)).count();
  return milliseconds(ms + ms * static_cast<std::int64_t>(random % 50) / 100);
}

asio::awaitable<CloudResult<MultipartOutcome>> upload_multipart(CloudClient client, UploadSource source,
                                                               std::string remote_path, std::uint64_t size,
                                                               std::optional<std::int64_t> mtime,
                                                               std::shared_ptr<const UploadProgress> progress,
                                                               RandomSource random) {
  if (!client.token) co_return std::unexpected(CloudError::not_signed_in("no sign-in"));
  if (auto token = co_await client.token(); !token) co_return std::unexpected(CloudError::token_failure(token.error()));

  std::optional<UploadPlan> plan;
  if (!source.local_path.empty() && mtime) {
    auto stored = load_cloud_client_store().uploads;
    auto it = stored.find(remote_path);
    if (it != stored.end() && it->second.size == size && it->second.mtime == *mtime &&
        it->second.local_path == source.local_path) {
      const ResumeEntry entry = it->second;
      auto probing = probe_stored(client, remote_path, entry, size);
      auto [outcome, probed] = co_await std::move(probing);
      if (outcome == StatusOutcome::Accepted) plan = std::move(probed);
      else if (outcome == StatusOutcome::Abort) co_await abort_stored(client, remote_path);
    }
  }
  if (!plan) {
    auto fresh = co_await init_upload(client, source, remote_path, size, mtime);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    if (!*fresh) co_return MultipartOutcome::NotOffered;
    plan = std::move(**fresh);
  }

  auto s = std::make_shared<Shared>();
  s->client = client;
  s->source = std::move(source);
  s->size = size;
  s->progress = progress;
  s->random = std::move(random);
  std::set<std::uint32_t> have;
  for (auto n : plan->have)
    if (n < plan->part_count) have.insert(n);
  std::uint64_t done = 0;
  for (auto n : have) done += part_length(*plan, size, n);
  for (std::uint32_t n = 0; n < plan->part_count; ++n)
    if (!have.contains(n)) s->pending.push_back(n);
  s->plan = std::move(*plan);
  s->confirmed = done;
  if (progress) (*progress)(done, size);

  const std::uint32_t n = upload_fan_out(client, client.parallel_fixed ? std::nullopt : stored_speed_tune(client.base_url),
                                         s->plan.part_size);
  debug_line(fmt::format("multipart: {} parts \u00d7 {} B, {}-way (budget {} B)", s->plan.part_count, s->plan.part_size, n,
                         client.inflight_budget));
  const auto workers = static_cast<std::uint32_t>(std::min<std::size_t>(n, s->pending.size()));
  if (workers > 0) {
    auto parts = on_strand(run_parts(s, workers));
    co_await std::move(parts);
  }
  if (!s->failures.empty()) co_return std::unexpected(std::move(s->failures.front()));

  auto request = json_post(client, "/upload/complete", upload_id_body(s->plan.upload_id));
  auto completed = co_await send_authorized(client, std::move(request), "upload complete");
  if (!completed) co_return std::unexpected(std::move(completed.error()));
  if (completed->status < 200 || completed->status > 299) co_return std::unexpected(co_await read_cloud_reply(*completed));
  if (auto forgot = forget_upload(remote_path); !forgot) debug_line("resume: " + forgot.error().message);
  if (progress) (*progress)(size, size);
  co_return MultipartOutcome::Done;
}

}  // namespace quarn::cloud
