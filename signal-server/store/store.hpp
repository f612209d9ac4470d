#pragma once
// The session history: the PostgreSQL `sessions` table, the store handle every reader and writer
// goes through, the end-of-session row writer and the one-shot import of an older SQLite file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "signal-server/base/console.hpp"
#include "signal-server/db/database.hpp"
#include "signal-server/base/hub_env.hpp"
#include "signal-server/base/live_session.hpp"

namespace quarn {
class Runtime;
}

namespace quarn::hub {

// The history store keeps its own pool beside the one `run` opens.
inline constexpr std::size_t HISTORY_POOL_SIZE = 16;

// Byte counts written to history are capped here (2^50).
inline constexpr std::int64_t HISTORY_BYTES_CAP = std::int64_t{1} << 50;

// Session rows kept in memory while the database cannot be reached, the oldest dropped first.
inline constexpr std::size_t PENDING_ROWS_MAX = 10000;

// Creates or upgrades the table and its indexes, and the two tables beside it: the files imported
// (`history_imports`) and the SHA-256 of each erased subject (`history_erasures`), so an import
// never brings an erased user back. Every statement is idempotent. Sent as one
// simple-query text so the server runs it as one implicit transaction.
extern const char* const SESSIONS_SCHEMA;

struct HistoryStore;

// What every copy of one store shares beside the pool.
struct HistoryShared {
  std::mutex schema_mutex;  // one schema initialiser at a time
  std::atomic<bool> schema_ready{false};
  std::atomic<bool> retention_started{false};
  Console console;  // where the history's own lines go
  EnvLookup env;    // the retention settings, read at every pass
  // Starts the retention task on `ex`; replaced in tests to see when and how often it is called.
  std::function<void(const HistoryStore&, const boost::asio::any_io_executor& ex)> start_retention;

  // Whether the last attempt to reach the database got a connection; an admin read or a health
  // check tells an outage from an empty history by it.
  std::atomic<bool> reachable{true};

  // The rows of sessions that ended while the database was unreachable, written once it answers.
  std::mutex pending_mutex;
  std::deque<LiveSession> pending;
  std::size_t pending_cap = PENDING_ROWS_MAX;
  std::uint64_t pending_dropped = 0;  // since the queue last emptied
  bool pending_writer = false;        // a task is retrying the queue
  std::chrono::milliseconds pending_retry{2000};
};

// A small value; copies share the pool, the schema cell and the retention flag.
struct HistoryStore {
  std::shared_ptr<ConnectionPool> pool;  // absent: history disabled
  std::shared_ptr<HistoryShared> shared = std::make_shared<HistoryShared>();
};

using HistoryConn = ConnectionPool::Lease;

// Never fails and connects to nothing. Without an address history is disabled silently; an address
// that does not parse prints "quarn-signal: bad QUARN_PG url: … (history disabled)".
HistoryStore open_history_store(const std::optional<std::string>& pg_url, const Console& console,
                                EnvLookup env = process_env());

// A pooled connection on which the table is known to exist, or "history is disabled",
// "pg pool: …" (kind Unreachable) or "pg schema: …". Blocking: run it on the blocking pool. Does not start retention.
Result<HistoryConn> history_db_blocking(const HistoryStore& store);

// The same from a task; also starts the retention task on the task's executor, once.
boost::asio::awaitable<Result<HistoryConn>> history_db(HistoryStore store);

// Starts the retention task on `ex` unless it already runs for this store.
void ensure_retention_started(const HistoryStore& store, const boost::asio::any_io_executor& ex);

// The compact JSON array of the first 8 outcomes, each cut to its bounds.
std::string encode_rungs(const std::vector<RungOutcome>& rungs);

// Route labels for the history listing's filter: none when absent or when no label is given.
Result<std::optional<std::vector<std::string>>> parse_transport_filter(const std::optional<std::string_view>& text);

// Writes the finished session as one row. Never fails towards its caller. While the database cannot
// be reached the row waits in the store's queue (at most `pending_cap` rows, the oldest dropped
// first) and a task writes the queue once the database answers again; a row the database refuses
// prints one "quarn-signal: db insert failed: …" line and is lost.
boost::asio::awaitable<void> insert_session_row(HistoryStore store, LiveSession entry);

// The number of rows waiting for the database.
std::size_t pending_session_rows(const HistoryStore& store);

// One row of an older SQLite history file.
struct SqliteSessionRow {
  std::optional<std::int64_t> session_id;
  std::optional<std::string> user_sub;
  std::optional<std::string> username;
  std::string plan;
  std::optional<std::string> ip;
  std::optional<std::string> country;
  std::optional<std::string> city;
  std::optional<std::string> role;
  std::optional<std::string> transport;
  std::int64_t bytes = 0;
  std::int64_t connected_at = 0;
  std::optional<std::int64_t> disconnected_at;
  friend bool operator==(const SqliteSessionRow&, const SqliteSessionRow&) = default;
};

// An old file as read: the rows that convert, the number that did not (a value of the wrong kind),
// and the SHA-256 of the file's bytes, which marks the file as imported.
struct SqliteHistory {
  std::vector<SqliteSessionRow> rows;
  std::uint64_t skipped = 0;
  std::string content_sha256;
};

// Reads the whole file, read-only; a failure part way fails the read ("read (after N rows): …").
// Blocking.
Result<SqliteHistory> read_sqlite_history(const std::string& path);

struct ImportReport {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;  // rows with a value of the wrong kind
  std::uint64_t erased = 0;   // rows of users erased from the history, left out
};

// Copies the rows of an old SQLite history file into PostgreSQL in one transaction: all of them or,
// on any failure, none. A file imported before (its hash in `history_imports`) is refused (Conflict)
// unless `again`; rows of a subject in `history_erasures` are never copied.
boost::asio::awaitable<Result<ImportReport>> import_sqlite_history(std::string path, HistoryStore store,
                                                                   bool again = false);

// The start-up's import mode: opens the store and runs the import on `rt`, waiting for it.
Result<ImportReport> run_sqlite_import(const std::string& pg_url, const std::string& path, bool again, Runtime& rt,
                                       const Console& console);

}  // namespace quarn::hub
