#include "signal-server/cloud/cloud_upload.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "core/digest.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/cloud/detail/cloud_send_rules.hpp"
#include "signal-server/cloud/detail/cloud_upload_staging.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/base/random_id.hpp"
#include "signal-server/base/unix_time.hpp"
#include "signal/records/upload_plan.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "quarn_signal_server::cloud";
constexpr std::string_view NO_SUCH_UPLOAD = "no such upload";

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::int64_t idle_limit(const CloudConfig& config, const PendingUpload& upload) {
  return upload.package ? config.package_upload_ttl_secs : ACCOUNT_UPLOAD_IDLE_SECS;
}

bool is_portal(const UploadCaller& caller) { return std::holds_alternative<UploadCaller::PortalPackage>(caller.who); }

// A begin's key as the client made it: 1 to 128 visible ASCII characters.
bool valid_begin_key(std::string_view key) {
  if (key.empty() || key.size() > BEGIN_KEY_MAX_CHARS) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c > 32 && c < 127; });
}

// The upload id a keyed begin gets: the same for every begin of one owner under one key, so that
// a run after a restart finds the upload by its record as this one finds it in the registry.
std::string keyed_upload_id(const UploadCaller& caller, std::string_view key) {
  return sha256_hex(fmt::format("upload-begin\n{}\n{}", owner_key(caller), key)).substr(0, 32);
}

// The plan of an upload an earlier begin under the same key made, if there is one: the same
// file is given that upload again, another file under the key is refused.
asio::awaitable<CloudResult<std::optional<json::Value>>> repeated_begin(const CloudConfig& config,
                                                                        const UploadCaller& caller,
                                                                        const std::string& id, const std::string& path,
                                                                        std::uint64_t size) {
  auto finding = find_or_adopt_upload(config, caller, id);
  if (auto found = co_await std::move(finding); !found) co_return std::unexpected(std::move(found.error()));
  std::lock_guard lock(config.uploads->mutex);
  auto it = config.uploads->uploads.find(id);
  if (it == config.uploads->uploads.end()) co_return std::optional<json::Value>();
  if (auto owned = check_upload_owner(it->second, caller, NO_SUCH_UPLOAD); !owned)
    co_return std::unexpected(CloudError::refused(std::move(owned.error())));
  const PendingUpload& upload = it->second;
  if (upload.path != path || upload.size != size)
    co_return std::unexpected(
        CloudError::refused(ErrorKind::Conflict, 409, "this Idempotency-Key began another upload"));
  const records::UploadPlan plan{id, upload.part_size, upload.part_count, {}};
  co_return std::optional<json::Value>(json::Value(records::upload_plan_json(plan)));
}

}  // namespace

PartGeometry plan_part_geometry(std::uint64_t size, std::optional<std::uint64_t> wished_max, bool fixed) {
  std::uint64_t part = 0;
  if (fixed) {
    part = LARGEST_PART_BYTES;
  } else {
    std::uint64_t cap = LARGEST_PART_BYTES;
    if (wished_max) {
      const std::uint64_t goal = size / PART_COUNT_GOAL + (size % PART_COUNT_GOAL != 0);
      cap = std::clamp(std::max(*wished_max, goal), SMALLEST_PART_BYTES, LARGEST_PART_BYTES);
    }
    if (size < 16) {
      part = SMALLEST_PART_BYTES;
    } else {
      // An eighth of the file, rounded up to a power of two (at most 2^61 here, so bit_ceil holds).
      const std::uint64_t eighth = std::bit_ceil(size / 8);
      part = eighth < SMALLEST_PART_BYTES ? SMALLEST_PART_BYTES : std::min(eighth, cap);
    }
  }
  return PartGeometry{part, size / part + (size % part != 0)};
}

std::string owner_key(const UploadCaller& caller) {
  if (const auto* portal = std::get_if<UploadCaller::PortalPackage>(&caller.who)) return "pkg:" + portal->package_id;
  return std::get<UploadCaller::Account>(caller.who).sub;
}

std::string owner_key(const PendingUpload& upload) { return upload.package ? "pkg:" + *upload.package : upload.owner; }

Result<void> check_upload_owner(const PendingUpload& upload, const UploadCaller& caller, std::string_view not_found) {
  const bool same_owner = upload.owner == caller.owner_sub();
  if (const auto* portal = std::get_if<UploadCaller::PortalPackage>(&caller.who)) {
    if (!same_owner || !upload.package || *upload.package != portal->package_id)
      return fail(ErrorKind::NotFound, std::string(not_found));
    return {};
  }
  if (!same_owner) return fail_with_status(ErrorKind::Auth, 403, "not your upload");
  if (upload.package) return fail(ErrorKind::NotFound, std::string(not_found));
  return {};
}

void unstage_part(const CloudConfig& config, std::string_view upload_id, std::uint32_t index) {
  std::lock_guard lock(config.uploads->mutex);
  auto it = config.uploads->uploads.find(upload_id);
  if (it != config.uploads->uploads.end()) it->second.staged.erase(index);
}

std::optional<ActiveUploadTotals> path_in_active_upload(const CloudConfig& config, std::string_view sub,
                                                        std::string_view path, bool is_folder) {
  const std::string prefix = is_folder ? std::string(path) + "/" : std::string();
  ActiveUploadTotals totals;
  {
    std::lock_guard lock(config.uploads->mutex);
    for (const auto& [id, upload] : config.uploads->uploads) {
      if (upload.owner != sub) continue;
      const bool match = is_folder ? upload.path.starts_with(prefix) : upload.path == path;
      if (!match) continue;
      if (totals.count != std::numeric_limits<std::size_t>::max()) ++totals.count;
      totals.declared_bytes = add_sat(totals.declared_bytes, upload.size);
      totals.received_bytes = add_sat(totals.received_bytes, upload.received);
    }
  }
  if (totals.count == 0) return std::nullopt;
  return totals;
}

void sweep_stale_uploads(const std::shared_ptr<const CloudConfig>& config, asio::any_io_executor executor) {
  const std::int64_t now = registry_now(*config->uploads);
  std::vector<std::pair<std::string, PendingUpload>> swept;
  {
    std::lock_guard lock(config->uploads->mutex);
    auto& table = config->uploads->uploads;
    for (auto it = table.begin(); it != table.end();) {
      if (now - it->second.last_activity > idle_limit(*config, it->second)) {
        swept.emplace_back(it->first, std::move(it->second));
        it = table.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (swept.empty()) return;
  asio::co_spawn(executor, finish_swept_uploads(now, config, std::move(swept)), asio::detached);
}

asio::awaitable<void> finish_swept_uploads(std::int64_t now, std::shared_ptr<const CloudConfig> config,
                                           std::vector<std::pair<std::string, PendingUpload>> swept) {
  for (auto& [id, upload] : swept) {
    const std::string user = short_hash_hex(upload.owner);
    const std::string package = upload.package.value_or("-");
    const std::int64_t age = now - upload.started_at;
    const std::int64_t idle = now - upload.last_activity;
    co_await discard_upload_staging(*config, id, std::move(upload));
    log_event(LogLevel::Info, "cloud_upload_swept",
              {{"event", std::string_view("cloud_upload_swept")},
               {"user", std::string_view(user)},
               {"package", std::string_view(package)},
               {"age_secs", age},
               {"idle_secs", idle}},
              LOG_TARGET);
  }
}

asio::awaitable<void> discard_upload_staging(const CloudConfig& config, std::string upload_id, PendingUpload upload) {
  const std::string owner = upload.owner;
  const std::string month = upload.month;
  const std::uint64_t size = upload.size;
  const std::uint64_t kept = add_sat(upload.received, upload.wasted);
  // A booking record left behind would be refunded once more by the hub's next run.
  if (!co_await delete_upload_staging(owner, std::move(upload_id), config, std::move(upload))) co_return;
  co_await refund_upload_usage(config, owner, month, size, kept);
}

asio::awaitable<bool> delete_upload_staging(std::string owner, std::string upload_id, const CloudConfig& config,
                                            PendingUpload upload) {
  auto& store = *config.object_store;
  for (const std::uint32_t index : upload.staged) (void)co_await store.remove(staged_part_key(owner, upload_id, index));
  // Parts written by requests whose index was already given back are found only by listing.
  const std::string record = booking_record_key(owner, upload_id);
  auto pages = store.list_all(staging_folder(owner, upload_id) + "/");
  for (;;) {
    auto page = co_await pages->next();
    if (!page || !*page) break;
    for (const auto& object : **page)
      if (object.key != record) (void)co_await store.remove(object.key);
  }
  // The record goes last: a hub stopped before this point still finds it and refunds the booking.
  co_return bool(co_await store.remove(record));
}

asio::awaitable<CloudResult<std::pair<json::Value, std::optional<AbortedUpload>>>> abort_upload(
    const CloudConfig& config, std::string upload_id, UploadCaller caller) {
  json::Object ok;
  ok.set("ok", true);
  auto finding = find_or_adopt_upload(config, caller, upload_id);
  if (auto found = co_await std::move(finding); !found) co_return std::unexpected(std::move(found.error()));
  std::optional<PendingUpload> removed;
  {
    std::lock_guard lock(config.uploads->mutex);
    auto it = config.uploads->uploads.find(upload_id);
    if (it != config.uploads->uploads.end()) {
      if (auto owned = check_upload_owner(it->second, caller, NO_SUCH_UPLOAD); !owned)
        co_return std::unexpected(CloudError::refused(std::move(owned.error())));
      removed = std::move(it->second);
      config.uploads->uploads.erase(it);
    }
  }
  if (!removed) co_return std::pair{json::Value(std::move(ok)), std::optional<AbortedUpload>()};
  const AbortedUpload counters{removed->size, removed->received, removed->wasted};
  co_await discard_upload_staging(config, std::move(upload_id), std::move(*removed));
  co_return std::pair{json::Value(std::move(ok)), std::optional<AbortedUpload>(counters)};
}

asio::awaitable<CloudResult<json::Value>> begin_cloud_upload(std::shared_ptr<const CloudConfig> config,
                                                             UploadCaller caller, Plan plan, std::string path,
                                                             std::uint64_t size,
                                                             std::optional<std::uint64_t> wished_part_size,
                                                             std::optional<std::string> begin_key) {
  if (auto entitled = check_upload_entitlement(plan, caller, path); !entitled)
    co_return std::unexpected(CloudError::refused(std::move(entitled.error())));
  if (size == 0) co_return std::unexpected(CloudError::refused(ErrorKind::Invalid, 400, "size must be > 0"));
  // A begin under a key is sent again when its answer was lost: the key's upload, if an earlier
  // begin made it, is answered again instead of booked twice. One begin of a key at a time.
  std::optional<KeyLock> begin_lock;
  std::string id;
  if (begin_key) {
    if (!valid_begin_key(*begin_key))
      co_return std::unexpected(CloudError::refused(ErrorKind::Invalid, 400, "invalid Idempotency-Key"));
    id = keyed_upload_id(caller, *begin_key);
    begin_lock.emplace(co_await config->key_locks->lock("upload-begin/" + id));
    auto repeating = repeated_begin(*config, caller, id, path, size);
    auto repeated = co_await std::move(repeating);
    if (!repeated) co_return std::unexpected(std::move(repeated.error()));
    if (*repeated) co_return std::move(**repeated);
  } else {
    id = random_hex_id();
  }
  sweep_stale_uploads(config, co_await asio::this_coro::executor);
  {
    const std::string key = owner_key(caller);
    const std::size_t limit = is_portal(caller) ? OPEN_UPLOADS_PER_PACKAGE : OPEN_UPLOADS_PER_ACCOUNT;
    std::lock_guard lock(config->uploads->mutex);
    const auto open = std::count_if(config->uploads->uploads.begin(), config->uploads->uploads.end(),
                                    [&](const auto& entry) { return owner_key(entry.second) == key; });
    if (static_cast<std::size_t>(open) >= limit)
      co_return std::unexpected(
          CloudError::refused(ErrorKind::Other, 429, "too many uploads in progress; finish or abort some first"));
  }
  const PartGeometry geometry = plan_part_geometry(size, wished_part_size, config->fixed_part_geometry);
  if (geometry.part_count > LARGEST_PART_COUNT)
    co_return std::unexpected(CloudError::refused(ErrorKind::Invalid, 400, "size is too large to upload"));
  const std::string month = traffic_month();
  const CloudLimits limits = path_limits(*config, plan, path);
  co_await reclaim_interrupted_uploads(*config, caller.owner_sub());
  // The mark first: the booking's row is taken for abandoned only once this run is gone.
  if (auto marked = co_await hold_run_mark(*config); !marked) co_return std::unexpected(std::move(marked.error()));
  // Named, not temporaries: g++ 12 destroys temporaries inside a co_await expression twice.
  auto reserving = reserve_upload_quota(*config, caller.owner_sub(), plan, limits, month, size,
                                        PendingBooking{id, config->uploads->run_id});
  auto booked = co_await std::move(reserving);
  if (!booked) co_return std::unexpected(recipient_error(is_portal(caller), std::move(booked.error())));
  const auto* portal = std::get_if<UploadCaller::PortalPackage>(&caller.who);
  BookingRecord record{size, month, portal ? std::optional(portal->package_id) : std::nullopt,
                       config->uploads->run_id};
  record.owner = caller.owner_sub();
  record.path = path;
  record.part_size = geometry.part_size;
  record.part_count = static_cast<std::uint32_t>(geometry.part_count);
  auto writing = write_first_record(*config, caller.owner_sub(), id, record);
  if (auto noted = co_await std::move(writing); !noted) co_return std::unexpected(std::move(noted.error()));
  const std::int64_t now = registry_now(*config->uploads);
  PendingUpload upload;
  upload.size = size;
  upload.part_size = geometry.part_size;
  upload.part_count = static_cast<std::uint32_t>(geometry.part_count);
  upload.started_at = upload.last_activity = now;
  upload.package = record.package;
  upload.owner = caller.owner_sub();
  upload.path = std::move(path);
  upload.month = month;
  {
    std::lock_guard lock(config->uploads->mutex);
    config->uploads->uploads.emplace(id, std::move(upload));
  }
  const records::UploadPlan started{id, geometry.part_size, static_cast<std::uint32_t>(geometry.part_count), {}};
  co_return json::Value(records::upload_plan_json(started));
}

asio::awaitable<CloudResult<json::Value>> upload_status(const CloudConfig& config, std::string upload_id,
                                                        UploadCaller caller) {
  auto finding = find_or_adopt_upload(config, caller, upload_id);
  if (auto found = co_await std::move(finding); !found) co_return std::unexpected(std::move(found.error()));
  std::uint64_t size = 0, part_size = 0;
  std::uint32_t part_count = 0;
  {
    std::lock_guard lock(config.uploads->mutex);
    auto it = config.uploads->uploads.find(upload_id);
    if (it == config.uploads->uploads.end())
      co_return std::unexpected(CloudError::refused(ErrorKind::NotFound, 404, std::string(NO_SUCH_UPLOAD)));
    if (auto owned = check_upload_owner(it->second, caller, NO_SUCH_UPLOAD); !owned)
      co_return std::unexpected(CloudError::refused(std::move(owned.error())));
    size = it->second.size;
    part_size = it->second.part_size;
    part_count = it->second.part_count;
  }
  std::vector<std::uint32_t> have;
  auto pages = config.object_store->list_all(staging_folder(caller.owner_sub(), upload_id) + "/");
  for (;;) {
    auto page = co_await pages->next();
    if (!page)
      co_return std::unexpected(CloudError::internal("list parts", std::move(page.error())));
    if (!*page) break;
    for (const auto& object : **page) {
      const std::string_view key = object.key;
      const auto index = parse_part_index(key.substr(key.rfind('/') + 1));
      if (index && *index < part_count && object.size == staged_part_length(size, part_size, *index))
        have.push_back(*index);
    }
  }
  std::sort(have.begin(), have.end());
  const records::UploadPlan plan{upload_id, part_size, part_count, std::move(have)};
  co_return json::Value(records::upload_status_json(plan, size));
}

}  // namespace quarn::hub
