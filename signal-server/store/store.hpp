#pragma once
// The session history: the PostgreSQL `sessions` table, the store handle every reader and writer
// goes through, the end-of-session row writer and the one-shot import of an older SQLite file.

#include <atomic>
#include <cstdint>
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

// Creates or upgrades the table and its indexes; every statement is idempotent. Sent as one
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
// "pg pool: …" or "pg schema: …". Blocking: run it on the blocking pool. Does not start retention.
Result<HistoryConn> history_db_blocking(const HistoryStore& store);

// The same from a task; also starts the retention task on the task's executor, once.
boost::asio::awaitable<Result<HistoryConn>> history_db(HistoryStore store);

// Starts the retention task on `ex` unless it already runs for this store.
void ensure_retention_started(const HistoryStore& store, const boost::asio::any_io_executor& ex);

// The compact JSON array of the first 8 outcomes, each cut to its bounds.
std::string encode_rungs(const std::vector<RungOutcome>& rungs);

// Route labels for the history listing's filter: none when absent or when no label is given.
Result<std::optional<std::vector<std::string>>> parse_transport_filter(const std::optional<std::string_view>& text);

// Writes the finished session as one row. Never fails towards its caller: a failure prints one
// "quarn-signal: db insert failed: …" line on the store's console and the row is lost.
boost::asio::awaitable<void> insert_session_row(HistoryStore store, LiveSession entry);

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

// Reads the old file's rows, read-only; rows with a value of the wrong kind are skipped. Blocking.
Result<std::vector<SqliteSessionRow>> read_sqlite_history(const std::string& path);

// Copies the rows of an old SQLite history file into PostgreSQL; the number of rows copied.
boost::asio::awaitable<Result<std::uint64_t>> import_sqlite_history(std::string path, HistoryStore store);

// The start-up's import mode: opens the store and runs the import on `rt`, waiting for it.
Result<std::uint64_t> run_sqlite_import(const std::string& pg_url, const std::string& path, Runtime& rt,
                                        const Console& console);

}  // namespace quarn::hub
