#pragma once
// The identity-tag service's store: its five tables, the record every tag route reaches them
// through (pool, once-only schema, per-caller budgets, sweeper flag), the statement runner that
// turns the driver's exceptions into values, the offer lifetime and the hourly table sweeper.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <pqxx/except>
#include <pqxx/nontransaction>
#include <pqxx/transaction>

#include "core/async/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "signal-server/db/database.hpp"

namespace quarn::hub {

// Five tables and their indexes, each IF NOT EXISTS; sent as one simple-query text, so the server
// runs it as one implicit transaction and a failure leaves nothing behind. Existing tables are
// never altered.
extern const char* const TAG_SCHEMA;

inline constexpr std::int64_t TAG_OFFER_TTL_DEFAULT_SECS = 604800;
inline constexpr std::int64_t TAG_ACCEPTED_LIMIT_SECS = 604800;  // accepted but never completed
inline constexpr std::int64_t TAG_RETENTION_SECS = 2592000;      // final offers and every message
inline constexpr std::chrono::seconds TAG_SWEEP_INTERVAL{3600};

// A rate-limited route's budget: requests per minute per caller, shared by routes of one bucket.
struct TagBudget {
  std::string_view bucket;
  double per_minute = 0;
};
inline constexpr TagBudget TAG_CLAIM_BUDGET{"claim", 10};
inline constexpr TagBudget TAG_PROFILE_KEY_BUDGET{"profilekey", 10};
inline constexpr TagBudget TAG_LOOKUP_BUDGET{"lookup", 30};
inline constexpr TagBudget TAG_CONTACT_BUDGET{"contact", 20};
inline constexpr TagBudget TAG_OFFER_BUDGET{"offer", 20};
inline constexpr TagBudget TAG_MESSAGE_BUDGET{"message", 60};

// The table is pruned only while it holds more keys than this, of entries idle this long.
inline constexpr std::size_t TAG_LIMITER_PRUNE_ABOVE = 4096;
inline constexpr std::chrono::seconds TAG_LIMITER_IDLE{600};

struct RateBucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point last{};
};

// Token buckets by "bucket:subject": full at first, refilled continuously at the allowance per
// minute. One mutex, held for one check only.
class TagLimiter {
 public:
  explicit TagLimiter(Clock* clock = nullptr) : clock_(clock) {}
  TagLimiter(const TagLimiter&) = delete;
  TagLimiter& operator=(const TagLimiter&) = delete;

  // Takes one token when there is one; a refusal takes nothing.
  bool allow(std::string_view bucket, std::string_view subject, double per_minute);
  std::size_t size() const;
  bool holds(std::string_view bucket, std::string_view subject) const;

 private:
  Clock& clock() const { return clock_ ? *clock_ : app_clock(); }
  Clock* clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, RateBucket> buckets_;
};

// The driver's exception as a value: its SQLSTATE when the server sent one, 08006 for a lost
// connection, XX000 otherwise. Unique and other integrity violations are of kind Conflict.
PgError pg_error_of(const std::exception& e);

// A pooled connection owned by one request; shared only so blocking steps can hold it.
using TagConn = std::shared_ptr<ConnectionPool::Lease>;

// `body(tx)` with a `Tx` (pqxx::nontransaction or pqxx::work) opened on `c`, exceptions as
// PgError; a transaction the body leaves open (or a throw) is rolled back.
template <class Tx, class F>
PgResult<std::invoke_result_t<F, Tx&>> run_tag_body(pqxx::connection& c, F& body) {
  try {
    Tx tx(c);
    if constexpr (std::is_void_v<std::invoke_result_t<F, Tx&>>) {
      body(tx);
      return {};
    } else {
      return body(tx);
    }
  } catch (const std::exception& e) {
    return std::unexpected(pg_error_of(e));
  }
}

// run_tag_body on the request's connection, on the blocking pool.
template <class Tx, class F>
auto tag_on_connection(TagConn conn, F body) -> boost::asio::awaitable<PgResult<std::invoke_result_t<F, Tx&>>> {
  auto job = [conn = std::move(conn), body = std::move(body)]() mutable { return run_tag_body<Tx>(**conn, body); };
  auto out = co_await spawn_blocking(std::move(job));
  co_return out;
}

// Each statement of `body(pqxx::nontransaction&)` in autocommit.
template <class F>
auto tag_exec(TagConn conn, F body) {
  return tag_on_connection<pqxx::nontransaction>(std::move(conn), std::move(body));
}

// `body(pqxx::work&)` as one transaction; the body commits when it has something to keep.
template <class F>
auto tag_transact(TagConn conn, F body) {
  return tag_on_connection<pqxx::work>(std::move(conn), std::move(body));
}

// At most one row of a lookup; more is a database error (cardinality violation).
const pqxx::result& at_most_one_row(const pqxx::result& rows);
// That error as a value.
PgError too_many_rows();

// Test seams: called on the blocking step just before the named statement ("claim_insert",
// "check_held", "suggest_taken", "own_tag", "trust_first_row", "trust_second_row") runs; a driver error thrown here is that statement's failure.
struct TagSeams {
  std::function<void(std::string_view statement)> before;
  void operator()(std::string_view statement) const {
    if (before) before(statement);
  }
};

class PgPipeline;

class TagService {
 public:
  // How the sweeper is started: detached on `ex` by default; tests replace it to watch the start.
  using SweeperStart = std::function<void(std::shared_ptr<ConnectionPool>, const boost::asio::any_io_executor& ex)>;

  // `clock` (the app clock when null) drives the budgets.
  explicit TagService(std::shared_ptr<ConnectionPool> db_pool, Clock* clock = nullptr);
  TagService(const TagService&) = delete;
  TagService& operator=(const TagService&) = delete;

  const std::shared_ptr<ConnectionPool> pool;
  const std::shared_ptr<PgPipeline> lookups;  // hot single-statement reads, beside the pool
  AsyncMutex schema_permit;  // one schema run at a time
  std::atomic<bool> schema_ready{false};
  TagLimiter limiter;
  std::atomic<bool> sweeper_started{false};
  SweeperStart start_sweeper;
  TagSeams seams;
};

// The stem of the handles proposed for `base`: cut at the first "+", runs of anything but a-z,
// A-Z and 0-9 as one "_", no "_" at either end, "u" before a leading digit, at most 32 characters;
// "user" when fewer than 3 remain. Pure.
std::string suggestion_base(std::string_view base);

// Up to 5 free, unreserved handles near `base` in a fixed order of 20 candidates: the stem, the
// stem with "_1" to "_9", then ten two-digit suffixes spread by the base's byte sum. One statement
// on `conn` checks them all.
boost::asio::awaitable<PgResult<std::vector<std::string>>> suggest_tags(TagConn conn, std::string base,
                                                                        TagSeams seams = {});

// QUARN_TAG_OFFER_TTL_SECS, read at every call: a whole signed decimal of 1 or more, nothing
// trimmed; anything else gives the default.
std::int64_t tag_offer_ttl_secs();

// One pass at `now` (Unix seconds): overdue open offers and stale accepted ones expire, final
// offers and messages past retention go. Each statement runs on its own; one that fails does not
// stop the others. Blocking.
void sweep_tag_tables_pass(ConnectionPool& pool, std::int64_t now);

// A pass now and then every hour, for the life of the runtime; nothing is reported.
boost::asio::awaitable<void> sweep_tag_tables(std::shared_ptr<ConnectionPool> pool);

}  // namespace quarn::hub
