// Uploads that a restart cut off: the registry that knew them is gone, but their staging folders
// and bookings are not. Each begin leaves a booking record; a later run finds the folders nobody
// owns any more and gives their storage back.
#include <algorithm>
#include <chrono>
#include <limits>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_upload_staging.hpp"
#include "signal-server/base/hub_log.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "quarn_signal_server::cloud";
// A record is a few dozen bytes; anything much longer is no record of ours.
constexpr std::size_t BOOKING_RECORD_MAX_BYTES = 4096;

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The record's text, none when it cannot be read now (the folder then waits) and an empty text
// when it is too long to be one.
asio::awaitable<std::optional<std::string>> read_record(s3::ObjectStore& store, const std::string& key) {
  auto stream = co_await store.get(key, std::nullopt);
  if (!stream) co_return std::nullopt;
  std::string text;
  for (;;) {
    auto chunk = co_await (*stream)->next();
    if (!chunk) co_return std::nullopt;
    if (chunk->empty()) break;
    text += *chunk;
    if (text.size() > BOOKING_RECORD_MAX_BYTES) co_return std::string();
  }
  co_return text;
}

// One staging folder outside the registry: deleted once idle past its limit, its booking refunded
// when it has a record of another run.
asio::awaitable<void> reclaim_staging(const CloudConfig& config, const std::string& owner, const std::string& id,
                                      std::int64_t now) {
  auto& store = *config.object_store;
  const std::string record_key = booking_record_key(owner, id);
  std::vector<std::string> keys;
  std::uint64_t part_bytes = 0;
  std::int64_t newest = std::numeric_limits<std::int64_t>::min();
  bool has_record = false;
  auto pages = store.list_all(staging_folder(owner, id) + "/");
  for (;;) {
    auto page = co_await pages->next();
    if (!page) co_return;
    if (!*page) break;
    for (const auto& object : **page) {
      newest = std::max(newest, unix_seconds(object.modified));
      if (object.key == record_key) {
        has_record = true;
        continue;
      }
      const std::string_view name = std::string_view(object.key).substr(object.key.rfind('/') + 1);
      if (parse_part_index(name)) part_bytes = add_sat(part_bytes, object.size);
      keys.push_back(object.key);
    }
  }
  if (!has_record && keys.empty()) co_return;
  std::optional<BookingRecord> record;
  if (has_record) {
    auto text = co_await read_record(store, record_key);
    if (!text) co_return;
    record = parse_booking_record(*text);
  }
  // This run's own records belong to uploads its sweep, aborts and completions still finish.
  if (record && record->run == config.uploads->run_id) co_return;
  const std::int64_t limit =
      record && record->package ? config.package_upload_ttl_secs : ACCOUNT_UPLOAD_IDLE_SECS;
  if (now - newest <= limit) co_return;
  for (const auto& key : keys) (void)co_await store.remove(key);
  // The record goes last and the refund only once it is gone, so no later look refunds again.
  if (has_record && !co_await store.remove(record_key)) co_return;
  if (record) co_await refund_upload_usage(config, owner, record->month, record->size, part_bytes);
  const std::string user = short_hash_hex(owner);
  log_event(LogLevel::Info, "cloud_upload_reclaimed",
            {{"event", std::string_view("cloud_upload_reclaimed")},
             {"user", std::string_view(user)},
             {"booked", record ? record->size : std::uint64_t(0)},
             {"kept", part_bytes},
             {"idle_secs", now - newest}},
            LOG_TARGET);
}

}  // namespace

std::string booking_record_text(const BookingRecord& record) {
  json::Object o;
  o.set("size", record.size);
  o.set("month", record.month);
  o.set("package", record.package ? json::Value(*record.package) : json::Value());
  o.set("run", record.run);
  return json::to_string(json::Value(std::move(o)));
}

std::optional<BookingRecord> parse_booking_record(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Object& o = *value->as_object();
  const json::Value* size = o.find("size");
  const json::Value* month = o.find("month");
  const json::Value* package = o.find("package");
  const json::Value* run = o.find("run");
  if (!size || !size->as_uint() || !month || !month->as_string() || !package || !run || !run->as_string())
    return std::nullopt;
  if (!package->is_null() && !package->as_string()) return std::nullopt;
  BookingRecord record;
  record.size = *size->as_uint();
  record.month = *month->as_string();
  if (package->as_string()) record.package = *package->as_string();
  record.run = *run->as_string();
  return record;
}

asio::awaitable<void> reclaim_interrupted_uploads(const CloudConfig& config, std::string owner) {
  auto& registry = *config.uploads;
  const std::int64_t now = registry_now(registry);
  {
    std::lock_guard lock(registry.mutex);
    auto [it, first] = registry.reclaimed_at.try_emplace(owner, now);
    if (!first) {
      if (now - it->second < RECLAIM_INTERVAL_SECS) co_return;
      it->second = now;
    }
  }
  const std::string uploads = storage_root(owner) + "/.uploads/";
  auto listing = co_await config.object_store->list(uploads);
  if (!listing) co_return;
  for (const auto& folder : listing->folders) {
    if (!folder.starts_with(uploads) || folder.size() <= uploads.size() + 1) continue;
    const std::string id = folder.substr(uploads.size(), folder.size() - uploads.size() - 1);
    {
      std::lock_guard lock(registry.mutex);
      if (registry.uploads.find(id) != registry.uploads.end()) continue;
    }
    co_await reclaim_staging(config, owner, id, now);
  }
}

}  // namespace quarn::hub
