// Uploads that a restart cut off: the registry that knew them is gone, but their staging folders
// and bookings are not. Each begin leaves a booking record; a later run finds the folders nobody
// owns any more and gives their storage back.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <memory>

#include <fmt/core.h>
#include <pqxx/pqxx>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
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

std::int64_t stamp_seconds(std::chrono::system_clock::time_point t) {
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

asio::awaitable<CloudResult<bool>> claim_upload(const CloudConfig& config, const std::string& upload_id,
                                                const std::string& from_run);

// The wait after the `tries`-th refused abort: the reclaim interval, doubled with each try.
std::int64_t abort_wait(std::uint32_t tries) { return RECLAIM_INTERVAL_SECS << std::min<std::uint32_t>(tries - 1, 16); }

// One staging folder outside the registry: deleted once idle past its limit, its booking refunded
// and the store's unfinished upload of a body aborted when it has a record of another run. The
// owner is the record's, or `known` for records that do not name one; a record of another
// folder's owner is left alone.
asio::awaitable<void> reclaim_staging(const CloudConfig& config, const std::string& root, const std::string& id,
                                      std::int64_t now, const std::optional<std::string>& known) {
  auto& store = *config.object_store;
  const std::string folder = root + "/.uploads/" + id;
  const std::string record_key = folder + "/" + std::string(BOOKING_RECORD_NAME);
  std::vector<std::string> keys;
  std::uint64_t part_bytes = 0;
  std::int64_t newest = std::numeric_limits<std::int64_t>::min();
  bool has_record = false;
  auto pages = store.list_all(folder + "/");
  for (;;) {
    auto page = co_await pages->next();
    if (!page) co_return;
    if (!*page) break;
    for (const auto& object : **page) {
      newest = std::max(newest, stamp_seconds(object.modified));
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
  std::optional<std::string> owner = known;
  if (record && !record->owner.empty()) owner = record->owner;
  // Without an owner nothing can be refunded; the owner's own next look finds it.
  if (record && !owner) co_return;
  if (owner && storage_root(*owner) != root) co_return;
  const std::int64_t limit =
      record && record->package ? config.package_upload_ttl_secs : ACCOUNT_UPLOAD_IDLE_SECS;
  // A body nothing can resume is reclaimed as soon as the run that received it is gone; an older
  // record, of a run that held no mark, waits out the limit as any other.
  if (now - newest <= limit) {
    if (!record || !record->body || !record->marked) co_return;
    auto asking = run_is_gone(config, record->run);
    if (!co_await std::move(asking)) co_return;
  }
  // The record is settled under this run's claim: a record another run took over is that run's to
  // settle while its claim lasts, and of several processes sweeping it at once only the one whose
  // claim went in first gives the booking back. Without the database nothing is claimed.
  if (record && config.db) {
    auto claiming = claim_upload(config, id, record->run);
    auto claimed = co_await std::move(claiming);
    if (!claimed || !*claimed) co_return;
  }
  // A store that refused to end the record's upload is asked again only once its wait is over.
  if (record && record->abort_tries > 0 && now < record->abort_at) co_return;
  // The record answers for the booking from here: a row its run left (killed before it handed the
  // booking over) goes first, so that no look finds the row without the record and gives it back.
  if (record && config.db) {
    auto handing = hand_over_booking(config, id);
    auto handed = co_await std::move(handing);
    if (!handed && handed.error().kind != ErrorKind::Conflict) co_return;
  }
  const std::string user = short_hash_hex(owner.value_or(root));
  // Only an upload to a key of this owner's is the record's to abort.
  if (record && record->multipart && record->multipart->key.starts_with(root + "/")) {
    auto aborting = store.abort_multipart(record->multipart->key, record->multipart->id);
    if (auto aborted = co_await std::move(aborting); !aborted) {
      // The booking does not wait on the store: it goes back now, once, and the record stays,
      // as refunded, naming only the store's upload for a later look to end, each wait twice the
      // one before. Written first, so that a run stopped between the two leaves nothing to
      // refund twice. After the last try the upload is left to the store's own clean-up.
      BookingRecord kept = *record;
      kept.refunded = true;
      kept.abort_tries = record->abort_tries + 1;
      const bool last = kept.abort_tries >= ABORT_TRIES;
      kept.abort_at = last ? 0 : now + abort_wait(kept.abort_tries);
      log_event(LogLevel::Warn, last ? "cloud_upload_abort_given_up" : "cloud_upload_abort_failed",
                {{"event", std::string_view(last ? "cloud_upload_abort_given_up" : "cloud_upload_abort_failed")},
                 {"user", std::string_view(user)},
                 {"booked", record->refunded ? std::uint64_t(0) : record->size},
                 {"tries", std::uint64_t(kept.abort_tries)},
                 {"store_upload", std::string_view(record->multipart->id)},
                 {"error", std::string_view(aborted.error().message)}},
                LOG_TARGET);
      if (!last) {
        std::string text = booking_record_text(kept);
        if (!co_await store.put(record_key, std::move(text))) co_return;
        if (!record->refunded) co_await refund_upload_usage(config, *owner, record->month, record->size, part_bytes);
        co_return;
      }
    }
  }
  for (const auto& key : keys) (void)co_await store.remove(key);
  // The record goes last and the refund only once it is gone, so no later look refunds again.
  if (has_record && !co_await store.remove(record_key)) co_return;
  if (record && !record->refunded)
    co_await refund_upload_usage(config, *owner, record->month, record->size, part_bytes);
  log_event(LogLevel::Info, "cloud_upload_reclaimed",
            {{"event", std::string_view("cloud_upload_reclaimed")},
             {"user", std::string_view(user)},
             {"booked", record && !record->refunded ? record->size : std::uint64_t(0)},
             {"kept", part_bytes},
             {"idle_secs", now - newest}},
            LOG_TARGET);
}

// The staging folders under one storage root, at most once per RECLAIM_INTERVAL_SECS.
asio::awaitable<void> reclaim_root(const CloudConfig& config, const std::string& root,
                                   const std::optional<std::string>& known) {
  auto& registry = *config.uploads;
  const std::int64_t now = registry_now(registry);
  {
    std::lock_guard lock(registry.mutex);
    auto [it, first] = registry.reclaimed_at.try_emplace(root, now);
    if (!first) {
      if (now - it->second < RECLAIM_INTERVAL_SECS) co_return;
      it->second = now;
    }
  }
  const std::string uploads = root + "/.uploads/";
  auto listing = co_await config.object_store->list(uploads);
  if (!listing) co_return;
  for (const auto& folder : listing->folders) {
    if (!folder.starts_with(uploads) || folder.size() <= uploads.size() + 1) continue;
    const std::string id = folder.substr(uploads.size(), folder.size() - uploads.size() - 1);
    {
      std::lock_guard lock(registry.mutex);
      if (registry.uploads.find(id) != registry.uploads.end()) continue;
    }
    co_await reclaim_staging(config, root, id, now, known);
  }
}

// Inserts the claim on the record of `from_run`, or finds it already this run's: true when this
// run holds it, false when another run does. The record itself is left as it was, so every later
// run meets the same claim.
asio::awaitable<CloudResult<bool>> claim_upload(const CloudConfig& config, const std::string& upload_id,
                                                const std::string& from_run) {
  auto job = [upload_id, from_run, by_run = config.uploads->run_id,
              now = registry_now(*config.uploads)](pqxx::connection& c) -> Result<bool> {
    try {
      pqxx::work tx(c);
      const auto rows = tx.exec_params(
          "INSERT INTO cloud_upload_claims (upload_id, from_run, by_run, claimed) VALUES ($1, $2, $3, $4) "
          "ON CONFLICT (upload_id, from_run) DO UPDATE SET claimed = cloud_upload_claims.claimed "
          "WHERE cloud_upload_claims.by_run = EXCLUDED.by_run RETURNING by_run",
          upload_id, from_run, by_run, now);
      tx.commit();
      return !rows.empty();
    } catch (const std::exception& e) {
      return fail(ErrorKind::Io, fmt::format("upload claim: {}", e.what()));
    }
  };
  auto claiming = with_cloud_connection(config, std::move(job));
  auto claimed = co_await std::move(claiming);
  if (!claimed) {
    log_event(LogLevel::Warn, "cloud_upload_claim_failed",
              {{"event", std::string_view("cloud_upload_claim_failed")},
               {"error", std::string_view(claimed.error().message)}},
              LOG_TARGET);
    co_return std::unexpected(CloudError::refused(ErrorKind::Unreachable, 503, "upload registry unavailable; try again"));
  }
  co_return *claimed;
}

// The lock space of the runs' marks, beside any other use of advisory locks in the database; the
// run's id picks the lock within it.
constexpr int RUN_MARK_LOCKS = 0x51524e31;
// How long a mark that answered is trusted before it is asked again.
constexpr auto RUN_MARK_RECHECK = std::chrono::seconds(5);

}  // namespace

struct UploadRegistry::RunMark {
  std::unique_ptr<pqxx::connection> connection;
  std::chrono::steady_clock::time_point checked;
};

asio::awaitable<CloudResult<void>> hold_run_mark(const CloudConfig& config) {
  if (!config.db) co_return CloudResult<void>{};
  auto job = [registry = config.uploads, conninfo = config.db->conninfo()]() -> Result<void> {
    std::lock_guard lock(registry->mark_mutex);
    auto& mark = registry->mark;
    const auto now = std::chrono::steady_clock::now();
    if (mark) {
      if (now - mark->checked < RUN_MARK_RECHECK) return {};
      try {
        pqxx::nontransaction tx(*mark->connection);
        tx.exec("SELECT 1");
        mark->checked = now;
        return {};
      } catch (const std::exception&) {
        // The connection went, and the lock with it: take it again below.
        mark.reset();
      }
    }
    try {
      auto held = std::make_shared<UploadRegistry::RunMark>();
      held->connection = std::make_unique<pqxx::connection>(conninfo);
      pqxx::nontransaction tx(*held->connection);
      const auto rows =
          tx.exec_params("SELECT pg_try_advisory_lock($1, hashtext($2))", RUN_MARK_LOCKS, registry->run_id);
      if (rows.empty() || !rows[0][0].as<bool>()) return fail(ErrorKind::Conflict, "run mark held by another session");
      held->checked = now;
      mark = std::move(held);
      return {};
    } catch (const std::exception& e) {
      return fail(ErrorKind::Io, fmt::format("run mark: {}", e.what()));
    }
  };
  auto held = co_await spawn_blocking(std::move(job));
  if (!held) {
    log_event(LogLevel::Warn, "cloud_run_mark_failed",
              {{"event", std::string_view("cloud_run_mark_failed")}, {"error", std::string_view(held.error().message)}},
              LOG_TARGET);
    co_return std::unexpected(CloudError::internal("run mark", std::move(held.error())));
  }
  co_return CloudResult<void>{};
}

asio::awaitable<bool> run_is_gone(const CloudConfig& config, const std::string& run) {
  if (!config.db) co_return false;
  auto job = [run](pqxx::connection& c) -> Result<bool> {
    try {
      pqxx::nontransaction tx(c);
      const auto rows = tx.exec_params("SELECT pg_try_advisory_lock($1, hashtext($2))", RUN_MARK_LOCKS, run);
      const bool free = !rows.empty() && rows[0][0].as<bool>();
      // The lock was only a question: give it back before the connection goes back to the pool.
      if (free) tx.exec_params("SELECT pg_advisory_unlock($1, hashtext($2))", RUN_MARK_LOCKS, run);
      return free;
    } catch (const std::exception& e) {
      return fail(ErrorKind::Io, e.what());
    }
  };
  auto asking = with_cloud_connection(config, std::move(job));
  auto gone = co_await std::move(asking);
  co_return gone && *gone;
}

std::string booking_record_text(const BookingRecord& record) {
  json::Object o;
  o.set("size", record.size);
  o.set("month", record.month);
  o.set("package", record.package ? json::Value(*record.package) : json::Value());
  o.set("run", record.run);
  if (!record.owner.empty()) o.set("owner", record.owner);
  if (record.path) {
    o.set("path", *record.path);
    o.set("partSize", record.part_size);
    o.set("partCount", std::uint64_t(record.part_count));
  }
  if (record.body) o.set("body", true);
  if (record.marked) o.set("marked", true);
  if (record.refunded) o.set("refunded", true);
  if (record.abort_tries > 0) {
    o.set("abortTries", std::uint64_t(record.abort_tries));
    o.set("abortAt", static_cast<std::uint64_t>(std::max<std::int64_t>(record.abort_at, 0)));
  }
  if (record.multipart) {
    json::Object m;
    m.set("key", record.multipart->key);
    m.set("id", record.multipart->id);
    o.set("multipart", json::Value(std::move(m)));
  }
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
  // The members added later are each optional, but one that is there must be well formed.
  if (const json::Value* owner = o.find("owner")) {
    if (!owner->as_string()) return std::nullopt;
    record.owner = *owner->as_string();
  }
  if (const json::Value* path = o.find("path")) {
    const json::Value* part_size = o.find("partSize");
    const json::Value* part_count = o.find("partCount");
    if (!path->as_string() || !part_size || !part_size->as_uint() || !part_count || !part_count->as_uint() ||
        *part_count->as_uint() > LARGEST_PART_COUNT)
      return std::nullopt;
    record.path = *path->as_string();
    record.part_size = *part_size->as_uint();
    record.part_count = static_cast<std::uint32_t>(*part_count->as_uint());
  }
  if (const json::Value* body = o.find("body")) {
    if (!body->as_bool()) return std::nullopt;
    record.body = *body->as_bool();
  }
  if (const json::Value* marked = o.find("marked")) {
    if (!marked->as_bool()) return std::nullopt;
    record.marked = *marked->as_bool();
  }
  if (const json::Value* refunded = o.find("refunded")) {
    if (!refunded->as_bool()) return std::nullopt;
    record.refunded = *refunded->as_bool();
  }
  if (const json::Value* tries = o.find("abortTries")) {
    const json::Value* at = o.find("abortAt");
    if (!tries->as_uint() || *tries->as_uint() > ABORT_TRIES || !at || !at->as_uint() ||
        *at->as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    record.abort_tries = static_cast<std::uint32_t>(*tries->as_uint());
    record.abort_at = static_cast<std::int64_t>(*at->as_uint());
  }
  if (const json::Value* multipart = o.find("multipart")) {
    const json::Object* m = multipart->as_object();
    const json::Value* key = m ? m->find("key") : nullptr;
    const json::Value* id = m ? m->find("id") : nullptr;
    if (!key || !key->as_string() || !id || !id->as_string()) return std::nullopt;
    record.multipart = StoreMultipart{*key->as_string(), *id->as_string()};
  }
  return record;
}

asio::awaitable<CloudResult<void>> write_first_record(const CloudConfig& config, const std::string& owner,
                                                      const std::string& id, const BookingRecord& record) {
  auto& store = *config.object_store;
  const std::string key = booking_record_key(owner, id);
  std::string text = booking_record_text(record);
  if (auto stored = co_await store.put(key, std::move(text)); !stored) {
    co_await refund_pending_booking(config, id);
    co_return std::unexpected(CloudError::internal("stage booking", std::move(stored.error())));
  }
  auto handing = hand_over_booking(config, id);
  auto handed = co_await std::move(handing);
  if (handed) co_return CloudResult<void>{};
  // Conflict: a look took the booking back already, and the record must not give it back again.
  auto removed = co_await store.remove(key);
  if (removed && handed.error().kind != ErrorKind::Conflict) co_await refund_pending_booking(config, id);
  if (!removed) {
    const std::string user = short_hash_hex(owner);
    log_event(LogLevel::Warn, "cloud_upload_record_kept",
              {{"event", std::string_view("cloud_upload_record_kept")},
               {"user", std::string_view(user)},
               {"error", std::string_view(removed.error().message)}},
              LOG_TARGET);
  }
  co_return std::unexpected(CloudError::internal("hand over booking", std::move(handed.error())));
}

asio::awaitable<void> reclaim_unrecorded_bookings(const CloudConfig& config) {
  if (!config.db) co_return;
  struct Row {
    std::string id, owner, run;
  };
  auto job = [](pqxx::connection& c) -> Result<std::vector<Row>> {
    try {
      pqxx::nontransaction tx(c);
      std::vector<Row> rows;
      for (const auto& row : tx.exec("SELECT booking_id, user_sub, run FROM cloud_upload_bookings ORDER BY booked_at LIMIT 1000"))
        rows.push_back({row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::string>()});
      return rows;
    } catch (const std::exception& e) {
      return fail(ErrorKind::Io, e.what());
    }
  };
  auto reading = with_cloud_connection(config, std::move(job));
  auto rows = co_await std::move(reading);
  if (!rows) co_return;
  for (const Row& row : *rows) {
    // A run that lives hands its rows over itself, or gives them back.
    if (row.run == config.uploads->run_id) continue;
    auto asking = run_is_gone(config, row.run);
    if (!co_await std::move(asking)) continue;
    const std::string key = booking_record_key(row.owner, row.id);
    auto record = co_await config.object_store->head(key);
    if (record) {
      (void)co_await hand_over_booking(config, row.id);
      continue;
    }
    if (record.error().kind != ErrorKind::NotFound) continue;
    co_await refund_pending_booking(config, row.id);
    const std::string user = short_hash_hex(row.owner);
    log_event(LogLevel::Info, "cloud_upload_booking_reclaimed",
              {{"event", std::string_view("cloud_upload_booking_reclaimed")}, {"user", std::string_view(user)}},
              LOG_TARGET);
  }
}

asio::awaitable<void> reclaim_interrupted_uploads(const CloudConfig& config, std::string owner) {
  co_await reclaim_root(config, storage_root(owner), owner);
}

asio::awaitable<CloudResult<bool>> adopt_stored_upload(const CloudConfig& config, const UploadCaller& caller,
                                                       std::string upload_id) {
  // Ids are the hub's own hex; anything else never names a folder.
  if (upload_id.empty() || upload_id.size() > 64 ||
      !std::all_of(upload_id.begin(), upload_id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    co_return false;
  const std::string& owner = caller.owner_sub();
  auto& store = *config.object_store;
  const std::string record_key = booking_record_key(owner, upload_id);
  std::vector<s3::ObjectInfo> objects;
  bool has_record = false;
  std::int64_t newest = std::numeric_limits<std::int64_t>::min();
  auto pages = store.list_all(staging_folder(owner, upload_id) + "/");
  for (;;) {
    auto page = co_await pages->next();
    if (!page) co_return false;
    if (!*page) break;
    for (auto& object : **page) {
      newest = std::max(newest, stamp_seconds(object.modified));
      if (object.key == record_key) has_record = true;
      else objects.push_back(std::move(object));
    }
  }
  if (!has_record) co_return false;
  auto text = co_await read_record(store, record_key);
  if (!text) co_return false;
  const auto record = parse_booking_record(*text);
  if (!record || record->body || !record->path || record->run == config.uploads->run_id) co_return false;
  if (!record->owner.empty() && record->owner != owner) co_return false;
  // The geometry must be one the hub plans, or the parts could not be put together.
  const std::uint64_t part_size = record->part_size;
  if (part_size < SMALLEST_PART_BYTES || part_size > LARGEST_PART_BYTES || record->size == 0 ||
      record->part_count != record->size / part_size + (record->size % part_size != 0))
    co_return false;
  PendingUpload upload;
  upload.size = record->size;
  upload.part_size = part_size;
  upload.part_count = record->part_count;
  upload.package = record->package;
  upload.owner = owner;
  upload.path = *record->path;
  upload.month = record->month;
  for (const auto& object : objects) {
    const std::string_view name = std::string_view(object.key).substr(object.key.rfind('/') + 1);
    const auto index = parse_part_index(name);
    if (!index || *index >= upload.part_count ||
        object.size != staged_part_length(upload.size, upload.part_size, *index))
      continue;
    upload.staged.insert(*index);
    upload.received = add_sat(upload.received, object.size);
  }
  // Idle from its last stored part (or its beginning), as it was in the run that began it.
  upload.started_at = upload.last_activity = newest;
  if (auto owned = check_upload_owner(upload, caller, "no such upload"); !owned) co_return false;
  // 423, not 409: a part answered 409 is one the hub already holds, which the client counts as sent.
  if (config.db) {
    auto claiming = claim_upload(config, upload_id, record->run);
    auto claimed = co_await std::move(claiming);
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    if (!*claimed)
      co_return std::unexpected(
          CloudError::refused(ErrorKind::Conflict, 423, "this upload is being resumed by another hub process"));
    // The record answers for the booking from here, as in a reclaim: a row its run left goes.
    auto handing = hand_over_booking(config, upload_id);
    if (auto handed = co_await std::move(handing); !handed && handed.error().kind != ErrorKind::Conflict)
      co_return std::unexpected(CloudError::refused(ErrorKind::Unreachable, 503, "upload registry unavailable; try again"));
  }
  std::lock_guard lock(config.uploads->mutex);
  config.uploads->uploads.try_emplace(std::move(upload_id), std::move(upload));
  co_return true;
}

asio::awaitable<CloudResult<void>> find_or_adopt_upload(const CloudConfig& config, const UploadCaller& caller,
                                                        const std::string& upload_id) {
  {
    std::lock_guard lock(config.uploads->mutex);
    if (config.uploads->uploads.contains(upload_id)) co_return CloudResult<void>{};
  }
  auto adopting = adopt_stored_upload(config, caller, upload_id);
  auto adopted = co_await std::move(adopting);
  if (!adopted) co_return std::unexpected(std::move(adopted.error()));
  co_return CloudResult<void>{};
}

asio::awaitable<void> sweep_upload_claims(const CloudConfig& config) {
  if (!config.db) co_return;
  const std::int64_t before = registry_now(*config.uploads) - ACCOUNT_UPLOAD_IDLE_SECS;
  auto job = [before](pqxx::connection& c) -> Result<void> {
    try {
      pqxx::nontransaction tx(c);
      tx.exec_params("DELETE FROM cloud_upload_claims WHERE claimed < $1", before);
    } catch (const std::exception&) {
    }
    return {};
  };
  (void)co_await with_cloud_connection(config, std::move(job));
}

}  // namespace quarn::hub
