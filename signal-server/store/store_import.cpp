// The one-shot import of an older SQLite session history into PostgreSQL.
#include <sqlite3.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <pqxx/nontransaction>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/store/store.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr const char* SOURCE_QUERY =
    "SELECT session_id,user_sub,username,plan,ip,country,city,role,transport,bytes,connected_at,disconnected_at "
    "FROM sessions";
constexpr const char* IMPORT_STATEMENT = "quarn_import_session";
constexpr const char* IMPORT_INSERT =
    "INSERT INTO sessions (session_id,user_sub,username,plan,ip,country,city,role,transport,bytes,connected_at,"
    "disconnected_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12)";
constexpr int BUSY_WAIT_MS = 5000;

// Column readers: false when the stored value is of the wrong kind (a REAL is not an integer, a BLOB
// or invalid UTF-8 is not text).
bool read_int(sqlite3_stmt* st, int col, std::optional<std::int64_t>& out) {
  const int type = sqlite3_column_type(st, col);
  if (type == SQLITE_NULL) return true;
  if (type != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(st, col);
  return true;
}

bool read_text(sqlite3_stmt* st, int col, std::optional<std::string>& out) {
  const int type = sqlite3_column_type(st, col);
  if (type == SQLITE_NULL) return true;
  if (type != SQLITE_TEXT) return false;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  std::string text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
  if (!is_valid_utf8(text)) return false;
  out = std::move(text);
  return true;
}

std::optional<SqliteSessionRow> map_sqlite_row(sqlite3_stmt* st) {
  SqliteSessionRow row;
  std::optional<std::string> plan;
  std::optional<std::int64_t> bytes, connected_at;
  const bool ok = read_int(st, 0, row.session_id) && read_text(st, 1, row.user_sub) &&
                  read_text(st, 2, row.username) && read_text(st, 3, plan) && read_text(st, 4, row.ip) &&
                  read_text(st, 5, row.country) && read_text(st, 6, row.city) && read_text(st, 7, row.role) &&
                  read_text(st, 8, row.transport) && read_int(st, 9, bytes) && read_int(st, 10, connected_at) &&
                  read_int(st, 11, row.disconnected_at);
  if (!ok || !plan || !bytes || !connected_at) return std::nullopt;
  row.plan = std::move(*plan);
  row.bytes = *bytes;
  row.connected_at = *connected_at;
  return row;
}

std::optional<std::string> opt_int(const std::optional<std::int64_t>& v) {
  return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
}

PgParams import_params(const SqliteSessionRow& r) {
  const auto bytes = std::clamp<std::int64_t>(r.bytes, 0, HISTORY_BYTES_CAP);
  return {opt_int(r.session_id), r.user_sub,  r.username,
          r.plan,                r.ip,        r.country,
          r.city,                r.role,      r.transport,
          std::to_string(bytes), std::to_string(r.connected_at), opt_int(r.disconnected_at)};
}

// Prepares once and inserts row after row on one connection, without a transaction.
Result<std::uint64_t> insert_rows(HistoryConn& conn, const std::vector<SqliteSessionRow>& rows) {
  try {
    conn->prepare(IMPORT_STATEMENT, IMPORT_INSERT);
    conn->prepare_now(IMPORT_STATEMENT);
  } catch (const std::exception& e) {
    return fail(ErrorKind::Io, "prepare: " + pg_message(e));
  }
  std::uint64_t n = 0;
  for (const auto& row : rows) {
    try {
      pqxx::nontransaction tx(*conn);
      exec_prepared_with(tx, IMPORT_STATEMENT, import_params(row));
    } catch (const std::exception& e) {
      return fail(ErrorKind::Io, fmt::format("insert (after {} rows): {}", n, pg_message(e)));
    }
    ++n;
  }
  return n;
}

}  // namespace

Result<std::vector<SqliteSessionRow>> read_sqlite_history(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  struct Close {
    sqlite3*& db;
    ~Close() { sqlite3_close(db); }
  } close{db};
  if (rc != SQLITE_OK) return fail(ErrorKind::Io, fmt::format("open {}: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db, BUSY_WAIT_MS);

  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, SOURCE_QUERY, -1, &st, nullptr) != SQLITE_OK)
    return fail(ErrorKind::Invalid, std::string("prepare: ") + sqlite3_errmsg(db));
  struct Finalize {
    sqlite3_stmt* st;
    ~Finalize() { sqlite3_finalize(st); }
  } finalize{st};

  std::vector<SqliteSessionRow> rows;
  bool first = true;
  while (true) {
    const int step = sqlite3_step(st);
    if (step == SQLITE_ROW) {
      first = false;
      if (auto row = map_sqlite_row(st)) rows.push_back(std::move(*row));
      continue;
    }
    if (step == SQLITE_DONE) break;
    // The query could not start at all; a failure part way keeps the rows read so far.
    if (first) return fail(ErrorKind::Io, std::string("query: ") + sqlite3_errmsg(db));
    break;
  }
  return rows;
}

asio::awaitable<Result<std::uint64_t>> import_sqlite_history(std::string path, HistoryStore store) {
  auto read_job = [path]() -> Result<std::vector<SqliteSessionRow>> {
    try {
      return read_sqlite_history(path);
    } catch (const std::exception& e) {
      return fail(ErrorKind::Other, fmt::format("migration task: {}", e.what()));
    }
  };
  auto rows = co_await spawn_blocking(std::move(read_job));
  if (!rows) co_return std::unexpected(rows.error());

  auto conn_job = [store] { return history_db_blocking(store); };
  auto got = co_await spawn_blocking(std::move(conn_job));
  if (!got) co_return std::unexpected(got.error());
  const auto ex = co_await asio::this_coro::executor;
  ensure_retention_started(store, ex);

  auto conn = std::make_shared<HistoryConn>(std::move(*got));
  auto all = std::make_shared<std::vector<SqliteSessionRow>>(std::move(*rows));
  auto insert_job = [conn, all] { return insert_rows(*conn, *all); };
  co_return co_await spawn_blocking(std::move(insert_job));
}

Result<std::uint64_t> run_sqlite_import(const std::string& pg_url, const std::string& path, Runtime& rt,
                                        const Console& console) {
  auto store = open_history_store(pg_url, console);
  try {
    auto done = asio::co_spawn(rt.executor(), import_sqlite_history(path, store), asio::use_future);
    return done.get();
  } catch (const std::exception& e) {
    return fail(ErrorKind::Other, fmt::format("migration task: {}", e.what()));
  }
}

}  // namespace quarn::hub
