/*
 * Keeps the session history in PostgreSQL: each ended session becomes one row, written on the
 * blocking pool over a leased connection. `history_db` hands out those leases, creates the tables
 * on first use and starts the retention task. When the database cannot be reached, rows go to a
 * bounded in-memory queue and a single `pending_writer` task retries until it is empty. Copies of
 * a `HistoryStore` work on one `shared` record, whose `pending_mutex` covers the queue, its writer
 * flag and its drop count.
 */
#include "signal-server/store/store.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <pqxx/except>
#include <pqxx/nontransaction>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/store/store_retention.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

// Can be run again on an existing database. `CREATE TABLE IF NOT EXISTS` leaves an older
// `sessions` table as it is, so the `ALTER` lines add the columns it may lack; a new column
// belongs in both places, and in `INSERT_ROW` if it is to be filled.
const char* const SESSIONS_SCHEMA =
    "CREATE TABLE IF NOT EXISTS sessions ("
    "id BIGSERIAL PRIMARY KEY,"
    "session_id BIGINT,"
    "user_sub TEXT,"
    "username TEXT,"
    "plan TEXT NOT NULL DEFAULT 'free',"
    "ip TEXT,"
    "country TEXT,"
    "city TEXT,"
    "role TEXT,"
    "transport TEXT,"
    "bytes BIGINT NOT NULL DEFAULT 0,"
    "connected_at BIGINT NOT NULL,"
    "disconnected_at BIGINT,"
    "app_version TEXT,"
    "platform TEXT,"
    "sig_rev INT,"
    "wire_rev INT,"
    "rejected TEXT,"
    "rungs TEXT);\n"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS app_version TEXT;\n"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS platform TEXT;\n"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS sig_rev INT;\n"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS wire_rev INT;\n"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS rejected TEXT;\n"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS rungs TEXT;\n"
    "CREATE INDEX IF NOT EXISTS idx_sessions_user ON sessions (user_sub);\n"
    "CREATE INDEX IF NOT EXISTS idx_sessions_country ON sessions (country);\n"
    "CREATE INDEX IF NOT EXISTS idx_sessions_connected ON sessions (connected_at);\n"
    "CREATE TABLE IF NOT EXISTS history_imports ("
    "content_sha256 TEXT PRIMARY KEY,"
    "path TEXT NOT NULL,"
    "rows BIGINT NOT NULL,"
    "imported_at BIGINT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS history_erasures ("
    "subject_sha256 TEXT PRIMARY KEY,"
    "erased_at BIGINT NOT NULL);\n";

namespace {

// The 18 placeholders are matched by position with the values `session_row_params` pushes, so the
// two must change together.
constexpr const char* INSERT_ROW =
    "INSERT INTO sessions (session_id,user_sub,username,plan,ip,country,city,role,transport,bytes,connected_at,"
    "disconnected_at,app_version,platform,sig_rev,wire_rev,rejected,rungs) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18)";

// The columns are INT; a larger revision would make the whole insert fail and lose the row.
std::string rev_text(std::uint32_t rev) {
  // For example, 3000000000 is stored as 2147483647, while 7 stays 7.
  return std::to_string(std::min<std::uint32_t>(rev, std::numeric_limits<std::int32_t>::max()));
}

// Values travel as text and an empty optional becomes NULL. The pushes follow the column order of
// `INSERT_ROW`; swapping two text fields would raise no error and store them in the wrong columns.
PgParams session_row_params(const LiveSession& s) {
  const auto bytes = std::min<std::uint64_t>(s.bytes, static_cast<std::uint64_t>(HISTORY_BYTES_CAP));
  PgParams p;
  p.push_back(std::to_string(static_cast<std::int64_t>(s.id)));
  p.push_back(s.user_sub);
  p.push_back(s.username);
  p.push_back(s.plan);
  // An unknown address is stored as NULL rather than as an empty string.
  p.push_back(s.ip.empty() ? std::nullopt : std::optional<std::string>(s.ip));
  p.push_back(s.country);
  p.push_back(s.city);
  p.push_back(s.role);
  p.push_back(s.transport);
  p.push_back(std::to_string(bytes));
  p.push_back(std::to_string(s.connected_at));
  // Fills `disconnected_at`: the session's end is the last time it was seen.
  p.push_back(std::to_string(s.last_seen));
  p.push_back(s.app_version);
  p.push_back(s.platform);
  p.push_back(s.sig_rev ? std::optional<std::string>(rev_text(*s.sig_rev)) : std::nullopt);
  p.push_back(s.wire_rev ? std::optional<std::string>(rev_text(*s.wire_rev)) : std::nullopt);
  p.push_back(s.rejected);
  // A session without a rung list gets NULL, which stays distinct from the JSON array written for
  // a list that is present.
  p.push_back(s.rungs ? std::optional<std::string>(encode_rungs(*s.rungs)) : std::nullopt);
  return p;
}

void start_retention_task(const HistoryStore& store, const asio::any_io_executor& ex) {
  asio::co_spawn(ex, history_retention_task(store), asio::detached);
}

}  // namespace

// Starts no retention task, since there is no executor here; it leaves `start_retention` as a hook
// that the first successful `history_db` call fires.
HistoryStore open_history_store(const std::optional<std::string>& pg_url, const Console& console, EnvLookup env) {
  HistoryStore store;
  store.shared->console = console;
  store.shared->env = std::move(env);
  store.shared->start_retention = start_retention_task;
  store.pool = open_database(pg_url, console, HISTORY_POOL_SIZE).pool;
  return store;
}

namespace {

// The history tables exist once this has run on a leased connection (once per process).
Result<HistoryConn> with_history_schema(const HistoryStore& store, Result<HistoryConn> conn) {
  auto& shared = *store.shared;
  // Every failed lease becomes `Unreachable`, the kind that makes `insert_session_row` queue its
  // row instead of giving it up.
  if (!conn) return fail(ErrorKind::Unreachable, "pg pool: " + one_line(conn.error().message));
  if (shared.schema_ready.load(std::memory_order_acquire)) return conn;
  std::lock_guard lock(shared.schema_mutex);
  // Another thread may have created the tables while this one waited for the mutex.
  if (shared.schema_ready.load(std::memory_order_acquire)) return conn;
  try {
    pqxx::nontransaction tx(**conn);
    tx.exec(SESSIONS_SCHEMA);
  } catch (const std::exception& e) {
    // `schema_ready` stays false, so the next lease tries the schema again.
    return fail(ErrorKind::Io, "pg schema: " + pg_message(e));
  }
  shared.schema_ready.store(true, std::memory_order_release);
  return conn;
}

// Remembers whether the database gave a connection.
Result<HistoryConn> noted(const HistoryStore& store, Result<HistoryConn> conn) {
  // A schema failure is of kind `Io` and still counts as reachable, because the database did give
  // a connection.
  store.shared->reachable.store(conn || conn.error().kind != ErrorKind::Unreachable, std::memory_order_relaxed);
  return conn;
}

}  // namespace

// Blocks the calling thread for the lease and, when due, the schema, so it does not belong on an
// executor thread. Unlike `history_db` it does not start retention.
Result<HistoryConn> history_db_blocking(const HistoryStore& store) {
  if (!store.pool) return fail(ErrorKind::Other, "history is disabled");
  return noted(store, with_history_schema(store, store.pool->acquire()));
}

// Takes the store by value: the coroutine outlives the caller's expression, and a reference could
// dangle across a suspension.
asio::awaitable<Result<HistoryConn>> history_db(HistoryStore store) {
  if (!store.pool) co_return fail(ErrorKind::Other, "history is disabled");
  // The wait for a connection holds no thread; only the schema step, when it is due, blocks.
  Result<HistoryConn> leased = co_await store.pool->acquire_async();
  Result<HistoryConn> conn;
  // Once the tables exist, a good lease skips the trip to the blocking pool. A failed lease still
  // takes the other branch, so that `with_history_schema` gives it the same kind and wording as in
  // the blocking variant.
  if (leased && store.shared->schema_ready.load(std::memory_order_acquire)) {
    conn = std::move(leased);
  } else {
    auto job = [store, leased = std::make_shared<Result<HistoryConn>>(std::move(leased))]() mutable {
      return with_history_schema(store, std::move(*leased));
    };
    conn = co_await spawn_blocking(std::move(job));
  }
  conn = noted(store, std::move(conn));
  if (conn) {
    const auto ex = co_await asio::this_coro::executor;
    ensure_retention_started(store, ex);
  }
  co_return conn;
}

void ensure_retention_started(const HistoryStore& store, const asio::any_io_executor& ex) {
  // The exchange lets exactly one of several concurrent callers go on to start the task.
  if (store.shared->retention_started.exchange(true)) return;
  if (!ex) {
    store.shared->retention_started.store(false);  // a later call from a task retries
    return;
  }
  if (store.shared->start_retention) store.shared->start_retention(store, ex);
}

// Fields at their empty or zero value are left out: a rung with `ms` 12 and no error is written
// with only `rung` and `ms`. The list goes through `clamp_rungs` first.
std::string encode_rungs(const std::vector<RungOutcome>& rungs) {
  const auto clamped = clamp_rungs(rungs);
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& r : clamped) {
    w.begin_object();
    if (!r.rung.empty()) w.key("rung").string(r.rung);
    if (r.ms != 0) w.key("ms").integer(r.ms);
    if (!r.err.empty()) w.key("err").string(r.err);
    w.end_object();
  }
  w.end_array();
  return out;
}

// An empty optional means no filter. Labels keep their first-seen order without repeats:
// "quic-direct,, relay,quic-direct" gives quic-direct and relay. One malformed label fails the
// whole filter.
Result<std::optional<std::vector<std::string>>> parse_transport_filter(const std::optional<std::string_view>& text) {
  constexpr std::size_t MAX_LABELS = 32;
  constexpr std::size_t MAX_LABEL_BYTES = 32;
  if (!text) return std::nullopt;
  std::vector<std::string> labels;
  std::string_view rest = *text;
  while (true) {
    const auto comma = rest.find(',');
    // Without a further comma, `comma` is `npos` and `substr` takes all that is left.
    const auto piece = trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) {
      const bool well_formed = piece.size() <= MAX_LABEL_BYTES && std::ranges::all_of(piece, [](char c) {
                                 return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                               });
      if (!well_formed) return fail(ErrorKind::Invalid, "transport: expected comma-separated labels like quic-direct");
      if (labels.size() >= MAX_LABELS) return fail(ErrorKind::Invalid, "transport: too many labels");
      if (std::ranges::find(labels, piece) == labels.end()) labels.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Text such as "" or " , " names no label and so means no filter, not one that matches nothing.
  if (labels.empty()) return std::nullopt;
  return labels;
}

namespace {

// Rows the queue's writer takes per trip to the blocking pool.
constexpr std::size_t PENDING_BATCH = 256;

// A dropped connection is an outage (the row waits); anything else is the database refusing the row.
Result<void> write_row(pqxx::connection& conn, const LiveSession& entry) {
  // A `nontransaction` commits each statement by itself, so the row is stored once the insert
  // returns. `broken_connection` has to be caught before `std::exception`, its base, or an outage
  // would look like a refused row.
  try {
    pqxx::nontransaction tx(conn);
    exec_with_params(tx, INSERT_ROW, session_row_params(entry));
    return {};
  } catch (const pqxx::broken_connection& e) {
    return fail(ErrorKind::Unreachable, "insert: " + pg_message(e));
  } catch (const std::exception& e) {
    return fail(ErrorKind::Io, "insert: " + pg_message(e));
  }
}

void say(const HistoryStore& store, const std::string& line) {
  if (store.shared->console.err) store.shared->console.err(line);
}

// Puts rows back at the front of the queue (or a new one at its end), dropping the oldest past the
// cap; the first drop of an outage is said once, the total when the queue empties.
void keep_rows(const HistoryStore& store, std::deque<LiveSession> front, std::optional<LiveSession> back) {
  auto& sh = *store.shared;
  bool first_drop = false;
  {
    std::lock_guard lock(sh.pending_mutex);
    // Pushing in reverse keeps the order: with 1, 2 in `front` and 3 already queued, 2 goes in
    // first and then 1, giving 1, 2, 3.
    for (auto it = front.rbegin(); it != front.rend(); ++it) sh.pending.push_front(std::move(*it));
    if (back) sh.pending.push_back(std::move(*back));
    // A cap of 0 counts as 1, so the newest row is always kept.
    const std::size_t cap = std::max<std::size_t>(sh.pending_cap, 1);
    while (sh.pending.size() > cap) {
      sh.pending.pop_front();
      // Must be read before the increment: only the drop that finds the count at 0 triggers the
      // warning, and `pending_writer` resets the count when the queue empties.
      first_drop = first_drop || sh.pending_dropped == 0;
      ++sh.pending_dropped;
    }
  }
  // Said after the lock is released, so a slow console does not hold up the queue.
  if (first_drop)
    say(store, fmt::format("quarn-signal: WARNING — {} session rows wait for the history database; the oldest are "
                           "dropped from now on (counted when the database answers again)",
                           std::max<std::size_t>(sh.pending_cap, 1)));
}

// What became of one batch; `unreachable` tells the writer that rows are left over and the
// connection is of no more use.
struct BatchOutcome {
  std::size_t written = 0;
  std::size_t refused = 0;
  bool unreachable = false;
};

// Writes the batch in order until the connection fails; the rows not reached stay in `batch`.
Result<BatchOutcome> write_batch(const HistoryStore& store, HistoryConn& conn, std::deque<LiveSession>& batch) {
  BatchOutcome out;
  while (!batch.empty()) {
    auto done = write_row(*conn, batch.front());
    if (!done && done.error().kind == ErrorKind::Unreachable) {
      // The failing row has not been popped, so it is the first to be tried again.
      out.unreachable = true;
      break;
    }
    if (done) {
      ++out.written;
    } else {
      ++out.refused;
      say(store, "quarn-signal: db insert failed: " + done.error().message);
    }
    // A refused row is popped as well; kept at the front, it could block every row behind it.
    batch.pop_front();
  }
  return out;
}

// Retries the queue until it is empty; one task per store at a time.
asio::awaitable<void> pending_writer(HistoryStore store) {
  // The reference stays valid across suspensions because the coroutine holds its own copy of the
  // store.
  auto& sh = *store.shared;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t written = 0;
  while (true) {
    // Waits before the first attempt too, since the task starts right after a failure.
    timer.expires_after(sh.pending_retry);
    co_await timer.async_wait(asio::use_awaitable);
    auto conn = co_await history_db(store);
    // Any failure, a schema error included, leaves the rows queued and leads to another wait.
    if (!conn) continue;
    // One lease serves batch after batch until the queue is empty or the connection fails. The job
    // shares ownership of it, as it runs on another thread.
    auto lease = std::make_shared<HistoryConn>(std::move(*conn));
    while (true) {
      auto batch = std::make_shared<std::deque<LiveSession>>();
      std::uint64_t dropped = 0;
      {
        std::lock_guard lock(sh.pending_mutex);
        if (sh.pending.empty()) {
          // Clearing the flag lets the next outage start a new writer, and taking the drop count
          // back to 0 lets that outage give its own warning.
          sh.pending_writer = false;
          dropped = std::exchange(sh.pending_dropped, 0);
        }
        // The rows leave the queue under the lock but are written without it, so sessions that end
        // meanwhile can still be queued.
        while (!sh.pending.empty() && batch->size() < PENDING_BATCH) {
          batch->push_back(std::move(sh.pending.front()));
          sh.pending.pop_front();
        }
      }
      if (batch->empty()) {
        std::string line = fmt::format("quarn-signal: history database answers again: wrote {} queued session row(s)",
                                       written);
        if (dropped) line += fmt::format("; {} older row(s) were dropped while it was away", dropped);
        say(store, line);
        co_return;
      }
      auto job = [store, lease, batch] { return write_batch(store, *lease, *batch); };
      auto op = spawn_blocking(std::move(job));
      const auto got = co_await std::move(op);
      if (got) written += got->written;
      if (!got || got->unreachable) {
        sh.reachable.store(false, std::memory_order_relaxed);
        // Rows not dealt with go back ahead of newer ones: if 100 of 256 were written or refused,
        // the other 156 return to the front. The cap applies again here and may drop the oldest of
        // them.
        keep_rows(store, std::move(*batch), std::nullopt);
        // Leaves only the inner loop; the outer one waits `pending_retry` and leases a new
        // connection.
        break;
      }
    }
  }
}

// Queues the row; the first row of an outage says so and starts the writer.
void queue_row(const HistoryStore& store, LiveSession entry, const std::string& reason,
               const asio::any_io_executor& ex) {
  auto& sh = *store.shared;
  bool start = false;
  {
    std::lock_guard lock(sh.pending_mutex);
    // Only the caller that finds the flag false starts a writer, which keeps it to one per store.
    start = !std::exchange(sh.pending_writer, true);
  }
  // The row is queued before the writer is spawned, so the writer does not find an empty queue and
  // finish at once.
  keep_rows(store, {}, std::move(entry));
  if (!start) return;
  say(store, fmt::format("quarn-signal: db insert failed: {}; session rows wait in memory (at most {}) until the "
                         "database answers",
                         reason, std::max<std::size_t>(sh.pending_cap, 1)));
  asio::co_spawn(ex, pending_writer(store), asio::detached);
}

}  // namespace

// Rows the writer has taken out for its current batch are not counted.
std::size_t pending_session_rows(const HistoryStore& store) {
  std::lock_guard lock(store.shared->pending_mutex);
  return store.shared->pending.size();
}

asio::awaitable<void> insert_session_row(HistoryStore store, LiveSession entry) {
  const auto ex = co_await asio::this_coro::executor;
  {
    // While rows wait, a new one joins them, so the writer keeps them in the order they ended.
    auto& sh = *store.shared;
    std::unique_lock lock(sh.pending_mutex);
    if (sh.pending_writer) {
      // `keep_rows` locks the same non-recursive mutex, so holding it here would deadlock.
      lock.unlock();
      keep_rows(store, {}, std::move(entry));
      co_return;
    }
  }
  auto conn = co_await history_db(store);
  if (!conn) {
    // Only an outage is worth waiting for; with history disabled or a schema error the row is
    // given up with one line on the console.
    if (conn.error().kind == ErrorKind::Unreachable)
      queue_row(store, std::move(entry), conn.error().message, ex);
    else
      say(store, "quarn-signal: db insert failed: " + conn.error().message);
    co_return;
  }
  auto lease = std::make_shared<HistoryConn>(std::move(*conn));
  // Shared rather than moved into the job, so the row is still at hand for `queue_row` when the
  // connection breaks during the insert.
  auto row = std::make_shared<LiveSession>(std::move(entry));
  auto job = [lease, row] { return write_row(**lease, *row); };
  auto done = co_await spawn_blocking(std::move(job));
  if (done) co_return;
  if (done.error().kind == ErrorKind::Unreachable) {
    store.shared->reachable.store(false, std::memory_order_relaxed);
    queue_row(store, std::move(*row), done.error().message, ex);
    co_return;
  }
  // The database answered and refused this row, so it is reported and not queued.
  say(store, "quarn-signal: db insert failed: " + done.error().message);
}

}  // namespace quarn::hub
