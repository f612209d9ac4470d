/*
 * Keeps stored bytes and monthly traffic per account in Postgres, checks them against plan limits
 * and takes bookings back. An operation packs its statements into a job and awaits it through
 * with_cloud_connection, which supplies the connection. reserve_upload_quota books the whole
 * declared size up front; its pending row, if any, ends in hand_over_booking, which keeps the
 * totals, or in refund_pending_booking or a repeated reserve under the same id, which lower them.
 * For downloads, check_egress_allowance only compares and add_cloud_egress does the counting. The
 * reserve, the hand-over and the egress check report failures; the refunds, the release and the
 * egress count swallow them.
 */
#include "signal-server/cloud/cloud_accounting.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#ifdef QUARN_TEST_HOOKS
#include <signal.h>
#include <unistd.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <pqxx/pqxx>

#include "core/runtime.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/db/database.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/store/store_archive.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

using Lease = ConnectionPool::Lease;

// On conflict only the plan changes: the totals and updated_at of an existing row stay as they
// were.
const std::string UPSERT_PLAN =
    "INSERT INTO cloud_usage (user_sub, plan, updated_at) VALUES ($1,$2,$3) "
    "ON CONFLICT (user_sub) DO UPDATE SET plan = EXCLUDED.plan";
// Makes sure the month's row exists, because LOCK_TRAFFIC can lock only a row that is there and
// its caller demands exactly one.
const std::string ENSURE_TRAFFIC = "INSERT INTO cloud_traffic (user_sub, ym) VALUES ($1,$2) ON CONFLICT DO NOTHING";
const std::string LOCK_USAGE = "SELECT bytes FROM cloud_usage WHERE user_sub = $1 FOR UPDATE";
const std::string LOCK_TRAFFIC = "SELECT ingress FROM cloud_traffic WHERE user_sub = $1 AND ym = $2 FOR UPDATE";
const std::string BOOK_USAGE =
    "UPDATE cloud_usage SET bytes = GREATEST(0, bytes + $2), objects = GREATEST(0, objects + 1), updated_at = $3 "
    "WHERE user_sub = $1";
const std::string BOOK_INGRESS =
    "UPDATE cloud_traffic SET ingress = GREATEST(0, ingress + $3) WHERE user_sub = $1 AND ym = $2";
const std::string REFUND_USAGE =
    "UPDATE cloud_usage SET bytes = GREATEST(0, bytes - $2), objects = GREATEST(0, objects - 1) WHERE user_sub = $1";
const std::string REFUND_INGRESS =
    "UPDATE cloud_traffic SET ingress = GREATEST(0, ingress - $3) WHERE user_sub = $1 AND ym = $2";
const std::string NOTE_PENDING =
    "INSERT INTO cloud_upload_bookings (booking_id, user_sub, ym, bytes, run, booked_at) VALUES ($1,$2,$3,$4,$5,$6)";
// Deleting and reading the amounts is one statement, so of two callers racing for one id only one
// gets the row and acts on it. Callers read the columns by position: 0 user_sub, 1 ym, 2 bytes.
const std::string DROP_PENDING = "DELETE FROM cloud_upload_bookings WHERE booking_id = $1 RETURNING user_sub, ym, bytes";
const std::string READ_PLAN = "SELECT plan FROM cloud_usage WHERE user_sub = $1";
const std::string READ_EGRESS = "SELECT egress FROM cloud_traffic WHERE user_sub = $1 AND ym = $2";
// The sum is made inside the database, so two downloads ending together are both counted: 100
// stored, then 40 and 10 added, gives 150 in either order.
const std::string ADD_EGRESS =
    "INSERT INTO cloud_traffic (user_sub, ym, egress) VALUES ($1,$2,$3) "
    "ON CONFLICT (user_sub, ym) DO UPDATE SET egress = cloud_traffic.egress + EXCLUDED.egress";
const std::string RELEASE_USAGE =
    "UPDATE cloud_usage SET bytes = GREATEST(0, bytes - $2), objects = GREATEST(0, objects - $3), updated_at = $4 "
    "WHERE user_sub = $1";

// An overflow needs both operands to have the same sign, so the sign of b alone tells which end to
// stop at. INT64_MAX plus 1 stays INT64_MAX and still counts as past any smaller limit, where a
// wrapped negative sum would slip under it.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// The month's figure as the refusal shows it.
std::uint64_t shown(std::int64_t stored) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, stored)); }

// A non-zero limit that `total` goes past.
bool exceeds(std::int64_t total, std::uint64_t limit) { return limit != 0 && total > saturate_i64(limit); }

std::int64_t now_secs() { return static_cast<std::int64_t>(unix_now()); }

// The step prefix tells the failures apart in the text: reserve_upload_quota passes "pg tx" when
// the transaction cannot start and "pg" for anything after that.
Error pg_error(std::string_view step, const std::exception& e) {
  return Error(pg_failure_kind(e), std::string(step) + ": " + pg_message(e));
}

CloudError internal(Error e) { return CloudError{CloudError::Internal{std::move(e)}}; }

}  // namespace

// The minimum is taken before the cast: 2^63 becomes 2^63-1 here, while a bare cast would turn it
// negative.
std::int64_t saturate_i64(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, MAX_BOOKED_BYTES));
}

std::string traffic_month(std::chrono::system_clock::time_point now) {
  return utc_month_key(static_cast<std::int64_t>(unix_seconds(now)));
}

std::string traffic_month() { return traffic_month(std::chrono::system_clock::now()); }

// There are three outcomes in two layers: an error of the outer Result is a database failure and
// becomes Internal, a filled optional inside it is a refusal over quota, and an empty optional
// means the booking is committed. `config` is held by reference and must outlive the coroutine.
asio::awaitable<CloudResult<void>> reserve_upload_quota(const CloudConfig& config, std::string sub, Plan plan,
                                                        CloudLimits limits, std::string month, std::uint64_t size,
                                                        std::optional<PendingBooking> pending) {
  // Refused instead of saturated, since a saturated figure would book less than was declared. Past
  // this check the cast to a signed value in the capture loses nothing.
  if (size > MAX_BOOKED_BYTES) co_return std::unexpected(CloudError{CloudError::BadRequest{"declared size is out of range"}});
  auto job = [sub = std::move(sub), word = std::string(quarn::auth::plan_name(plan)), limits, month = std::move(month),
              size = static_cast<std::int64_t>(size),
              pending = std::move(pending)](pqxx::connection& c) -> Result<std::optional<CloudError>> {
    // Declared outside both try blocks so that it lives until the job returns. Any return without
    // a commit destroys it there, which rolls everything back.
    std::optional<pqxx::work> tx;
    try {
      tx.emplace(c);
    } catch (const std::exception& e) {
      return std::unexpected(pg_error("pg tx", e));
    }
    try {
      const auto now = now_secs();
      // This creates the usage row that LOCK_USAGE needs and, when it exists already, locks it. It
      // has to come before ENSURE_TRAFFIC to keep the order of usage before traffic.
      tx->exec_params(UPSERT_PLAN, sub, word, now);
      tx->exec_params(ENSURE_TRAFFIC, sub, month);
      // A row under the same id is an earlier booking of the same begin whose record was never
      // written (its run died, or its hand-over has yet to find that this one took it back):
      // given back here, so the begin sent again books once.
      if (pending) {
        // Runs before the totals are read, so the old booking does not count against the new one.
        // With 100 stored, 40 of it from the earlier begin, and a limit of 120, a repeated begin
        // of 40 sees 60 and fits; without this step it would see 140 and be refused. If the new
        // booking is refused, the rollback restores the old row and its amounts too.
        const auto prior = tx->exec_params(DROP_PENDING, pending->id);
        if (!prior.empty()) {
          // The refund goes to the account and month in the old row, not to the current ones: a
          // begin first sent in January and repeated in February lowers January's ingress.
          const auto bytes = prior[0][2].as<std::int64_t>();
          tx->exec_params(REFUND_USAGE, prior[0][0].as<std::string>(), bytes);
          tx->exec_params(REFUND_INGRESS, prior[0][0].as<std::string>(), prior[0][1].as<std::string>(), bytes);
        }
      }
      // exec_params1 throws unless exactly one row comes back. FOR UPDATE holds both rows until
      // the transaction ends, so the figures checked below are the ones the updates add to.
      const auto stored = tx->exec_params1(LOCK_USAGE, sub)[0].as<std::int64_t>();
      const auto ingress = tx->exec_params1(LOCK_TRAFFIC, sub, month)[0].as<std::int64_t>();
      // A refusal returns with the transaction open: its end rolls the new rows back too.
      if (exceeds(add_saturating(stored, size), limits.storage_bytes))
        return CloudError{CloudError::QuotaExceeded{shown(stored), limits.storage_bytes}};
      // A total equal to the limit passes: with 60 booked and a limit of 100, 40 more is accepted
      // and 41 is refused.
      if (exceeds(add_saturating(ingress, size), limits.ingress_bytes))
        return CloudError{CloudError::TrafficExceeded{"ingress", shown(ingress), limits.ingress_bytes}};
      tx->exec_params(BOOK_USAGE, sub, size, now);
      tx->exec_params(BOOK_INGRESS, sub, month, size);
      if (pending) tx->exec_params(NOTE_PENDING, pending->id, sub, month, size, pending->run, now);
      tx->commit();
      return std::optional<CloudError>();
    } catch (const std::exception& e) {
      return std::unexpected(pg_error("pg", e));
    }
  };
  auto booked = co_await with_cloud_connection(config, std::move(job));
  if (!booked) co_return std::unexpected(internal(std::move(booked.error())));
  // The first star opens the Result, the second the optional that holds the refusal.
  if (*booked) co_return std::unexpected(std::move(**booked));
#ifdef QUARN_TEST_HOOKS
  // Tests of the program see what a process killed right after a booking leaves behind.
  if (config.die_after_booking) ::kill(::getpid(), SIGKILL);
#endif
  co_return CloudResult<void>{};
}

asio::awaitable<Result<void>> hand_over_booking(const CloudConfig& config, std::string id) {
  auto job = [id = std::move(id)](pqxx::connection& c) -> Result<void> {
    try {
      // A single statement needs no transaction of its own: it takes effect at once and there is
      // no commit to forget.
      pqxx::nontransaction tx(c);
      // The returned amounts are ignored on purpose of the hand-over: only the row goes, and the
      // totals stay booked.
      if (tx.exec_params(DROP_PENDING, id).empty()) return fail(ErrorKind::Conflict, "the booking has no row");
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(pg_error("pg", e));
    }
  };
  co_return co_await with_cloud_connection(config, std::move(job));
}

asio::awaitable<void> refund_pending_booking(const CloudConfig& config, std::string id) {
  // The row and the refund together: a row that outlived its refund would be given back again.
  auto job = [id = std::move(id)](pqxx::connection& c) -> Result<void> {
    try {
      pqxx::work tx(c);
      const auto rows = tx.exec_params(DROP_PENDING, id);
      // Without a row there is nothing to lower, and ending the transaction uncommitted changes
      // nothing. This makes a repeated call harmless to the totals.
      if (rows.empty()) return {};
      const auto sub = rows[0][0].as<std::string>();
      const auto month = rows[0][1].as<std::string>();
      const auto bytes = rows[0][2].as<std::int64_t>();
      // Usage before traffic, the same lock order as in reserve_upload_quota.
      tx.exec_params(REFUND_USAGE, sub, bytes);
      tx.exec_params(REFUND_INGRESS, sub, month, bytes);
      tx.commit();
    } catch (const std::exception&) {
    }
    return {};
  };
  (void)co_await with_cloud_connection(config, std::move(job));
}

// With 100 reserved and 30 kept, storage drops by 100 and ingress by 70, so the 30 bytes that
// arrived stay counted as traffic. No row marks the refund as done, so each call lowers the totals
// again; call it once per booking.
asio::awaitable<void> refund_upload_usage(const CloudConfig& config, std::string sub, std::string month,
                                          std::uint64_t reserved, std::uint64_t kept) {
  // Both statements or neither: a refund of storage without its traffic would be a wrong total.
  auto job = [sub = std::move(sub), month = std::move(month), reserved = saturate_i64(reserved),
              kept = saturate_i64(kept)](pqxx::connection& c) -> Result<void> {
    try {
      pqxx::work tx(c);
      tx.exec_params(REFUND_USAGE, sub, reserved);
      // Both operands lie between 0 and 2^63-1 after saturating, so the difference cannot
      // overflow, even when it is negative.
      tx.exec_params(REFUND_INGRESS, sub, month, reserved - kept);
      tx.commit();
    } catch (const std::exception&) {
    }
    return {};
  };
  (void)co_await with_cloud_connection(config, std::move(job));
}

asio::awaitable<CloudResult<void>> check_egress_allowance(const CloudConfig& config, std::string sub,
                                                          std::optional<Plan> plan, std::string month,
                                                          std::uint64_t size) {
  // The defaults are the answers for absent rows: the free plan and nothing sent yet.
  struct Figures {
    Plan plan = Plan::Free;
    std::int64_t egress = 0;
  };
  // The limits depend on the plan the first statement settles, so both reads share one job.
  auto job = [&config, sub = std::move(sub), plan, month = std::move(month)](pqxx::connection& c) -> Result<Figures> {
    Figures out;
    try {
      pqxx::nontransaction tx(c);
      if (plan) {
        out.plan = *plan;
        // The failed write can be ignored only because this is a nontransaction: inside a real
        // transaction Postgres would refuse the egress read that follows. A lost connection is not
        // an sql_error and reaches the outer handler.
        try {
          tx.exec_params(UPSERT_PLAN, sub, std::string(quarn::auth::plan_name(*plan)), now_secs());
        } catch (const pqxx::sql_error&) {
        }
      } else {
        const auto rows = tx.exec_params(READ_PLAN, sub);
        if (!rows.empty()) out.plan = quarn::auth::parse_plan(rows[0][0].as<std::string>());
      }
      // Without an egress limit the traffic read is skipped. The egress of 0 returned here does no
      // harm, since a limit of 0 passes every size below.
      if (plan_limits(config, out.plan).egress_bytes == 0) return out;
      const auto rows = tx.exec_params(READ_EGRESS, sub, month);
      if (!rows.empty()) out.egress = rows[0][0].as<std::int64_t>();
      return out;
    } catch (const std::exception& e) {
      return std::unexpected(pg_error("pg", e));
    }
  };
  auto figures = co_await with_cloud_connection(config, std::move(job));
  if (!figures) co_return std::unexpected(internal(std::move(figures.error())));
  const auto limit = plan_limits(config, figures->plan).egress_bytes;
  if (exceeds(add_saturating(figures->egress, saturate_i64(size)), limit))
    co_return std::unexpected(CloudError{CloudError::TrafficExceeded{"egress", shown(figures->egress), limit}});
  co_return CloudResult<void>{};
}

asio::awaitable<void> add_cloud_egress(const CloudConfig& config, std::string sub, std::string month,
                                       std::uint64_t bytes) {
  if (bytes == 0) co_return;
  auto job = [sub = std::move(sub), month = std::move(month), bytes = saturate_i64(bytes)](pqxx::connection& c) -> Result<void> {
    try {
      pqxx::nontransaction tx(c);
      tx.exec_params(ADD_EGRESS, sub, month, bytes);
    } catch (const std::exception&) {
    }
    return {};
  };
  (void)co_await with_cloud_connection(config, std::move(job));
}

// The shared pointer lives in the coroutine's own frame, so the config that add_cloud_egress takes
// by reference stays alive until the update is done, whoever else lets go of it.
asio::awaitable<void> add_cloud_egress_detached(std::shared_ptr<const CloudConfig> config, std::string sub,
                                                std::string month, std::uint64_t bytes) {
  co_await add_cloud_egress(*config, std::move(sub), std::move(month), bytes);
}

asio::awaitable<void> release_object_usage(const CloudConfig& config, std::string sub, std::uint64_t bytes,
                                           std::uint64_t objects) {
  auto job = [sub = std::move(sub), bytes = saturate_i64(bytes), objects = saturate_i64(objects)](pqxx::connection& c) -> Result<void> {
    try {
      pqxx::nontransaction tx(c);
      // Bytes and objects are each stopped at 0 on their own, so a count that is already too low
      // does not keep the other from dropping by its full amount.
      tx.exec_params(RELEASE_USAGE, sub, bytes, objects, now_secs());
    } catch (const std::exception&) {
    }
    return {};
  };
  (void)co_await with_cloud_connection(config, std::move(job));
}

}  // namespace quarn::hub
