/*
 * Reads, clears and erases the session history held in PostgreSQL and in archive files. The
 * database functions turn their arguments into text parameters and hand a job to run_statement,
 * which leases a connection and runs the job on the blocking pool. Failed reads pass through
 * read_failure, which sends the cause to the console and a short text to the caller, while
 * deletions and updates pass through affected_rows, which returns the cause. Archive rewrites go
 * through scrub_archives and need no connection. Table and archives are changed by separate calls,
 * so a caller that wants both must make both and handle a failure between them.
 */
#include "signal-server/admin/store_admin.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include <pqxx/pqxx>

#include "core/httpd/status.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "signal-server/admin/admin.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/store/store_retention.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// Serves both as the list of allowed names and as the text of the refusal. Entries go into the SQL
// unquoted, so each must be the plain name of a column of sessions.
constexpr std::array<std::string_view, 6> GROUP_COLUMNS = {"plan",      "user_sub",  "platform",
                                                           "country",   "transport", "app_version"};

// A sum of `bytes` that always fits a signed 64-bit value.
constexpr const char* CLAMPED_SUM = "LEAST(GREATEST(COALESCE(sum(bytes), 0), 0), 9223372036854775807)::bigint";

// history_row reads these columns by position, so their order must not change on its own. A null
// parameter switches its condition off, and so does 0 for the two times. The window is half open:
// from 100 to 200 takes rows at 100 and 199 but not at 200.
const std::string LIST_SQL =
    "SELECT id, user_sub, username, plan, ip, country, city, role, transport, bytes, connected_at, "
    "disconnected_at, app_version, platform, rejected, rungs FROM sessions "
    "WHERE ($1::text IS NULL OR user_sub = $1) AND ($2::text IS NULL OR country = $2) "
    "AND ($3::bigint = 0 OR connected_at >= $3) AND ($4::bigint = 0 OR connected_at < $4) "
    "AND ($5::text[] IS NULL OR transport = ANY($5::text[])) "
    "ORDER BY connected_at DESC LIMIT $6::bigint";

// Both bounds are taken literally here, with no meaning of "open" for 0. Neighbouring windows such
// as 100 to 200 and 200 to 300 share no row. A null third parameter covers all users.
const std::string CLEAR_SQL =
    "DELETE FROM sessions WHERE connected_at >= $1::bigint AND connected_at < $2::bigint "
    "AND ($3::text IS NULL OR user_sub = $3)";

// Takes the newest known value per user: if the row at 10 has a username and the row at 20 has
// none, the older name is still found. The plan has no such filter, so a null in the newest row
// comes through. summary_row reads the columns by position.
const std::string SUMMARY_COLUMNS = std::string(
    "SELECT user_sub, "
    "(array_agg(username ORDER BY connected_at DESC) FILTER (WHERE username IS NOT NULL))[1], "
    "(array_agg(plan ORDER BY connected_at DESC))[1], count(*)::bigint, ") + CLAMPED_SUM + ", max(connected_at), "
    "(array_agg(app_version ORDER BY connected_at DESC) FILTER (WHERE app_version IS NOT NULL))[1], "
    "(array_agg(platform ORDER BY connected_at DESC) FILTER (WHERE platform IS NOT NULL))[1] FROM sessions ";

// Built at start-up from the string above, which must stay defined earlier in this file to be
// ready by then.
const std::string USER_SUMMARY_SQL = SUMMARY_COLUMNS + "WHERE user_sub = $1 GROUP BY user_sub";
// Rows without a user id are left out, among them those emptied by a soft erasure; otherwise they
// would appear together as one user with an empty id.
const std::string ALL_SUMMARIES_SQL = SUMMARY_COLUMNS +
                                      "WHERE user_sub IS NOT NULL GROUP BY user_sub "
                                      "ORDER BY max(connected_at) DESC LIMIT $1::bigint";

// Keeps null and the empty string apart: null gives nullopt, and an empty field gives an empty
// string.
std::optional<std::string> text_of(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return std::string(f.c_str(), f.size());
}

json::Value text_or_null(const pqxx::field& f) {
  auto t = text_of(f);
  return t ? json::Value(std::move(*t)) : json::Value();
}

// Null reads as 0, so a caller that must tell the two apart tests is_null first, as history_row
// does for disconnected_at.
std::int64_t int_of(const pqxx::field& f) { return f.is_null() ? 0 : f.as<std::int64_t>(); }
// Negative values are raised to 0 before the cast, since -1 would otherwise turn into
// 18446744073709551615.
std::uint64_t count_of(const pqxx::field& f) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, int_of(f))); }

// Route labels hold only a-z, 0-9 and '-', so the array literal needs no quoting.
std::optional<std::string> labels_param(const std::optional<std::vector<std::string>>& labels) {
  // No list becomes SQL null, which switches the filter off. An empty list would become {}, which
  // matches no row at all.
  if (!labels) return std::nullopt;
  std::string out = "{";
  // The labels a and b give {a,b}; the comma is put before each label but the first.
  for (std::size_t i = 0; i < labels->size(); ++i) out += (i ? "," : "") + (*labels)[i];
  return out + "}";
}

// The indexes follow the column order of LIST_SQL.
json::Value history_row(const pqxx::row& r) {
  json::Object o;
  o.set("id", int_of(r[0]));
  o.set("user_sub", text_or_null(r[1]));
  o.set("username", text_or_null(r[2]));
  o.set("plan", text_of(r[3]).value_or("free"));
  o.set("ip", text_or_null(r[4]));
  o.set("country", text_or_null(r[5]));
  o.set("city", text_or_null(r[6]));
  o.set("role", text_or_null(r[7]));
  o.set("transport", text_or_null(r[8]));
  o.set("bytes", std::max<std::int64_t>(0, int_of(r[9])));
  o.set("connected_at", int_of(r[10]));
  // Null is kept as null, since 0 would read as a session that ended in 1970.
  o.set("disconnected_at", r[11].is_null() ? json::Value() : json::Value(int_of(r[11])));
  // From here on a null column leaves its key out of the object, unlike the columns above, whose
  // keys are present in each row.
  if (auto v = text_of(r[12])) o.set("app_version", std::move(*v));
  if (auto v = text_of(r[13])) o.set("platform", std::move(*v));
  if (auto v = text_of(r[14])) o.set("rejected", std::move(*v));
  if (auto v = text_of(r[15])) {
    // Stored as JSON text and put into the reply as a structure. Text that does not parse costs
    // only this key, and the rest of the row is still listed.
    if (auto rungs = json::parse(*v, json::ReadOptions{json::Duplicates::LastWins})) o.set("rungs", std::move(*rungs));
  }
  return o;
}

// The indexes follow SUMMARY_COLUMNS. A null plan is shown as "free", as in history_row.
UserSessionSummary summary_row(const pqxx::row& r) {
  UserSessionSummary s;
  s.user_sub = text_of(r[0]).value_or("");
  s.username = text_of(r[1]);
  s.plan = text_of(r[2]).value_or("free");
  s.sessions = count_of(r[3]);
  s.bytes = count_of(r[4]);
  s.last_seen = int_of(r[5]);
  s.app_version = text_of(r[6]);
  s.platform = text_of(r[7]);
  return s;
}

// Takes a history connection and runs one statement on the blocking pool; the connection error
// and the statement error are told apart so callers can treat them differently.
struct StatementFailure {
  // True when no connection could be had and also when one broke during the statement.
  bool connection = false;
  std::string message;
};

// The job runs in a pqxx::nontransaction, where each statement takes effect on its own. Changes
// that must stand or fall together therefore have to be a single statement, as in
// erase_user_history.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F, pqxx::nontransaction&>, StatementFailure>> run_statement(
    HistoryStore store, F f) {
  using T = std::invoke_result_t<F, pqxx::nontransaction&>;
  using Out = std::expected<T, StatementFailure>;
  auto conn = co_await history_db(store);
  if (!conn) co_return Out(std::unexpect, true, conn.error().message);
  // The job shares ownership of the connection, so the lease lasts until the blocking thread is
  // done with it, even if the waiting coroutine is destroyed first.
  auto lease = std::make_shared<HistoryConn>(std::move(*conn));
  auto job = [lease, f = std::move(f)]() -> Result<T> {
    // broken_connection derives from std::exception and must be caught first, or a lost connection
    // would be reported as a failed statement.
    try {
      pqxx::nontransaction tx(**lease);
      return f(tx);
    } catch (const pqxx::broken_connection& e) {
      return fail(ErrorKind::Unreachable, pg_message(e));
    } catch (const std::exception& e) {
      return fail(ErrorKind::Io, pg_message(e));
    }
  };
  auto done = co_await spawn_blocking(std::move(job));
  if (!done) {
    const bool lost = done.error().kind == ErrorKind::Unreachable;
    // The flag lives in the part that copies of the store share, so a connection lost here becomes
    // visible to its other users too.
    if (lost) store.shared->reachable.store(false, std::memory_order_relaxed);
    co_return Out(std::unexpect, lost, done.error().message);
  }
  co_return std::move(*done);
}

void db_line(const HistoryStore& store, const std::string& line) {
  // The console sink may be unset, and the line is then dropped.
  if (store.shared->console.err) store.shared->console.err("quarn-signal: db: " + line);
}

// A read's failure as the caller sees it: 503 while the database cannot be reached, else the
// statement's failure under `what` (its cause goes to the console only).
Error read_failure(const HistoryStore& store, const StatementFailure& f, const std::string& what) {
  if (f.connection) {
    db_line(store, "history database unavailable: " + f.message);
    return history_unavailable();
  }
  db_line(store, what + " failed: " + f.message);
  return Error(ErrorKind::Io, what + " failed");
}

// Returns the database's own message to the caller, whereas read_failure keeps it on the console.
// The prefix is added only to statement errors, so a connection error is not presented as, say,
// "clear failed: ".
asio::awaitable<Result<std::uint64_t>> affected_rows(HistoryStore store, std::string sql, PgParams params,
                                                     std::string failure_prefix) {
  auto job = [sql = std::move(sql), params = std::move(params)](pqxx::nontransaction& tx) {
    return static_cast<std::uint64_t>(exec_with_params(tx, sql, params).affected_rows());
  };
  auto n = co_await run_statement(store, std::move(job));
  if (!n) {
    const auto& e = n.error();
    co_return fail(ErrorKind::Io, e.connection ? e.message : failure_prefix + e.message);
  }
  co_return *n;
}

}  // namespace

Error history_unavailable() {
  return httpd::with_status(ErrorKind::Unreachable, 503, "history database unavailable");
}

asio::awaitable<Result<json::Array>> list_history(HistoryStore store, HistoryFilter filter) {
  // The order must match $1 to $6 in LIST_SQL. Numbers travel as text and are turned back by the
  // casts in the statement.
  PgParams params{filter.user,
                  filter.country,
                  std::to_string(filter.from),
                  std::to_string(filter.to),
                  labels_param(filter.transports),
                  std::to_string(filter.limit)};
  // The rows become JSON inside the job, so the conversion stays off the coroutine's thread and an
  // exception in it is caught like a statement error.
  auto job = [params = std::move(params)](pqxx::nontransaction& tx) {
    json::Array rows;
    for (const auto& r : exec_with_params(tx, LIST_SQL, params)) rows.push_back(history_row(r));
    return rows;
  };
  auto rows = co_await run_statement(store, std::move(job));
  if (rows) co_return std::move(*rows);
  co_return std::unexpected(read_failure(store, rows.error(), "history query"));
}

// An exact, case-sensitive match: country passes and Country does not.
bool is_group_column(std::string_view column) { return std::ranges::find(GROUP_COLUMNS, column) != GROUP_COLUMNS.end(); }

std::string group_column_refusal() {
  std::string names;
  for (const auto c : GROUP_COLUMNS) names += (names.empty() ? "" : ", ") + std::string(c);
  return "group_by: expected one of " + names;
}

asio::awaitable<Result<json::Array>> group_history(HistoryStore store, std::string column, std::uint32_t limit,
                                                   std::optional<std::vector<std::string>> transports) {
  // Repeated here although the route has checked already, since this function builds SQL from the
  // name and must hold for whoever calls it.
  if (!is_group_column(column)) co_return fail(ErrorKind::Invalid, group_column_refusal());
  // The column is one of the fixed names above; nothing else of the request enters the text.
  std::string sql = "SELECT " + column + "::text, count(*)::bigint, " + CLAMPED_SUM +
                    " AS total FROM sessions WHERE ($1::text[] IS NULL OR transport = ANY($1::text[])) GROUP BY " +
                    column + " ORDER BY total DESC LIMIT $2::bigint";
  PgParams params{labels_param(transports), std::to_string(limit)};
  auto job = [sql = std::move(sql), params = std::move(params)](pqxx::nontransaction& tx) {
    json::Array rows;
    for (const auto& r : exec_with_params(tx, sql, params)) {
      json::Object o;
      // Rows with no value in the column form one group, whose key is null.
      o.set("key", text_or_null(r[0]));
      o.set("sessions", count_of(r[1]));
      o.set("bytes", count_of(r[2]));
      rows.push_back(std::move(o));
    }
    return rows;
  };
  auto rows = co_await run_statement(store, std::move(job));
  if (rows) co_return std::move(*rows);
  co_return std::unexpected(read_failure(store, rows.error(), "aggregate by " + column));
}

// A window whose end is not after its start matches nothing and returns 0. A disabled history is
// an error instead, so it cannot be mistaken for a finished deletion of zero rows.
asio::awaitable<Result<std::uint64_t>> clear_history_rows(HistoryStore store, std::int64_t from, std::int64_t to,
                                                          std::optional<std::string> user) {
  if (!store.pool) co_return fail(ErrorKind::Other, "history is disabled; nothing to clear");
  PgParams params{std::to_string(from), std::to_string(to), std::move(user)};
  std::string sql = CLEAR_SQL;
  std::string prefix = "clear failed: ";
  co_return co_await affected_rows(store, std::move(sql), std::move(params), std::move(prefix));
}

asio::awaitable<Result<std::uint64_t>> erase_user_history(HistoryStore store, std::string subject, bool hard) {
  if (!store.pool) co_return fail(ErrorKind::Other, "history is disabled; nothing to erase");
  // Trimming is used only for this test; the statement compares the id as it was given, so the
  // caller has to trim it beforehand, as post_admin_forget does.
  if (trim_white_space(subject).empty()) co_return fail(ErrorKind::Invalid, "refusing to erase on an empty user id");
  // The erasure is recorded, as the subject's hash only, in the same statement: an import of an old
  // history file must not bring the user back.
  const std::string mark =
      "WITH mark AS (INSERT INTO history_erasures (subject_sha256, erased_at) VALUES "
      "(encode(sha256(convert_to($1::text, 'UTF8')), 'hex'), $2::bigint) ON CONFLICT (subject_sha256) DO UPDATE "
      "SET erased_at = EXCLUDED.erased_at) ";
  // A hard erasure removes the rows. A soft one empties the identifying columns and keeps the
  // rest, so bytes and country still count in the totals. The returned number covers this outer
  // statement and not the recorded mark.
  std::string sql = mark + (hard ? "DELETE FROM sessions WHERE user_sub = $1"
                                 : "UPDATE sessions SET user_sub = NULL, username = NULL, ip = NULL, city = NULL, "
                                   "rungs = NULL WHERE user_sub = $1");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  PgParams params{std::move(subject), std::to_string(now)};
  std::string prefix = "erase failed: ";
  co_return co_await affected_rows(store, std::move(sql), std::move(params), std::move(prefix));
}

asio::awaitable<Result<std::uint64_t>> scrub_archives(HistoryStore store, LineDecider decide, std::string what) {
  // Without an archive folder there is nothing to rewrite, which counts as success with 0 lines.
  auto folder = history_archive_dir(store.shared->env);
  if (!folder) co_return std::uint64_t{0};
  // Once started, the rewrite runs to its end even when the request is abandoned.
  auto work = [folder = std::move(*folder), decide = std::move(decide), store] {
    return rewrite_archives(folder, decide, store.shared->console);
  };
  auto op = spawn_blocking(std::move(work));
  auto result = co_await std::move(op);
  if (!result) co_return fail(ErrorKind::Io, what + " failed: " + result.error().message);
  co_return *result;
}

asio::awaitable<Result<std::uint64_t>> erase_user_archives(HistoryStore store, std::string subject, bool hard) {
  if (!history_archive_dir(store.shared->env)) co_return std::uint64_t{0};
  if (trim_white_space(subject).empty()) co_return fail(ErrorKind::Invalid, "refusing to erase on an empty user id");
  // `hard` is settled inside the line filter, so both kinds of erasure and the window deletion
  // share one way of rewriting the files.
  auto decide = forget_archive_filter(std::move(subject), hard);
  std::string what = "archive erase";
  co_return co_await scrub_archives(store, std::move(decide), std::move(what));
}

asio::awaitable<Result<std::optional<UserSessionSummary>>> user_session_summary(HistoryStore store, std::string subject) {
  PgParams params{std::move(subject)};
  auto job = [params = std::move(params)](pqxx::nontransaction& tx) -> std::optional<UserSessionSummary> {
    const auto r = exec_with_params(tx, USER_SUMMARY_SQL, params);
    // Grouping by the one user id yields at most one row, and none for a user without sessions.
    // That is a success holding nullopt, distinct from an error.
    if (r.empty()) return std::nullopt;
    return summary_row(r[0]);
  };
  auto found = co_await run_statement(store, std::move(job));
  if (found) co_return std::move(*found);
  co_return std::unexpected(read_failure(store, found.error(), "single-user aggregate"));
}

asio::awaitable<Result<std::vector<UserSessionSummary>>> session_summaries(HistoryStore store, std::int64_t limit) {
  // The limit is bound as given. PostgreSQL refuses a negative one, which comes back as "per-user
  // aggregate failed".
  PgParams params{std::to_string(limit)};
  auto job = [params = std::move(params)](pqxx::nontransaction& tx) {
    std::vector<UserSessionSummary> out;
    for (const auto& r : exec_with_params(tx, ALL_SUMMARIES_SQL, params)) out.push_back(summary_row(r));
    return out;
  };
  auto found = co_await run_statement(store, std::move(job));
  if (found) co_return std::move(*found);
  co_return std::unexpected(read_failure(store, found.error(), "per-user aggregate"));
}

}  // namespace quarn::hub
