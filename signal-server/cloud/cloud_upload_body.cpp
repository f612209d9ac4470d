// A file whose whole content is one request's body: booked first, held to its declared size, then
// one put or a multipart writer, and committed under the key's lock so that the size of the object
// it replaces is read and released exactly once.
#include <algorithm>

#include <fmt/core.h>

#include "core/digest.hpp"
#include "core/large_buffer.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_body_writer.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/cloud/detail/cloud_send_rules.hpp"
#include "signal-server/cloud/detail/cloud_upload_staging.hpp"
#include "signal-server/base/random_id.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/hub_log.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// Target name shared by both log events below, the warning about a kept record and the line for a
// finished upload.
constexpr std::string_view LOG_TARGET = "quarn_signal_server::cloud";

bool is_portal(const UploadCaller& caller) { return std::holds_alternative<UploadCaller::PortalPackage>(caller.who); }

using BodyResult = std::expected<void, BodyFailure>;

// Wraps a store error as a Store failure and names the step that hit it, which sets it apart from
// the failures that are the client's doing.
BodyFailure store_failure(std::string_view step, Error cause) {
  return BodyFailure{BodyFailure::Step::Store, std::move(cause).context(step)};
}

// How often a body's record is written again while its bytes arrive: well inside the idle limit
// after which a later run takes the booking for abandoned.
std::int64_t touch_interval(const CloudConfig& config, const BookingRecord& record) {
  // A quarter of the idle limit, held between 1 and 600 seconds: a limit of 400 gives 100, 3600
  // gives 900 and so 600, and 2 divides to 0 and becomes 1.
  const std::int64_t limit = record.package ? config.package_upload_ttl_secs : ACCOUNT_UPLOAD_IDLE_SECS;
  return std::clamp<std::int64_t>(limit / 4, 1, 600);
}

asio::awaitable<Result<void>> write_body_record(const CloudConfig& config, BodyBooking& booking) {
  // The key stays the same for the booking's whole life, so each write replaces the record before
  // it.
  auto put = co_await config.object_store->put(booking_record_key(booking.owner, booking.id),
                                               booking_record_text(booking.record));
  // The time moves only on a successful put. After a failed one the interval still counts as
  // passed, and the next chunk tries again.
  if (put) booking.written_at = registry_now(*config.uploads);
  co_return put;
}

// `body` as it is, with the booking's record written again whenever its interval has passed.
quarn::http::BodySource touching_record(const CloudConfig& config, BodyBooking& booking,
                                        quarn::http::BodySource& body) {
  // The closure holds references only, so config, booking and body must outlive the returned
  // source. write_upload_body keeps it as a local for as long as it awaits the writer.
  return [&config, &booking, &body]() -> asio::awaitable<Result<std::string>> {
    auto chunk = co_await body();
    // Checked after a chunk has been read, so a failed read writes nothing. The outcome of the
    // rewrite is dropped: a store that misses one refresh does not fail a body that is still
    // arriving.
    if (chunk && registry_now(*config.uploads) - booking.written_at >= touch_interval(config, booking.record))
      (void)co_await write_body_record(config, booking);
    co_return chunk;
  };
}

// Gathers the whole body (at most BUFFERED_UPLOAD_MAX_BYTES) and stores it in one put.
asio::awaitable<BodyResult> write_buffered(const CloudConfig& config, const std::string& sub, const std::string& key,
                                           std::uint64_t declared, quarn::http::BodySource& body,
                                           std::uint64_t& received) {
  std::string buffer;
  // The full declared size is reserved at once, so the appends below never have to grow the
  // buffer. The caller picks this path only for small bodies, which bounds the allocation.
  buffer.reserve(declared);
  prepare_pages(buffer.data(), buffer.capacity());
  for (;;) {
    auto chunk = co_await body();
    if (!chunk) co_return std::unexpected(BodyFailure{BodyFailure::Step::Read, std::move(chunk.error())});
    // An empty chunk is the end of the body, not a pause.
    if (chunk->empty()) break;
    // Counted before the check, so the chunk that goes over is included: with 10 declared and
    // chunks of 6 and 6, received is 12 when TooLong is returned. The caller hands this count to
    // the refund.
    received += chunk->size();
    if (received > declared) co_return std::unexpected(BodyFailure{BodyFailure::Step::TooLong, {}});
    buffer += *chunk;
  }
  // Checked before the commit is entered, so a body that ends early leaves the object at the key
  // as it was.
  if (received != declared) co_return std::unexpected(BodyFailure{BodyFailure::Step::TooShort, {}});
  // Only the put runs under the key's lock; the slow gathering of the body is over by then. The
  // buffer is moved out, so this callback is good for one call.
  auto committed = co_await commit_replacing(config, sub, key, [&config, &key, &buffer]() -> asio::awaitable<Result<void>> {
    auto put = co_await config.object_store->put(key, std::move(buffer));
    if (!put) co_return std::unexpected(std::move(put.error()).context("put"));
    co_return Result<void>{};
  });
  // Each failure of commit_replacing is an Internal error, which is why as<Internal>() can be read
  // without a check. A refusal added there would need its own branch here and in feed_multipart.
  if (!committed) co_return std::unexpected(BodyFailure{BodyFailure::Step::Store, committed.error().as<CloudError::Internal>()->error});
  co_return BodyResult{};
}

// Feeds the body to `writer` and commits it.
asio::awaitable<BodyResult> feed_multipart(const CloudConfig& config, const std::string& sub, const std::string& key,
                                           std::uint64_t declared, quarn::http::BodySource& body,
                                           std::uint64_t& received, s3::MultipartWriter& writer) {
  // The same counting as in write_buffered, but each chunk goes to the writer as it comes, so
  // memory is bound by the chunks in flight and not by the declared size.
  for (;;) {
    auto chunk = co_await body();
    if (!chunk) co_return std::unexpected(BodyFailure{BodyFailure::Step::Read, std::move(chunk.error())});
    if (chunk->empty()) break;
    received += chunk->size();
    // Refused before the write, so no byte past the declared size is handed to the writer.
    if (received > declared) co_return std::unexpected(BodyFailure{BodyFailure::Step::TooLong, {}});
    // Waits for one below the limit, which leaves room for the chunk about to be written. This
    // also slows the reading of the body down to the pace of the store.
    auto room = co_await writer.wait_in_flight(UPLOAD_CHUNKS_IN_FLIGHT - 1);
    if (!room) co_return std::unexpected(store_failure("part", std::move(room.error())));
    auto wrote = co_await writer.write(std::move(*chunk));
    if (!wrote) co_return std::unexpected(store_failure("part", std::move(wrote.error())));
  }
  // A short body must stop here: finish() would put the truncated object in place of the old one.
  if (received != declared) co_return std::unexpected(BodyFailure{BodyFailure::Step::TooShort, {}});
  // The parts went up without the lock; it is held only to finish, so a long upload does not block
  // other commits of the same key.
  auto committed = co_await commit_replacing(config, sub, key, [&writer]() -> asio::awaitable<Result<void>> {
    auto finished = co_await writer.finish();
    if (!finished) co_return std::unexpected(std::move(finished.error()).context("finish"));
    co_return Result<void>{};
  });
  if (!committed) co_return std::unexpected(BodyFailure{BodyFailure::Step::Store, committed.error().as<CloudError::Internal>()->error});
  co_return BodyResult{};
}

asio::awaitable<BodyResult> write_multipart(const CloudConfig& config, const std::string& sub, const std::string& key,
                                            std::uint64_t declared, quarn::http::BodySource& body,
                                            std::uint64_t& received, BodyBooking* booking) {
  // From a successful start on, each way out with a failure has to abort the writer, which is done
  // here and not in feed_multipart.
  auto writer = co_await config.object_store->start_multipart(key, UPLOAD_CHUNKS_IN_FLIGHT);
  if (!writer) co_return std::unexpected(store_failure("multipart", std::move(writer.error())));
  // A hub that dies from here on leaves the store's upload open: the record names it for the
  // run that reclaims the booking.
  if (const std::string id = (*writer)->upload_id(); booking && !id.empty()) {
    // Written to the store before the first byte is fed. If that write fails the upload is aborted
    // at once, since no stored record would name it.
    booking->record.multipart = StoreMultipart{key, id};
    if (auto noted = co_await write_body_record(config, *booking); !noted) {
      (void)co_await (*writer)->abort();
      co_return std::unexpected(store_failure("stage booking", std::move(noted.error())));
    }
  }
  // A failed finish also comes back through here, so one abort covers read, size, part and commit
  // failures alike.
  auto fed = co_await feed_multipart(config, sub, key, declared, body, received, **writer);
  if (!fed) (void)co_await (*writer)->abort();
  co_return fed;
}

// The refusal of the direct upload route for a body that could not be stored.
CloudError body_failure_error(BodyFailure failure) {
  // Size and read failures are answered with 400 as the request's fault. Store leaves the switch
  // and becomes an internal error that keeps its cause.
  switch (failure.step) {
    case BodyFailure::Step::TooLong: return CloudError::refused(ErrorKind::Invalid, 400, "body exceeds the declared size");
    case BodyFailure::Step::TooShort:
      return CloudError::refused(ErrorKind::Invalid, 400, "body shorter than the declared size");
    case BodyFailure::Step::Read: return CloudError::refused(ErrorKind::Invalid, 400, "body read: " + failure.error.message);
    case BodyFailure::Step::Store: break;
  }
  return CloudError{CloudError::Internal{std::move(failure.error)}};
}

}  // namespace

// Tells three cases apart: a size, an empty optional when nothing is stored at the key, and an
// error for any other failure. An existing object of 0 bytes gives 0, not the empty optional.
asio::awaitable<CloudResult<std::optional<std::uint64_t>>> stored_size(const CloudConfig& config, const std::string& key) {
  auto info = co_await config.object_store->head(key);
  if (info) co_return std::optional<std::uint64_t>(info->size);
  if (info.error().kind == ErrorKind::NotFound) co_return std::optional<std::uint64_t>();
  co_return std::unexpected(CloudError::internal("head", std::move(info.error())));
}

// Lock, read the old size, commit, release, in that order. Without the lock two uploads over a
// 100-byte object could both read 100 and release 200 in total. With it the second reads the size
// the first one stored. The lock is held until the function returns, so the release is covered
// too.
asio::awaitable<CloudResult<void>> commit_replacing(const CloudConfig& config, const std::string& sub,
                                                    const std::string& key,
                                                    std::function<asio::awaitable<Result<void>>()> commit) {
  auto held = co_await config.key_locks->lock(key);
  auto replaced = co_await stored_size(config, key);
  if (!replaced) co_return std::unexpected(std::move(replaced.error()));
  auto done = co_await commit();
  if (!done) co_return std::unexpected(CloudError{CloudError::Internal{std::move(done.error())}});
  // Reached only after a successful commit: a failed one leaves the old object in place, and its
  // usage must stay booked.
  if (*replaced) co_await release_object_usage(config, sub, **replaced, 1);
  co_return CloudResult<void>{};
}

// Expects the quota to be reserved already under the same id. It writes the record that lets a
// later run find and settle the booking if this one dies.
asio::awaitable<CloudResult<BodyBooking>> open_body_booking(const CloudConfig& config, std::string id,
                                                            std::string owner, std::string month, std::uint64_t size,
                                                            std::optional<std::string> package) {
  BodyBooking booking;
  booking.id = std::move(id);
  booking.record = BookingRecord{size, std::move(month), std::move(package), config.uploads->run_id};
  // Copied here because the parameter is moved into the booking two lines down.
  booking.record.owner = owner;
  booking.record.body = true;
  booking.owner = std::move(owner);
  // Marked while this run holds its mark, so a run after its death takes the body for abandoned
  // at once; without a database there is no mark.
  if (config.db) {
    auto marking = hold_run_mark(config);
    if (auto held = co_await std::move(marking); !held) {
      // No record exists yet at this point, so the reservation is given back by its id alone.
      co_await refund_pending_booking(config, booking.id);
      co_return std::unexpected(std::move(held.error()));
    }
    booking.record.marked = true;
  }
  auto writing = write_first_record(config, booking.owner, booking.id, booking.record);
  if (auto noted = co_await std::move(writing); !noted) co_return std::unexpected(std::move(noted.error()));
  // Starts the interval that touching_record measures, so the first rewrite comes one full
  // interval after this write.
  booking.written_at = registry_now(*config.uploads);
  co_return booking;
}

// An empty refund_kept means the file was stored and its booking stands; a value means the body
// failed and the booking is refunded. The record goes first in both cases.
asio::awaitable<void> close_body_booking(const CloudConfig& config, BodyBooking booking,
                                         std::optional<std::uint64_t> refund_kept) {
  const std::string key = booking_record_key(booking.owner, booking.id);
  // A record already gone was taken for abandoned and refunded by a later look: never twice.
  if (refund_kept) {
    // Only a definite NotFound ends it here. Another error says nothing about the record, so the
    // removal is still tried.
    auto held = co_await config.object_store->head(key);
    if (!held && held.error().kind == ErrorKind::NotFound) co_return;
  }
  auto removed = co_await config.object_store->remove(key);
  // Once more: a record that outlives a stored file would have its booking refunded by a later run.
  if (!removed && !refund_kept) removed = co_await config.object_store->remove(key);
  // If the record stays, nothing is refunded here. It can still be settled by a later run, and
  // doing both would give the same bytes back twice.
  if (!removed) {
    const std::string user = short_hash_hex(booking.owner);
    log_event(LogLevel::Warn, "cloud_upload_record_kept",
              {{"event", std::string_view("cloud_upload_record_kept")},
               {"user", std::string_view(user)},
               {"error", std::string_view(removed.error().message)}},
              LOG_TARGET);
    co_return;
  }
  // Uses the month kept in the record, so an upload that runs over the end of a month is refunded
  // in the month it was booked in.
  if (refund_kept)
    co_await refund_upload_usage(config, booking.owner, booking.record.month, booking.record.size, *refund_kept);
}

// The booking may be null; the body is then read directly, with no record to refresh. On return
// received holds what arrived, also after a failure.
asio::awaitable<std::expected<void, BodyFailure>> write_upload_body(const CloudConfig& config, const std::string& sub,
                                                                    const std::string& key, std::uint64_t declared,
                                                                    quarn::http::BodySource& body,
                                                                    std::uint64_t& received, BodyBooking* booking) {
  quarn::http::BodySource touched;
  if (booking) touched = touching_record(config, *booking, body);
  quarn::http::BodySource& source = booking ? touched : body;
  // The limit itself still takes the single put. A declared size of 0 does too: the first chunk
  // must be the empty one, and an empty object is stored.
  if (declared <= BUFFERED_UPLOAD_MAX_BYTES) {
    auto buffered = co_await write_buffered(config, sub, key, declared, source, received);
    co_return buffered;
  }
  auto multipart = co_await write_multipart(config, sub, key, declared, source, received, booking);
  co_return multipart;
}

// Refuses what it can before booking, then reserves, records, writes and closes. Config, caller
// and body are held by value, since the references taken from them below must last through each
// suspension.
asio::awaitable<CloudResult<json::Value>> stream_upload_body(std::shared_ptr<const CloudConfig> config,
                                                             UploadCaller caller, Plan plan, std::string path,
                                                             std::uint64_t declared, quarn::http::BodySource body) {
  if (auto entitled = check_upload_entitlement(plan, caller, path); !entitled)
    co_return std::unexpected(CloudError::refused(std::move(entitled.error())));
  const std::string& sub = caller.owner_sub();
  const std::string key = cloud_object_key(sub, path);
  // The early probe refuses a broken store before anything is booked; the size released on
  // success is read again at the commit.
  if (auto probe = co_await stored_size(*config, key); !probe) co_return std::unexpected(std::move(probe.error()));
  // Taken once and used for both the reservation and the record, so the two cannot name different
  // months.
  const std::string month = traffic_month();
  const CloudLimits limits = path_limits(*config, plan, path);
  co_await reclaim_interrupted_uploads(*config, sub);
  // The mark first: the booking's row is taken for abandoned only once this run is gone.
  if (auto marked = co_await hold_run_mark(*config); !marked) co_return std::unexpected(std::move(marked.error()));
  // The same id names the quota reservation and the record. It is copied into the first and moved
  // into the second.
  std::string id = random_hex_id();
  // Named, not temporaries: g++ 12 destroys temporaries inside a co_await expression twice.
  auto reserving = reserve_upload_quota(*config, sub, plan, limits, month, declared,
                                        PendingBooking{id, config->uploads->run_id});
  auto booked = co_await std::move(reserving);
  if (!booked) co_return std::unexpected(recipient_error(is_portal(caller), std::move(booked.error())));
  std::optional<std::string> package;
  if (const auto* portal = std::get_if<UploadCaller::PortalPackage>(&caller.who)) package = portal->package_id;
  auto opened = open_body_booking(*config, std::move(id), sub, month, declared, std::move(package));
  auto booking = co_await std::move(opened);
  if (!booking) co_return std::unexpected(std::move(booking.error()));
  std::uint64_t received = 0;
  auto stored = co_await write_upload_body(*config, sub, key, declared, body, received, &*booking);
  // A stored file gives no refund value. A body of 10 declared bytes that broke off after 3 passes
  // 3.
  const std::optional<std::uint64_t> refund_kept = stored ? std::nullopt : std::optional(received);
  auto closed = close_body_booking(*config, std::move(*booking), refund_kept);
  // The booking is settled before the result is looked at, so a failed upload does not return with
  // its booking still open.
  co_await std::move(closed);
  if (!stored) co_return std::unexpected(body_failure_error(std::move(stored.error())));
  const std::string user = short_hash_hex(sub);
  const auto* portal = std::get_if<UploadCaller::PortalPackage>(&caller.who);
  log_event(LogLevel::Info, "cloud_upload",
            {{"event", std::string_view("cloud_upload")},
             {"user", std::string_view(user)},
             {"bytes", declared},
             {"plan", quarn::auth::plan_name(plan)},
             {"package", portal ? std::string_view(portal->package_id) : std::string_view("-")}},
            LOG_TARGET);
  json::Object ok;
  ok.set("ok", true);
  ok.set("size", declared);
  co_return json::Value(std::move(ok));
}

asio::awaitable<CloudResult<json::Value>> store_declared_body(std::shared_ptr<const CloudConfig> config,
                                                              UploadCaller caller, Plan plan, std::string path,
                                                              std::uint64_t declared, quarn::http::BodySource body) {
  co_return co_await stream_upload_body(std::move(config), std::move(caller), plan, std::move(path), declared,
                                        std::move(body));
}

}  // namespace quarn::hub
