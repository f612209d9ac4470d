// One part of a multipart upload: admitted by the limiter of parts in flight, read whole into
// memory with an exact bound, stored as its own object under the upload's staging folder.
#include <limits>

#include <fmt/core.h>

#include "core/digest.hpp"
#include "core/large_buffer.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/cloud/detail/cloud_upload_staging.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "quarn_signal_server::cloud";

// Adds without wrapping: the test asks whether b fits into what is left above a, so it cannot
// overflow itself. One below the maximum plus 3 gives the maximum.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Gives back what acquire_part_slot counted. A key's entry is erased with its last part, so the
// map holds only keys with parts in flight.
PartSlot::~PartSlot() {
  if (!parts_) return;
  std::lock_guard lock(parts_->mutex);
  if (parts_->total > 0) --parts_->total;
  auto it = parts_->counts.find(key_);
  if (it == parts_->counts.end()) return;
  if (it->second <= 1)
    parts_->counts.erase(it);
  else
    --it->second;
}

// Checks and counts under one lock, so two requests cannot both take the last place. A refusal
// leaves the counters untouched, and a limit of 0 means no limit.
std::expected<PartSlot, BusyReason> acquire_part_slot(const std::shared_ptr<InflightParts>& parts, std::string key) {
  {
    std::lock_guard lock(parts->mutex);
    if (parts->global != 0 && parts->total >= parts->global) return std::unexpected(BusyReason::Global);
    // The key's prefix alone picks the cap and the reason. With a cap of 4, the fourth part is
    // admitted at count 3 and the fifth is refused at count 4.
    const bool portal = key.starts_with("portal:");
    const std::uint32_t cap = portal ? parts->per_portal : parts->per_user;
    auto it = parts->counts.find(key);
    const std::uint32_t count = it == parts->counts.end() ? 0 : it->second;
    if (cap != 0 && count >= cap) return std::unexpected(portal ? BusyReason::Portal : BusyReason::User);
    ++parts->total;
    if (it == parts->counts.end())
      parts->counts.emplace(key, 1);
    else
      ++it->second;
  }
  return PartSlot(parts, std::move(key));
}

CloudError busy_error(BusyReason reason) {
  unsigned status = 429;
  std::string_view text = "too many parts in flight for this account; retry shortly";
  if (reason == BusyReason::Portal) text = "too many parts in flight for this portal; retry shortly";
  // The shared limit answers 503 because the server as a whole is full; the per-key limits keep
  // 429.
  if (reason == BusyReason::Global) status = 503, text = "server is busy staging parts; retry shortly";
  return CloudError::busy(status, std::string(text), 500);
}

// Frees the index so that the part can be sent again, and adds the bytes that arrived to the
// upload's waste. Returns the given refusal unless this failure drops the whole upload.
asio::awaitable<CloudError> fail_staged_part(const CloudConfig& config, std::string upload_id, std::uint32_t index,
                                             std::uint64_t arrived, bool malformed, CloudError refusal) {
  std::optional<PendingUpload> dropped;
  {
    std::lock_guard lock(config.uploads->mutex);
    auto it = config.uploads->uploads.find(upload_id);
    if (it != config.uploads->uploads.end()) {
      auto& upload = it->second;
      upload.staged.erase(index);
      upload.wasted = add_sat(upload.wasted, arrived);
      if (malformed && upload.rejected != std::numeric_limits<std::uint32_t>::max()) ++upload.rejected;
      if (upload.rejected >= MALFORMED_PART_LIMIT) {
        // Moved out and erased under the mutex, so no other request can find the upload any more.
        // The cleanup awaits the store and therefore runs after the lock is released.
        dropped = std::move(upload);
        config.uploads->uploads.erase(it);
      }
    }
  }
  if (!dropped) co_return refusal;
  const std::string user = short_hash_hex(dropped->owner);
  // Both counts are copied for the log, because the upload is moved away by the discard.
  const std::uint64_t rejected = dropped->rejected;
  const std::uint64_t wasted = dropped->wasted;
  co_await discard_upload_staging(config, std::move(upload_id), std::move(*dropped));
  log_event(LogLevel::Warn, "cloud_upload_dropped",
            {{"event", std::string_view("cloud_upload_dropped")},
             {"user", std::string_view(user)},
             {"rejected", rejected},
             {"wasted", wasted}},
            LOG_TARGET);
  co_return CloudError::refused(ErrorKind::Invalid, 400,
                                fmt::format("upload dropped after {} malformed parts; init again", MALFORMED_PART_LIMIT));
}

// Claims the index, takes a slot, reads the part and stores it. The registry mutex is never held
// over an await, so the upload is looked up anew each time.
asio::awaitable<CloudResult<json::Value>> stage_upload_part(const CloudConfig& config, UploadCaller caller,
                                                            std::string upload_id, std::uint32_t index,
                                                            std::optional<std::uint64_t> declared,
                                                            quarn::http::BodySource body) {
  auto finding = find_or_adopt_upload(config, caller, upload_id);
  if (auto found = co_await std::move(finding); !found) co_return std::unexpected(std::move(found.error()));
  std::uint64_t expected = 0;
  {
    std::lock_guard lock(config.uploads->mutex);
    auto it = config.uploads->uploads.find(upload_id);
    if (it == config.uploads->uploads.end())
      co_return std::unexpected(CloudError::refused(ErrorKind::NotFound, 404, "no such upload (init first)"));
    if (auto owned = check_upload_owner(it->second, caller, "no such upload (init first)"); !owned)
      co_return std::unexpected(CloudError::refused(std::move(owned.error())));
    auto& upload = it->second;
    if (index >= upload.part_count)
      co_return std::unexpected(CloudError::refused(ErrorKind::Invalid, 400, "part index out of range"));
    // Claims the index before any byte is read, so a second request for the same part gets 409.
    // Each failure after this must free it again, through unstage_part or fail_staged_part, or the
    // part could not be resent.
    if (!upload.staged.insert(index).second)
      co_return std::unexpected(CloudError::refused(ErrorKind::Conflict, 409, "that part is already staged"));
    const std::uint64_t offset = upload.part_size * index;
    // A size of 12 in parts of 5 expects 5, 5 and 2 bytes: index 2 starts at 10, which leaves 2.
    // The comparison keeps the unsigned subtraction from wrapping when the offset lies past the
    // end.
    expected = std::min(upload.part_size, upload.size > offset ? upload.size - offset : 0);
  }
  // A wrong declared length is refused before the body is read, so it counts neither as waste nor
  // as a malformed part.
  if (declared && *declared != expected) {
    unstage_part(config, upload_id, index);
    co_return std::unexpected(CloudError::refused(
        ErrorKind::Invalid, 400, fmt::format("part {} declares {} bytes, expected {}", index, *declared, expected)));
  }
  // The slot lives until the function returns, so it covers both the reading and the put.
  auto slot = acquire_part_slot(config.inflight, inflight_key(caller));
  if (!slot) {
    unstage_part(config, upload_id, index);
    co_return std::unexpected(busy_error(slot.error()));
  }
  // The part is held whole: at most its expected length, never more than the largest part.
  std::string buffer;
  buffer.reserve(expected);
  prepare_pages(buffer.data(), buffer.capacity());
  std::uint64_t arrived = 0;
  for (;;) {
    auto chunk = co_await body();
    if (!chunk) {
      // A read that breaks off is not held against the client as malformed; only the bytes that
      // arrived are counted.
      co_return std::unexpected(co_await fail_staged_part(config, upload_id, index, arrived, false,
                                                          CloudError::refused(ErrorKind::Invalid, 400,
                                                                              "body read: " + chunk.error().message)));
    }
    if (chunk->empty()) break;
    arrived = add_sat(arrived, chunk->size());
    // Tested before the append, so the buffer never grows past the expected length. The chunk that
    // goes over is already in arrived.
    if (buffer.size() + chunk->size() > expected)
      co_return std::unexpected(co_await fail_staged_part(config, upload_id, index, arrived, true,
                                                          CloudError::refused(ErrorKind::Invalid, 413,
                                                                              "part exceeds the part size")));
    buffer += *chunk;
  }
  if (buffer.size() < expected) {
    auto refusal = CloudError::refused(ErrorKind::Invalid, 400,
                                       fmt::format("part {} is {} bytes, expected {}", index, buffer.size(), expected));
    co_return std::unexpected(co_await fail_staged_part(config, upload_id, index, arrived, true, std::move(refusal)));
  }
  // Read before the buffer is moved into the put.
  const std::uint64_t length = buffer.size();
  auto put = co_await config.object_store->put(staged_part_key(caller.owner_sub(), upload_id, index), std::move(buffer));
  if (!put) {
    unstage_part(config, upload_id, index);
    co_return std::unexpected(CloudError::internal("stage part", std::move(put.error())));
  }
  {
    std::lock_guard lock(config.uploads->mutex);
    auto it = config.uploads->uploads.find(upload_id);
    // The upload may have been completed or dropped during the awaits; its counters are then left
    // alone.
    if (it != config.uploads->uploads.end()) {
      it->second.received = add_sat(it->second.received, length);
      it->second.last_activity = registry_now(*config.uploads);
    }
  }
  json::Object ok;
  ok.set("ok", true);
  co_return json::Value(std::move(ok));
}

}  // namespace quarn::hub
