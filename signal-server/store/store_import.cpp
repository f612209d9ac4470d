// The one-shot import of an older SQLite session history into PostgreSQL.
#include <sqlite3.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <pqxx/transaction>

#include "core/digest.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/store/store.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// map_sqlite_row reads these columns by position, 0 to 11, so a change of order here needs the
// same change there.
constexpr const char* SOURCE_QUERY =
    "SELECT session_id,user_sub,username,plan,ip,country,city,role,transport,bytes,connected_at,disconnected_at "
    "FROM sessions";
// A row of an erased subject inserts nothing.
constexpr const char* IMPORT_INSERT =
    "INSERT INTO sessions (session_id,user_sub,username,plan,ip,country,city,role,transport,bytes,connected_at,"
    "disconnected_at) SELECT $1::bigint,$2::text,$3::text,$4::text,$5::text,$6::text,$7::text,$8::text,$9::text,"
    "$10::bigint,$11::bigint,$12::bigint WHERE $2::text IS NULL OR NOT EXISTS (SELECT 1 FROM history_erasures "
    "WHERE subject_sha256 = encode(sha256(convert_to($2::text, 'UTF8')), 'hex'))";
constexpr const char* IMPORTED_BEFORE = "SELECT path, rows, imported_at FROM history_imports WHERE content_sha256 = $1";
// The upsert lets a repeated import refresh the file's mark instead of failing on the hash that is
// already there.
constexpr const char* MARK_IMPORTED =
    "INSERT INTO history_imports (content_sha256, path, rows, imported_at) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (content_sha256) DO UPDATE SET path = EXCLUDED.path, rows = EXCLUDED.rows, "
    "imported_at = EXCLUDED.imported_at";
// How long SQLite keeps retrying a locked file before the read fails as busy.
constexpr int BUSY_WAIT_MS = 5000;

// Column readers: false when the stored value is of the wrong kind (a REAL is not an integer, a BLOB
// or invalid UTF-8 is not text).
bool read_int(sqlite3_stmt* st, int col, std::optional<std::int64_t>& out) {
  // NULL passes and leaves `out` empty; map_sqlite_row decides which columns may be missing.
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
  // The type is checked first because sqlite3_column_text may convert the value, and the byte
  // count is asked for afterwards so that it belongs to the UTF-8 text. The explicit length keeps
  // text with embedded zero bytes whole.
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
  // Plan, bytes and connected_at have no empty form in the row, so a NULL in one of them skips the
  // row just like a value of the wrong kind.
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
  // The values below must stay in the order of IMPORT_INSERT's $1 to $12. The byte count is
  // clamped: -5 is stored as 0 and 2^51 as 2^50, while 700 stays 700.
  const auto bytes = std::clamp<std::int64_t>(r.bytes, 0, HISTORY_BYTES_CAP);
  return {opt_int(r.session_id), r.user_sub,  r.username,
          r.plan,                r.ip,        r.country,
          r.city,                r.role,      r.transport,
          std::to_string(bytes), std::to_string(r.connected_at), opt_int(r.disconnected_at)};
}

// The file's SHA-256 as 64 hex characters, read in pieces.
Result<std::string> file_sha256(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(ErrorKind::Io, fmt::format("open {}: cannot read the file", path));
  struct Close {
    std::FILE* f;
    ~Close() { std::fclose(f); }
  } close{f};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail(ErrorKind::Other, "sha256: init");
  std::vector<unsigned char> buf(1 << 16);
  while (true) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return fail(ErrorKind::Other, "sha256: update");
    // fread returns a short count both at the end of the file and on an error; ferror after the
    // loop tells them apart, so a partly read file gets no hash.
    if (n < buf.size()) break;
  }
  if (std::ferror(f)) return fail(ErrorKind::Io, fmt::format("read {}: the file could not be read to its end", path));
  std::uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return fail(ErrorKind::Other, "sha256: final");
  return hex_encode({out, len});
}

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every row in one transaction with the file's mark, so a failure anywhere leaves nothing behind.
Result<ImportReport> insert_rows(HistoryConn& conn, const std::string& path, const SqliteHistory& file, bool again) {
  ImportReport report;
  report.skipped = file.skipped;
  std::uint64_t n = 0;
  try {
    // Leaving the function before the commit destroys tx, which rolls everything back; the early
    // returns below rely on that.
    pqxx::work tx(*conn);
    const auto before = exec_with_params(tx, IMPORTED_BEFORE, PgParams{file.content_sha256});
    if (!before.empty() && !again)
      return fail(ErrorKind::Conflict,
                  fmt::format("{} was imported before ({} rows, from {}, at Unix time {}); nothing imported; add "
                              "-migrate-again to import its rows a second time",
                              path, before[0][1].c_str(), before[0][0].c_str(), before[0][2].c_str()));
    for (const auto& row : file.rows) {
      try {
        // The statement inserts one row or, for an erased subject, none, so the affected count
        // sorts them. Ten rows in the file, one unreadable and two erased, give skipped 1, erased
        // 2 and imported 7.
        if (exec_with_params(tx, IMPORT_INSERT, import_params(row)).affected_rows() == 0)
          ++report.erased;
        else
          ++n;
      } catch (const std::exception& e) {
        // After a failed statement PostgreSQL refuses further work in the transaction, so one
        // refused row ends the import rather than being skipped.
        return fail(ErrorKind::Io, fmt::format("insert (after {} rows): {}; nothing imported", n, pg_message(e)));
      }
    }
    // The mark commits together with the rows, so neither is stored without the other. Its row
    // count is n, which leaves out skipped and erased rows.
    exec_with_params(tx, MARK_IMPORTED,
                     PgParams{file.content_sha256, path, std::to_string(n), std::to_string(now_unix())});
    tx.commit();
  } catch (const std::exception& e) {
    return fail(ErrorKind::Io, fmt::format("import (after {} rows): {}; nothing imported", n, pg_message(e)));
  }
  report.imported = n;
  return report;
}

}  // namespace

Result<SqliteHistory> read_sqlite_history(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  // SQLite usually hands back a handle even when opening fails, and that must be closed too, so
  // the guard is set before rc is checked. Closing a null handle does nothing.
  struct Close {
    sqlite3*& db;
    ~Close() { sqlite3_close(db); }
  } close{db};
  if (rc != SQLITE_OK) return fail(ErrorKind::Io, fmt::format("open {}: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db, BUSY_WAIT_MS);

  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, SOURCE_QUERY, -1, &st, nullptr) != SQLITE_OK)
    return fail(ErrorKind::Invalid, std::string("prepare: ") + sqlite3_errmsg(db));
  // Declared after the connection's guard, so it runs first: sqlite3_close refuses to close a
  // connection that still has an open statement.
  struct Finalize {
    sqlite3_stmt* st;
    ~Finalize() { sqlite3_finalize(st); }
  } finalize{st};

  SqliteHistory out;
  std::uint64_t seen = 0;
  while (true) {
    const int step = sqlite3_step(st);
    if (step == SQLITE_ROW) {
      ++seen;
      if (auto row = map_sqlite_row(st))
        out.rows.push_back(std::move(*row));
      else
        ++out.skipped;
      continue;
    }
    if (step == SQLITE_DONE) break;
    // A file that breaks part way is not imported in part.
    if (seen == 0) return fail(ErrorKind::Io, std::string("query: ") + sqlite3_errmsg(db));
    return fail(ErrorKind::Io, fmt::format("read (after {} rows): {}", seen, sqlite3_errmsg(db)));
  }
  auto hash = file_sha256(path);
  if (!hash) return std::unexpected(std::move(hash.error()));
  out.content_sha256 = std::move(*hash);
  return out;
}

// Three blocking steps run one after another on the blocking pool: read the file, get a
// connection, insert. Reading comes first, so an unreadable file is reported before a connection
// is asked for. The parameters are taken by value because the coroutine can outlive the caller's
// own strings.
asio::awaitable<Result<ImportReport>> import_sqlite_history(std::string path, HistoryStore store, bool again) {
  auto read_job = [path]() -> Result<SqliteHistory> {
    try {
      return read_sqlite_history(path);
    } catch (const std::exception& e) {
      return fail(ErrorKind::Other, fmt::format("migration task: {}", e.what()));
    }
  };
  auto file = co_await spawn_blocking(std::move(read_job));
  if (!file) co_return std::unexpected(file.error());

  auto conn_job = [store] { return history_db_blocking(store); };
  auto got = co_await spawn_blocking(std::move(conn_job));
  if (!got) co_return std::unexpected(got.error());
  const auto ex = co_await asio::this_coro::executor;
  // history_db_blocking leaves retention alone, so it is started here, on this coroutine's
  // executor.
  ensure_retention_started(store, ex);

  // The job holds shared pointers, so copying it copies no rows, and the connection and rows live
  // as long as the job does.
  auto conn = std::make_shared<HistoryConn>(std::move(*got));
  auto all = std::make_shared<SqliteHistory>(std::move(*file));
  auto insert_job = [conn, all, path, again] { return insert_rows(*conn, path, *all, again); };
  co_return co_await spawn_blocking(std::move(insert_job));
}

Result<ImportReport> run_sqlite_import(const std::string& pg_url, const std::string& path, bool again, Runtime& rt,
                                       const Console& console) {
  // Opening does not fail; a bad or unreachable address shows up as the import's own error when it
  // asks for a connection.
  auto store = open_history_store(pg_url, console);
  try {
    auto done = asio::co_spawn(rt.executor(), import_sqlite_history(path, store, again), asio::use_future);
    // Blocks the calling thread, which must not be one the runtime needs to run the coroutine, or
    // both would wait forever. An exception that escaped the coroutine is thrown again here and
    // becomes an error result below.
    return done.get();
  } catch (const std::exception& e) {
    return fail(ErrorKind::Other, fmt::format("migration task: {}", e.what()));
  }
}

}  // namespace quarn::hub
