// POST /storage/copy, /storage/move and /storage/rename: the planning they share, the copy with its
// booking and settlement, and the move engine that rename fronts.
#include "signal-server/cloud/cloud_transfer.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <pqxx/pqxx>

#include "core/digest.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/cloud_upload_locks.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// Last path segment that marks an object as a folder marker. Such objects are copied and moved
// with the rest, but they stay out of counts, bytes and bookings.
constexpr std::string_view MARKER = ".keep";
constexpr std::string_view LOG_TARGET = "quarn_signal_server::cloud";
constexpr std::uint64_t U64_MAX = ~std::uint64_t(0);

// A conflict updates only the plan, so an existing row keeps its usage figures and its updated_at.
// A new row leaves bytes and objects to the table's defaults.
const std::string UPSERT_PLAN =
    "INSERT INTO cloud_usage (user_sub, plan, updated_at) VALUES ($1,$2,$3) "
    "ON CONFLICT (user_sub) DO UPDATE SET plan = EXCLUDED.plan";
// The row lock lasts until the surrounding transaction ends, so the value read here cannot change
// before BOOK_COPY adds to it.
const std::string LOCK_USAGE = "SELECT bytes FROM cloud_usage WHERE user_sub = $1 FOR UPDATE";
const std::string BOOK_COPY =
    "UPDATE cloud_usage SET bytes = GREATEST(0, bytes + $2), objects = GREATEST(0, objects + $3), updated_at = $4 "
    "WHERE user_sub = $1";
// GREATEST keeps the account from going negative: releasing 150 bytes from a row that holds 100
// leaves 0. An account without a row is left alone, since UPDATE creates none.
const std::string RELEASE_USAGE =
    "UPDATE cloud_usage SET bytes = GREATEST(0, bytes - $2), objects = GREATEST(0, objects - $3), updated_at = $4 "
    "WHERE user_sub = $1";
// Inserts as well as adds, because orphans can be booked for an account that has no usage row yet.
// There is no clamp, as the amounts only ever grow the row.
const std::string BOOK_ORPHANS =
    "INSERT INTO cloud_usage (user_sub, bytes, objects, updated_at) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (user_sub) DO UPDATE SET bytes = cloud_usage.bytes + EXCLUDED.bytes, "
    "objects = cloud_usage.objects + EXCLUDED.objects, updated_at = EXCLUDED.updated_at";
// Prefix tests by left() and "=", never LIKE, so "%" and "_" in a path stand for themselves.
const std::string REWRITE_SHARES =
    "UPDATE cloud_shares SET path = $2::text || substr(path, length($1::text) + 1) WHERE owner_sub = $3 AND NOT "
    "revoked AND (path = $1::text OR left(path, length($1::text) + 1) = $1::text || '/')";
// With `from` = "a/b" and `to` = "x", "a/b/c.txt" keeps its tail from character 4 on, "/c.txt",
// and becomes "x/c.txt". "a/bc" stays as it is, because its first four characters are not "a/b/".
const std::string REWRITE_PORTALS =
    "UPDATE cloud_portals SET dest_path = $2::text || substr(dest_path, length($1::text) + 1) WHERE owner_sub = $3 "
    "AND NOT revoked AND (dest_path = $1::text OR left(dest_path, length($1::text) + 1) = $1::text || '/')";
// Packages have no revoked test here, unlike shares and portals, and their folder may be NULL,
// which the statement skips.
const std::string REWRITE_PACKAGES =
    "UPDATE cloud_packages SET folder = $2::text || substr(folder, length($1::text) + 1) WHERE owner_sub = $3 AND "
    "folder IS NOT NULL AND (folder = $1::text OR left(folder, length($1::text) + 1) = $1::text || '/')";

// Compares before adding, since an unsigned sum would wrap silently: U64_MAX - 1 plus 5 gives
// U64_MAX, not 3.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }
// Stops at 0 instead of wrapping to a huge number that would then be released from an account.
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Signed overflow needs two operands of the same sign, so the sign of `b` alone tells which end to
// saturate at.
std::int64_t add_sat_i64(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// Compares the whole last segment, so "docs/.keep" and a bare ".keep" match while "docs/a.keep"
// does not.
bool is_marker_key(std::string_view key) {
  const auto cut = key.rfind('/');
  return (cut == std::string_view::npos ? key : key.substr(cut + 1)) == MARKER;
}

std::int64_t now_secs() { return static_cast<std::int64_t>(unix_now()); }

// The success body that copy, move and rename share. The figures come from the plan, so folder
// markers are missing from them.
StringResponse counted_reply(std::uint64_t count, std::uint64_t bytes) {
  json::Object body;
  body.set("bytes", bytes);
  body.set("count", count);
  body.set("ok", true);
  return json_reply(200, json::to_string(body));
}

// `moved`: the objects left at the new path; `rolledBack`: none was, every source is whole again.
StringResponse move_failed_reply(const MoveOutcome& outcome) {
  json::Object body;
  body.set("error", std::string("move failed"));
  body.set("failed", outcome.failed.value_or(std::string()));
  body.set("moved", outcome.stranded);
  body.set("rolledBack", outcome.stranded == 0);
  return json_reply(500, json::to_string(body));
}

void warn(std::string_view event, std::string_view reason) {
  log_event(LogLevel::Warn, event, {{"event", event}, {"reason", reason}}, LOG_TARGET);
}

void log_done(std::string_view event, const std::string& sub, const TransferPlan& plan, bool dir) {
  // The log carries a short hash in place of the account's sub. It needs a named string because
  // the field below holds only a view of it.
  const std::string user = short_hash_hex(sub);
  log_event(LogLevel::Info, event,
            {{"event", event},
             {"user", std::string_view(user)},
             {"count", plan.count},
             {"bytes", plan.bytes},
             {"dir", dir}},
            LOG_TARGET);
}

struct RenameReq {
  std::string from;
  std::string to;
};

json::JsonResult<RenameReq> read_rename_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"from", "to"};
  // Both fields are required. Their position in FIELDS is the index that text() reads by, so the
  // two must change together.
  auto r = json::RecordReader::open(v, "RenameReq", FIELDS, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  RenameReq out;
  r->text(0, out.from).text(1, out.to);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// Whether the destination of a plan holds anything: the object itself, or for a folder the first
// object listed below it.
asio::awaitable<CloudResult<void>> check_destination_free(const CloudConfig& config, const std::string& sub,
                                                          const std::string& to, bool dir) {
  // A folder is taken as soon as one object lies below it, a marker included, so an existing but
  // empty folder with its ".keep" still conflicts. A single object is probed by its exact key.
  const std::string key = cloud_object_key(sub, to);
  const auto taken = [] { return std::unexpected(CloudError::refused(ErrorKind::Conflict, 409, "destination exists")); };
  if (dir) {
    // The slash keeps a sibling such as "docs2" from counting as content of "docs". One listed
    // object is enough for the answer, hence the limit of 1.
    auto pages = config.object_store->list_all(key + "/", 1);
    auto page = co_await pages->next();
    if (!page) co_return std::unexpected(CloudError::internal("list", std::move(page.error())));
    if (*page && !(*page)->empty()) co_return taken();
    co_return CloudResult<void>{};
  }
  auto info = co_await config.object_store->head(key);
  if (info) co_return taken();
  // NotFound is the good case here. Other errors leave it open whether the destination is free, so
  // they end the request instead of passing as free.
  if (info.error().kind == ErrorKind::NotFound) co_return CloudResult<void>{};
  co_return std::unexpected(CloudError::internal("head", std::move(info.error())));
}

}  // namespace

json::JsonResult<CopyMoveReq> read_copy_move_req(const json::Value& v) {
  // The order is also that of the array form of the body, so a new field belongs at the end. Only
  // the first two are required; the flags keep their false defaults when absent.
  static constexpr std::string_view FIELDS[] = {"from", "to", "overwrite", "dir"};
  auto r = json::RecordReader::open(v, "CopyMoveReq", FIELDS, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  CopyMoveReq out;
  r->text(0, out.from).text(1, out.to).boolean(2, out.overwrite).boolean(3, out.dir);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// Folds NotFound into an empty optional, so callers can tell "nothing there" from "could not find
// out". The key is taken by value because the error text still needs it after the suspension.
asio::awaitable<Result<std::optional<std::uint64_t>>> stored_object_size(s3::ObjectStore& store, std::string key) {
  auto info = co_await store.head(key);
  if (info) co_return std::optional<std::uint64_t>(info->size);
  if (info.error().kind == ErrorKind::NotFound) co_return std::optional<std::uint64_t>();
  co_return fail(info.error().kind, "head " + key + ": " + info.error().message);
}

// Builds the items first and totals them afterwards, so the size limit and the marker rule apply
// alike to files and folders. Nothing is written to the store, and `from` and `to` of the plan
// stay empty for the caller to fill.
asio::awaitable<CloudResult<TransferPlan>> collect_transfer_items(s3::ObjectStore& store, std::string sub, std::string from,
                                                  std::string to, bool dir, std::uint64_t cap) {
  TransferPlan plan;
  if (dir) {
    // The trailing slash limits the listing to what lies below the folder, and makes the remainder
    // of each key a relative path.
    const std::string prefix = cloud_object_key(sub, from) + "/";
    const std::string target = cloud_object_key(sub, to) + "/";
    auto pages = store.list_all(prefix);
    for (;;) {
      auto page = co_await pages->next();
      if (!page) co_return std::unexpected(CloudError::internal("list", std::move(page.error())));
      // An empty optional, not an empty page, marks the end of the listing.
      if (!*page) break;
      for (auto& object : **page) {
        // An object whose key is the prefix itself has no relative name to carry over, so it is no
        // item of its own.
        if (!object.key.starts_with(prefix) || object.key.size() == prefix.size()) continue;
        // Taken before the key is moved into the item below. Copying "a" to "b", an object at
        // "a/x/1.txt" has the rest "x/1.txt", goes to "b/x/1.txt" and is shown as "a/x/1.txt".
        const std::string rest = object.key.substr(prefix.size());
        TransferItem item;
        item.object_size = object.size;
        item.destination = target + rest;
        item.display_path = from + "/" + rest;
        item.marker = is_marker_key(rest);
        item.source = std::move(object.key);
        plan.items.push_back(std::move(item));
      }
    }
    // Tests the items, not the count: a folder that holds only its marker can be copied or moved
    // and is reported with a count of 0.
    if (plan.items.empty())
      co_return std::unexpected(CloudError::refused(ErrorKind::NotFound, 404, "no such folder (or it is empty)"));
  } else {
    std::string key = cloud_object_key(sub, from);
    auto info = co_await store.head(key);
    if (!info) {
      if (info.error().kind == ErrorKind::NotFound)
        co_return std::unexpected(CloudError::refused(ErrorKind::NotFound, 404, "no such file"));
      co_return std::unexpected(CloudError::internal("head", std::move(info.error())));
    }
    TransferItem item;
    item.object_size = info->size;
    // Must come before the key is moved into `source` on the next line.
    item.marker = is_marker_key(key);
    item.source = std::move(key);
    item.destination = cloud_object_key(sub, to);
    item.display_path = from;
    plan.items.push_back(std::move(item));
  }
  // The limit covers markers too, and an object of exactly `cap` bytes passes. One object above it
  // refuses the whole plan, before anything has been copied, moved or booked.
  for (const auto& item : plan.items) {
    if (item.object_size > cap)
      co_return std::unexpected(CloudError::refused(ErrorKind::Invalid, 413, "file too large to copy server-side"));
    if (item.marker) continue;
    ++plan.count;
    plan.bytes = add_sat(plan.bytes, item.object_size);
  }
  co_return plan;
}

// Both paths are checked before the store is asked anything, and the sources are looked up before
// the destination. A missing source is therefore reported as 404 even when the destination is
// taken.
asio::awaitable<CloudResult<TransferPlan>> plan_copy_move(const CloudConfig& config, std::string sub, CopyMoveReq req) {
  auto from = checked_cloud_path(req.from, false);
  auto to = checked_cloud_path(req.to, false);
  if (!from) co_return std::unexpected(CloudError::refused(std::move(from.error())));
  if (!to) co_return std::unexpected(CloudError::refused(std::move(to.error())));
  // A returned text is the reason for refusal; an empty optional lets the pair through.
  if (auto refusal = check_move_paths(*from, *to))
    co_return std::unexpected(CloudError::refused(ErrorKind::Invalid, 400, std::move(*refusal)));
  auto plan = co_await collect_transfer_items(*config.object_store, sub, *from, *to, req.dir, config.copy_max_bytes);
  if (!plan) co_return plan;
  // The copy and move runs still probe each key again under its lock and count what they replace,
  // whatever `overwrite` said.
  if (!req.overwrite)
    if (auto free = co_await check_destination_free(config, sub, *to, req.dir); !free)
      co_return std::unexpected(std::move(free.error()));
  // The normalized paths, not the request's own spelling, since rewrite_moved_paths compares them
  // with stored ones.
  plan->from = std::move(*from);
  plan->to = std::move(*to);
  co_return plan;
}

// The job has three results: an error for a database failure, a CloudError value for a refusal,
// and an empty optional once booked. The whole copy is booked before the first object is written,
// and the caller gives back what turns out not to be growth.
asio::awaitable<CloudResult<void>> reserve_copy_quota(const CloudConfig& config, std::string sub, Plan plan,
                                                      CloudLimits limits, std::uint64_t bytes, std::uint64_t count) {
  auto job = [sub = std::move(sub), word = std::string(quarn::auth::plan_name(plan)), limits,
              bytes = saturate_i64(bytes), count = saturate_i64(count)](pqxx::connection& c)
      -> Result<std::optional<CloudError>> {
    // Held in an optional so that opening the transaction has its own try block and its failure
    // its own label, while the transaction lives on for the statements below.
    std::optional<pqxx::work> tx;
    try {
      tx.emplace(c);
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("pg tx", e));
    }
    try {
      const auto now = now_secs();
      // Comes first because FOR UPDATE can lock only a row that exists, and exec_params1 throws
      // unless exactly one row comes back.
      tx->exec_params(UPSERT_PLAN, sub, word, now);
      // A storage limit of 0 means no limit. With a limit of 100 and 90 used, 10 more bytes fit
      // exactly and 11 are refused. The sum saturates, so a huge request cannot wrap round to
      // below the limit.
      const auto used = tx->exec_params1(LOCK_USAGE, sub)[0].as<std::int64_t>();
      // A refusal returns with the transaction open: its end rolls the new row back too.
      if (limits.storage_bytes != 0 && add_sat_i64(used, bytes) > saturate_i64(limits.storage_bytes))
        return CloudError{CloudError::QuotaExceeded{static_cast<std::uint64_t>(std::max<std::int64_t>(0, used)),
                                                    limits.storage_bytes}};
      // Adds the full size even where objects will be replaced; what they replace is known only
      // once the copy has probed each destination.
      tx->exec_params(BOOK_COPY, sub, bytes, count, now);
      tx->commit();
      return std::optional<CloudError>();
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("pg", e));
    }
  };
  auto booked = co_await with_cloud_connection(config, std::move(job));
  if (!booked) co_return std::unexpected(CloudError{CloudError::Internal{std::move(booked.error())}});
  // The job itself succeeded here, but its answer is a refusal, which goes to the caller
  // unchanged.
  if (*booked) co_return std::unexpected(std::move(**booked));
  co_return CloudResult<void>{};
}

// Sorts each finished copy into one of two groups: new keys, which a later failure can delete, and
// replaced ones, whose old content is gone and which therefore stay. The caller settles the
// booking from the outcome.
asio::awaitable<CopyOutcome> copy_objects(const CloudConfig& config, const std::vector<TransferItem>& items) {
  CopyOutcome out;
  std::vector<std::string> created;
  for (const auto& item : items) {
    std::optional<std::string> reason;
    {
      // The probe and the copy under the destination's lock: an upload's commit there settles
      // either before both or after both, so one old size is never taken twice.
      auto held = co_await config.key_locks->lock(item.destination);
      // Must precede the copy, which overwrites the old object and with it the only record of the
      // size to release.
      auto before = co_await stored_object_size(*config.object_store, item.destination);
      if (!before) {
        reason = std::move(before.error().message);
      } else if (auto copied = co_await config.object_store->copy(item.source, item.destination); !copied) {
        reason = "copy " + item.display_path + ": " + copied.error().message;
      } else if (!*before) {
        // Only keys that were free get on this list. Deleting a replaced one would take away an
        // object the account had before.
        created.push_back(item.destination);
      } else if (!item.marker) {
        // Both sides are kept: the old size is released in either case, the new size is needed
        // only when a later item fails. Markers are left out because they were never booked.
        out.replaced_bytes = add_sat(out.replaced_bytes, **before);
        out.replaced_objects = add_sat(out.replaced_objects, 1);
        out.replacing_bytes = add_sat(out.replacing_bytes, item.object_size);
        out.replacing_objects = add_sat(out.replacing_objects, 1);
      }
    }
    // The item's lock has been released by now, so the clean-up below holds one key lock at a
    // time.
    if (!reason) continue;
    warn("cloud_copy_error", *reason);
    out.failed = item.display_path;
    for (const auto& key : created) {
      auto held = co_await config.key_locks->lock(key);
      (void)co_await config.object_store->remove(key);
    }
    break;
  }
  co_return out;
}

namespace {

// One rename a move made: whether its destination held an object before.
struct DoneMove {
  // Points into the caller's vector of items, which has to stay alive and unchanged until the run
  // has finished.
  const TransferItem* item = nullptr;
  // Chooses the way back in undo_move: a rename if the destination was free, a copy if it was not.
  bool replaced = false;
};

// Puts one moved object back at its source, under the source's lock; false when it stays moved.
asio::awaitable<bool> undo_move(const CloudConfig& config, const DoneMove& done, MoveOutcome& out) {
  const TransferItem& item = *done.item;
  auto held = co_await config.key_locks->lock(item.source);
  // Probed under the lock, so nothing that takes the same lock can land at the old path between
  // this test and the write back.
  auto there = co_await stored_object_size(*config.object_store, item.source);
  if (!there) {
    warn("cloud_move_undo_error", there.error().message);
    co_return false;
  }
  // Something written at the old path since is newer than what moved away from it.
  if (*there) {
    warn("cloud_move_undo_error", "undo " + item.display_path + ": the old path holds another object");
    co_return false;
  }
  // The object that stood here before cannot be restored, so the moved content stays in its place
  // and the source gets a copy.
  if (done.replaced) {
    auto copied = co_await config.object_store->copy(item.destination, item.source);
    if (!copied) {
      warn("cloud_move_undo_error", "copy back " + item.display_path + ": " + copied.error().message);
      co_return false;
    }
    if (!item.marker) {
      // The copy at the new path is one more stored object. If 10 bytes replaced 4, the account
      // showed 14; it now stores 10 twice, and 14 - 4 + 10 = 20 matches.
      out.orphan_bytes = add_sat(out.orphan_bytes, item.object_size);
      out.orphan_objects = add_sat(out.orphan_objects, 1);
    }
    co_return true;
  }
  auto renamed = co_await config.object_store->rename(item.destination, item.source);
  if (renamed) co_return true;
  warn("cloud_move_undo_error", "rename back " + item.display_path + ": " + renamed.error().message);
  // A rename back whose copy landed while the moved object stayed: it is back, and the one left
  // at the new path is a copy of it.
  auto back = co_await stored_object_size(*config.object_store, item.source);
  // The old path was empty a moment ago under this lock, so an object of the expected size there
  // is taken for the one just put back. Otherwise the item counts as stranded.
  if (!back || !*back || **back != item.object_size) co_return false;
  if (!item.marker) {
    out.orphan_bytes = add_sat(out.orphan_bytes, item.object_size);
    out.orphan_objects = add_sat(out.orphan_objects, 1);
  }
  co_return true;
}

// The copy a failed rename left on a destination that was free goes again: its source is whole.
// Booked as a new object when it cannot be removed.
asio::awaitable<void> drop_orphan_copy(const CloudConfig& config, const TransferItem& item, std::uint64_t size,
                                       MoveOutcome& out) {
  // Runs while move_cloud_objects still holds the destination's lock, so it must not take that
  // lock again.
  auto removed = co_await config.object_store->remove(item.destination);
  if (removed) co_return;
  warn("cloud_move_undo_error", "remove copy " + item.display_path + ": " + removed.error().message);
  out.orphan_bytes = add_sat(out.orphan_bytes, size);
  out.orphan_objects = add_sat(out.orphan_objects, 1);
}

// What a failed rename of `item` left: `before` is the destination's size ahead of it.
asio::awaitable<void> settle_failed_rename(const CloudConfig& config, const TransferItem& item,
                                           std::optional<std::uint64_t> before, MoveOutcome& out) {
  // Markers carry no booking, so there is no usage to correct.
  if (item.marker) co_return;
  // A rename is a copy and a delete: the copy may stand while the source stayed.
  auto after = co_await stored_object_size(*config.object_store, item.destination);
  // Without a size there is nothing to book, so the outcome stays as it was and only the log tells
  // of it.
  if (!after) {
    warn("cloud_move_orphan_unknown", after.error().message);
    co_return;
  }
  // Nothing there, or another size, means the copy half did not land and the destination needs no
  // settling.
  if (!*after || **after != item.object_size) co_return;
  if (before && *before == **after) co_return;  // the same size before: nothing tells them apart
  if (!before) {
    co_await drop_orphan_copy(config, item, **after, out);
    co_return;
  }
  // The new content has displaced an older object while the source stayed. With 4 bytes before and
  // a 10-byte item, 10 are booked and 4 released, so the account grows by 6.
  out.orphan_bytes = add_sat(out.orphan_bytes, **after);
  out.orphan_objects = add_sat(out.orphan_objects, 1);
  out.replaced_bytes = add_sat(out.replaced_bytes, *before);
  out.replaced_objects = add_sat(out.replaced_objects, 1);
}

}  // namespace

// Moves need no quota, since an object that only changes its key adds nothing. Usage changes
// solely through what was replaced and what a failure leaves behind, both gathered here for
// apply_move_usage.
asio::awaitable<MoveOutcome> move_cloud_objects(const CloudConfig& config, const std::vector<TransferItem>& items) {
  MoveOutcome out;
  std::vector<DoneMove> done;
  for (const auto& item : items) {
    auto held = co_await config.key_locks->lock(item.destination);
    auto before = co_await stored_object_size(*config.object_store, item.destination);
    // Stops before the rename: once the object is overwritten, its size could no longer be found
    // out and released.
    if (!before) {
      warn("cloud_move_error", before.error().message);
      out.failed = item.display_path;
      break;
    }
    auto renamed = co_await config.object_store->rename(item.source, item.destination);
    if (renamed) {
      out.moved = add_sat(out.moved, 1);
      // Markers are left out of the figures only. The record below still notes that one was
      // replaced, so that undoing it leaves the destination filled.
      if (*before && !item.marker) {
        out.replaced_bytes = add_sat(out.replaced_bytes, **before);
        out.replaced_objects = add_sat(out.replaced_objects, 1);
      }
      done.push_back(DoneMove{&item, before->has_value()});
      continue;
    }
    warn("cloud_move_error", "rename " + item.display_path + ": " + renamed.error().message);
    out.failed = item.display_path;
    // Called before the break, while this iteration still holds the destination's lock.
    co_await settle_failed_rename(config, item, *before, out);
    break;
  }
  if (!out.failed) co_return out;
  // The replaced totals stay as they are through the undo, because a replaced object is gone
  // whether or not its successor goes back.
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    auto undoing = undo_move(config, *it, out);
    if (!co_await std::move(undoing)) out.stranded = add_sat(out.stranded, 1);
  }
  co_return out;
}

asio::awaitable<void> apply_move_usage(const CloudConfig& config, std::string sub, MoveOutcome outcome) {
  // Release and orphans together, so the account never shows one without the other.
  auto job = [sub = std::move(sub), outcome](pqxx::connection& c) -> Result<void> {
    try {
      pqxx::work tx(c);
      const auto now = now_secs();
      // Releases first, because the release stops at 0. A row showing 3 bytes with 4 to release
      // and 10 to book ends at 10; the other order would give 9.
      tx.exec_params(RELEASE_USAGE, sub, saturate_i64(outcome.replaced_bytes), saturate_i64(outcome.replaced_objects),
                     now);
      // Skipped when there is nothing to book, as the statement would otherwise create an empty
      // row for an account that has none.
      if (outcome.orphan_bytes != 0 || outcome.orphan_objects != 0)
        tx.exec_params(BOOK_ORPHANS, sub, saturate_i64(outcome.orphan_bytes), saturate_i64(outcome.orphan_objects),
                       now);
      tx.commit();
    } catch (const std::exception&) {
    }
    return {};
  };
  (void)co_await with_cloud_connection(config, std::move(job));
}

asio::awaitable<CloudResult<void>> rewrite_moved_paths(const CloudConfig& config, std::string from, std::string to,
                                                       std::string sub) {
  auto job = [from = std::move(from), to = std::move(to), sub = std::move(sub)](pqxx::connection& c) -> Result<void> {
    try {
      // No surrounding transaction: each statement takes effect by itself.
      pqxx::nontransaction tx(c);
      // The statements share one parameter order, old path, new path, owner, which a further one
      // has to follow.
      for (const auto* statement : {&REWRITE_SHARES, &REWRITE_PORTALS, &REWRITE_PACKAGES})
        tx.exec_params(*statement, from, to, sub);
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("path rewrite", e));
    }
    return {};
  };
  auto done = co_await with_cloud_connection(config, std::move(job));
  if (!done) co_return std::unexpected(CloudError{CloudError::Internal{std::move(done.error())}});
  co_return CloudResult<void>{};
}

namespace {

// Plans, books, copies, then settles. Booking comes before the first copy, so while the run lasts
// the account may show too much but not too little. Copy asks for a paid caller, whereas move and
// rename take cloud_caller.
asio::awaitable<StringResponse> copy_reply(HubRequest& req, CopyMoveReq body) {
  auto user = paid_cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *req.state->cloud_store;
  // Read now, because the body is moved into the planning call on the next line.
  const bool dir = body.dir;
  auto plan = co_await plan_copy_move(config, user->sub, std::move(body));
  if (!plan) co_return cloud_error_reply(plan.error());
  // Checked ahead of the reservation, so an out-of-range total does not reach the usage row.
  if (plan->bytes > MAX_BOOKED_BYTES)
    co_return cloud_error_reply(CloudError{CloudError::BadRequest{"size is out of range"}});
  const auto limits = plan_limits(config, user->plan);
  auto booked = co_await reserve_copy_quota(config, user->sub, user->plan, limits, plan->bytes, plan->count);
  if (!booked) co_return cloud_error_reply(booked.error());
  const auto outcome = co_await copy_objects(config, plan->items);
  if (!outcome.failed) {
    // The plan was booked in full, so the old sizes come off again: 10 bytes copied over 4 book
    // 10, release 4 and leave a growth of 6.
    co_await release_object_usage(config, user->sub, outcome.replaced_bytes, outcome.replaced_objects);
    log_done("cloud_copy", user->sub, *plan, dir);
    co_return counted_reply(plan->count, plan->bytes);
  }
  // What stays booked is the net growth of the replacing copies; the created keys are gone again.
  const auto bytes = add_sat(sub_sat(plan->bytes, outcome.replacing_bytes), outcome.replaced_bytes);
  // Take items of 10, 20 and 30 bytes: the first replaces 4 bytes, the second is new, the third
  // fails. Of the 60 booked, 60 - 10 + 4 = 54 are released and 6 stay. Of the 3 objects, 3 - 1 + 1
  // = 3 are released, as the replaced one was counted before.
  const auto objects = add_sat(sub_sat(plan->count, outcome.replacing_objects), outcome.replaced_objects);
  co_await release_object_usage(config, user->sub, bytes, objects);
  json::Object failure;
  failure.set("error", std::string("copy failed"));
  failure.set("failed", *outcome.failed);
  co_return json_reply(500, json::to_string(failure));
}

asio::awaitable<StringResponse> move_reply(HubRequest& req, CopyMoveReq body) {
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *req.state->cloud_store;
  const bool dir = body.dir;
  auto plan = co_await plan_copy_move(config, user->sub, std::move(body));
  if (!plan) co_return cloud_error_reply(plan.error());
  auto outcome = co_await move_cloud_objects(config, plan->items);
  // Settled before the outcome is examined, since a failed run can have replaced objects or left
  // copies too.
  co_await apply_move_usage(config, user->sub, outcome);
  if (outcome.failed) co_return move_failed_reply(outcome);
  // Reached only when each item has moved, so shares, portals and packages keep the old path after
  // a failed run.
  auto rewritten = co_await rewrite_moved_paths(config, plan->from, plan->to, user->sub);
  if (!rewritten) co_return cloud_error_reply(rewritten.error());
  log_done("cloud_move", user->sub, *plan, dir);
  co_return counted_reply(plan->count, plan->bytes);
}

// Handles a single file and does not test whether the destination is free: an object at `to` is
// replaced and its size released by apply_move_usage. It calls collect_transfer_items directly, so
// it checks both paths itself.
asio::awaitable<StringResponse> rename_reply(HubRequest& req, RenameReq body) {
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *req.state->cloud_store;
  auto from = checked_cloud_path(body.from, false);
  auto to = checked_cloud_path(body.to, false);
  if (!from) co_return error_reply(from.error());
  if (!to) co_return error_reply(to.error());
  if (auto refusal = check_move_paths(*from, *to)) co_return json_error_reply(400, *refusal);
  auto plan = co_await collect_transfer_items(*config.object_store, user->sub, *from, *to, false, config.copy_max_bytes);
  if (!plan) co_return cloud_error_reply(plan.error());
  auto outcome = co_await move_cloud_objects(config, plan->items);
  co_await apply_move_usage(config, user->sub, outcome);
  if (outcome.failed) co_return move_failed_reply(outcome);
  // Uses the local paths, since only plan_copy_move fills in those of the plan.
  auto rewritten = co_await rewrite_moved_paths(config, *from, *to, user->sub);
  if (!rewritten) co_return cloud_error_reply(rewritten.error());
  co_return counted_reply(plan->count, plan->bytes);
}

}  // namespace

std::span<const Route> cloud_transfer_routes() {
  // Static, because the returned span only refers to the rows. Each row pairs a reader with the
  // reply that takes the type it produces.
  static constexpr Route ROWS[] = {
      {Method::Post, "/storage/rename", Guard::CloudAccount, BodyRule::Json, answer_after<read_rename_req, rename_reply>},
      {Method::Post, "/storage/move", Guard::CloudAccount, BodyRule::Json, answer_after<read_copy_move_req, move_reply>},
      {Method::Post, "/storage/copy", Guard::CloudAccount, BodyRule::Json, answer_after<read_copy_move_req, copy_reply>},
  };
  return ROWS;
}

}  // namespace quarn::hub
