/*
 * Provides the groundwork for the tag tables: their schema, the per-caller rate limiter, the
 * translation of driver exceptions into PgError, and the periodic sweep. TagService ties these
 * together by holding the pool, the pipelined lookups, the limiter and the function that starts
 * the sweeper. Once started, the sweeper is a detached coroutine that shares ownership of the pool
 * and hands each pass to a blocking job. The limiter guards its buckets with a mutex, so callers
 * may come from several threads.
 */
#include "signal-server/tag/tag.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/env.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/db/pg_pipeline.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

// Each statement uses IF NOT EXISTS, so the script can run again on a database that has the
// tables. For the same reason, editing a column here does not change a table that already exists.
// In tag_messages, seq gives an order that created_at, with its whole numbers, cannot guarantee,
// and the partial index covers only undelivered rows.
const char* const TAG_SCHEMA =
    "CREATE TABLE IF NOT EXISTS tag_users ("
    "user_sub TEXT PRIMARY KEY,"
    "tag TEXT NOT NULL UNIQUE,"
    "enabled BOOLEAN NOT NULL DEFAULT TRUE,"
    "pubkey TEXT,"
    "pubkey_set_at BIGINT,"
    "created_at BIGINT NOT NULL,"
    "updated_at BIGINT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS tag_contacts ("
    "owner_sub TEXT NOT NULL,"
    "peer_sub TEXT NOT NULL,"
    "state TEXT NOT NULL,"
    "created_at BIGINT NOT NULL,"
    "updated_at BIGINT NOT NULL,"
    "PRIMARY KEY (owner_sub, peer_sub));\n"
    "CREATE INDEX IF NOT EXISTS idx_tag_contacts_peer ON tag_contacts (peer_sub);\n"
    "CREATE TABLE IF NOT EXISTS tag_offers ("
    "id TEXT PRIMARY KEY,"
    "sender_sub TEXT NOT NULL,"
    "recipient_sub TEXT NOT NULL,"
    "files_json TEXT NOT NULL,"
    "file_count INT NOT NULL,"
    "total_bytes BIGINT NOT NULL,"
    "state TEXT NOT NULL DEFAULT 'created',"
    "room_token TEXT,"
    "created_at BIGINT NOT NULL,"
    "updated_at BIGINT NOT NULL,"
    "expires_at BIGINT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_tag_offers_recipient ON tag_offers (recipient_sub, state);\n"
    "CREATE INDEX IF NOT EXISTS idx_tag_offers_sender ON tag_offers (sender_sub, state);\n"
    "CREATE TABLE IF NOT EXISTS tag_messages ("
    "id TEXT PRIMARY KEY,"
    "seq BIGSERIAL,"
    "sender_sub TEXT NOT NULL,"
    "recipient_sub TEXT NOT NULL,"
    "body TEXT NOT NULL,"
    "created_at BIGINT NOT NULL,"
    "delivered_at BIGINT);\n"
    "CREATE INDEX IF NOT EXISTS idx_tag_messages_undelivered ON tag_messages (recipient_sub, seq) "
    "WHERE delivered_at IS NULL;\n"
    "CREATE INDEX IF NOT EXISTS idx_tag_messages_pair ON tag_messages (sender_sub, recipient_sub, seq);\n"
    "CREATE TABLE IF NOT EXISTS profile_keys ("
    "user_sub TEXT PRIMARY KEY,"
    "key BYTEA NOT NULL,"
    "gen INT NOT NULL DEFAULT 1,"
    "created TIMESTAMPTZ NOT NULL DEFAULT now(),"
    "rotated TIMESTAMPTZ);\n";

namespace {

// Joins the two parts as "bucket:subject". Different pairs get different keys as long as bucket
// names contain no colon.
std::string bucket_key(std::string_view bucket, std::string_view subject) {
  std::string key;
  key.reserve(bucket.size() + 1 + subject.size());
  key.append(bucket).append(":").append(subject);
  return key;
}

// The client library drops the server's code for a few of the errors it throws as their own
// classes; each of those classes stands for exactly one code.
std::string code_of_class(const std::exception& e) {
  if (dynamic_cast<const pqxx::insufficient_privilege*>(&e)) return "42501";
  if (dynamic_cast<const pqxx::undefined_table*>(&e)) return "42P01";
  if (dynamic_cast<const pqxx::undefined_column*>(&e)) return "42703";
  if (dynamic_cast<const pqxx::undefined_function*>(&e)) return "42883";
  if (dynamic_cast<const pqxx::unique_violation*>(&e)) return "23505";
  if (dynamic_cast<const pqxx::foreign_key_violation*>(&e)) return "23503";
  if (dynamic_cast<const pqxx::not_null_violation*>(&e)) return "23502";
  if (dynamic_cast<const pqxx::check_violation*>(&e)) return "23514";
  if (dynamic_cast<const pqxx::deadlock_detected*>(&e)) return "40P01";
  if (dynamic_cast<const pqxx::serialization_failure*>(&e)) return "40001";
  // Empty means no class matched, and pg_error_of then goes on to its own fallbacks.
  return {};
}

void start_detached_sweeper(std::shared_ptr<ConnectionPool> pool, const asio::any_io_executor& ex) {
  asio::co_spawn(ex, sweep_tag_tables(std::move(pool)), asio::detached);
}

}  // namespace

// A token bucket per bucket and subject that starts full with per_minute tokens and refills evenly
// up to that same cap. At 30 per minute, a bucket holding 0.2 tokens gains 2 after four seconds,
// and the call takes one and leaves 1.2. A rate below 1 admits nothing, since the cap never
// reaches a whole token.
bool TagLimiter::allow(std::string_view bucket, std::string_view subject, double per_minute) {
  std::lock_guard lock(mutex_);
  const auto now = clock().mono_now();
  // The full scan runs only once the map has grown past the threshold, and it removes idle entries
  // alone, so busy ones can keep the map above it. It has to come before the insertion, whose
  // iterator is used afterwards.
  if (buckets_.size() > TAG_LIMITER_PRUNE_ABOVE)
    std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.last >= TAG_LIMITER_IDLE; });
  auto [it, fresh] = buckets_.try_emplace(bucket_key(bucket, subject), RateBucket{per_minute, now});
  auto& b = it->second;
  if (!fresh && b.last < now) {
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(per_minute, b.tokens + elapsed * per_minute / 60.0);
  }
  // Moves forward on refused calls too. The refill is already added to tokens, so frequent retries
  // neither lose it nor count it twice.
  b.last = now;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

std::size_t TagLimiter::size() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

// Only looks: unlike allow, it neither creates a bucket nor takes a token.
bool TagLimiter::holds(std::string_view bucket, std::string_view subject) const {
  std::lock_guard lock(mutex_);
  return buckets_.contains(bucket_key(bucket, subject));
}

// Tries the server's own code first, then the code implied by the exception class, then a lost
// connection, and finally the general XX000. Codes starting with 23 are constraint violations and
// become Conflict, so 23505 is a Conflict while 40001 stays Io.
PgError pg_error_of(const std::exception& e) {
  auto text = pg_message(e);
  if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e)) {
    auto state = sql->sqlstate();
    if (state.empty()) state = code_of_class(e);
    if (state.size() == 5) {
      const auto kind = state.starts_with("23") ? ErrorKind::Conflict : ErrorKind::Io;
      return PgError(kind, std::move(state), std::move(text));
    }
  }
  if (dynamic_cast<const pqxx::broken_connection*>(&e)) return PgError(ErrorKind::Unreachable, "08006", std::move(text));
  return PgError(ErrorKind::Io, "XX000", std::move(text));
}

// No rows is fine; only a second row throws. The exception carries 21000, so pg_error_of gives it
// the same kind and code as too_many_rows. The argument itself is returned, so it must outlive the
// use of the result.
const pqxx::result& at_most_one_row(const pqxx::result& rows) {
  if (rows.size() > 1) throw pqxx::sql_error("query returned more than one row", "", "21000");
  return rows;
}

PgError too_many_rows() { return PgError(ErrorKind::Io, "21000", "query returned more than one row"); }

// The pipeline is built from the member pool because db_pool has already been moved from, which
// requires pool to be declared before lookups. Without a pool, lookups stays null as well.
TagService::TagService(std::shared_ptr<ConnectionPool> db_pool, Clock* clock)
    : pool(std::move(db_pool)),
      lookups(pool ? std::make_shared<PgPipeline>(pool->conninfo()) : nullptr),
      limiter(clock),
      start_sweeper(start_detached_sweeper) {}

// Anything but a whole number of at least 1 gives the default: "+900" is 900, while "0", "12h" and
// an overflowing value fall back.
std::int64_t tag_offer_ttl_secs() {
  const auto value = utf8_value(env_value("QUARN_TAG_OFFER_TTL_SECS"));
  if (!value) return TAG_OFFER_TTL_DEFAULT_SECS;
  std::string_view text = *value;
  // from_chars takes a leading "-" but not a "+", which the accepted form also allows.
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (plus && (text.empty() || text.front() == '-')) return TAG_OFFER_TTL_DEFAULT_SECS;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return TAG_OFFER_TTL_DEFAULT_SECS;
  return n;
}

// Blocks on the database, so it belongs on a blocking thread. If no connection can be had, the
// pass is skipped.
void sweep_tag_tables_pass(ConnectionPool& pool, std::int64_t now) {
  auto lease = pool.acquire();
  if (!lease) return;
  // A row exactly thirty days old is past its retention and goes in this pass.
  const std::int64_t retained_from = now - TAG_RETENTION_SECS + 1;
  struct Step {
    const char* sql;
    std::int64_t first;
    std::optional<std::int64_t> second;
  };
  // Expiring comes before deleting, and it sets updated_at to now. An offer expired in this pass
  // is therefore not deleted by it but stays for the full retention time, counted from its expiry.
  const Step steps[] = {
      {"UPDATE tag_offers SET state = 'expired', updated_at = $1 "
       "WHERE state IN ('created','delivered') AND expires_at < $1",
       now, std::nullopt},
      {"UPDATE tag_offers SET state = 'expired', updated_at = $1 WHERE state = 'accepted' AND updated_at < $2", now,
       now - TAG_ACCEPTED_LIMIT_SECS},
      {"DELETE FROM tag_offers WHERE state IN ('declined','canceled','expired','done') AND updated_at < $1",
       retained_from, std::nullopt},
      {"DELETE FROM tag_messages WHERE created_at < $1", retained_from, std::nullopt},
  };
  for (const auto& step : steps) {
    // Autocommit, one statement each: a failure here must not undo or block the others.
    try {
      pqxx::nontransaction tx(**lease);
      // The number of bound values must match the placeholders in the statement, or PostgreSQL
      // rejects it.
      if (step.second)
        tx.exec_params(step.sql, step.first, *step.second);
      else
        tx.exec_params(step.sql, step.first);
    } catch (const std::exception&) {
      // An error on an open connection costs only its own step. On a closed one the remaining
      // steps would fail too, so they are left to the next pass.
      if (!(*lease)->is_open()) return;
    }
  }
}

asio::awaitable<void> sweep_tag_tables(std::shared_ptr<ConnectionPool> pool) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  while (true) {
    const auto now = static_cast<std::int64_t>(unix_now_seconds());
    // The job holds its own reference to the pool, which keeps it alive until the pass is over.
    auto pass = [pool, now]() -> Result<void> {
      sweep_tag_tables_pass(*pool, now);
      return {};
    };
    (void)co_await spawn_blocking(std::move(pass));
    // Armed only after the pass has ended, so the interval runs from one pass's end to the next
    // one's start and two never overlap.
    timer.expires_after(TAG_SWEEP_INTERVAL);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the runtime is shutting down
  }
}

}  // namespace quarn::hub
