/*
 * Ages rows out of the sessions table, pass after pass, until the runtime shuts down. With an
 * archive folder set, a pass copies old rows to files batch by batch and deletes a batch only
 * after its write succeeded. Without one, a single DELETE drops the rows older than the retention
 * window. Database and file work runs in blocking jobs that the coroutines await one at a time.
 * Failures travel back as Result values and end the pass, so the rows it did not reach wait for a
 * later one.
 */
#include "signal-server/store/store_retention.hpp"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <pqxx/pqxx>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/store/store_archive.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t DEFAULT_ARCHIVE_DAYS = 30;
constexpr std::int64_t MIN_ARCHIVE_DAYS = 7;
constexpr std::int64_t DEFAULT_RETAIN_DAYS = 90;

// Oldest first, with id settling ties, so a batch is a definite prefix of the old rows. No offset
// is needed: a batch is deleted before the next select runs, and the same statement then finds the
// rows behind it.
constexpr const char* SELECT_BATCH =
    "SELECT id,session_id,user_sub,username,plan,ip,country,city,role,transport,bytes,connected_at,"
    "disconnected_at,app_version,platform,sig_rev,wire_rev,rejected,rungs FROM sessions WHERE connected_at < $1 "
    "ORDER BY connected_at ASC, id ASC LIMIT $2";

// A missing lookup function counts as an unset variable. A variable holding only blanks gives an
// empty string, not nullopt, so callers must handle both.
std::optional<std::string> trimmed_env(const EnvLookup& env, const char* name) {
  if (!env) return std::nullopt;
  auto v = env(name);
  if (!v) return std::nullopt;
  return std::string(trim_white_space(*v));
}

// The whole text must be one decimal number within 64 bits: "+45" gives 45, while "45d", an empty
// text or an overflowing value gives nullopt. The plus is stripped by hand because from_chars does
// not accept one.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// One selected row as its archive line, with what the batch needs to group and delete it.
struct ArchivedRow {
  std::int64_t id = 0;
  std::int64_t connected_at = 0;
  std::string line;
};

// Keys come from the result's column names, so a column added to SELECT_BATCH reaches the archive
// by itself. If it holds integers it must also be named in INT_COLUMNS, or it is written as a
// string.
std::string archive_line_of(const pqxx::row& row) {
  static constexpr const char* INT_COLUMNS[] = {"id", "session_id", "bytes", "connected_at", "disconnected_at",
                                                "sig_rev", "wire_rev"};
  json::Object o;
  for (const auto& field : row) {
    const std::string name = field.name();
    if (field.is_null()) {
      o.set(name, nullptr);
      continue;
    }
    // This column holds JSON text and is embedded as structure, not as a quoted string. Text that
    // does not parse becomes a default json::Value, so one bad row does not stop its batch.
    if (name == "rungs") {
      auto parsed = json::parse(field.c_str());
      o.set(name, parsed ? std::move(*parsed) : json::Value());
      continue;
    }
    bool integer = false;
    for (const char* c : INT_COLUMNS) integer = integer || name == c;
    if (integer)
      o.set(name, field.as<std::int64_t>());
    else
      o.set(name, std::string(field.c_str(), field.size()));
  }
  return json::to_string(json::Value(std::move(o)));
}

Result<std::vector<ArchivedRow>> select_batch(HistoryConn& conn, std::int64_t cutoff) {
  try {
    pqxx::nontransaction tx(*conn);
    const PgParams params{std::to_string(cutoff), std::to_string(ARCHIVE_BATCH_ROWS)};
    const auto result = exec_with_params(tx, SELECT_BATCH, params);
    std::vector<ArchivedRow> rows;
    rows.reserve(result.size());
    for (const auto& row : result)
      rows.push_back({row["id"].as<std::int64_t>(), row["connected_at"].as<std::int64_t>(), archive_line_of(row)});
    return rows;
  } catch (const std::exception& e) {
    return fail(ErrorKind::Io, pg_message(e));
  }
}

// The ids travel as one array parameter: 3, 7 and 9 become "{3,7,9}". Deleting by id instead of
// repeating the cutoff test matters, because a row that appeared below the cutoff after the select
// has no archive line yet and must stay.
Result<std::uint64_t> delete_ids(HistoryConn& conn, const std::vector<std::int64_t>& ids) {
  std::string array = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) array += (i ? "," : "") + std::to_string(ids[i]);
  array += "}";
  try {
    pqxx::nontransaction tx(*conn);
    const PgParams params{array};
    const auto r = exec_with_params(tx, "DELETE FROM sessions WHERE id = ANY($1::BIGINT[])", params);
    return static_cast<std::uint64_t>(r.affected_rows());
  } catch (const std::exception& e) {
    return fail(ErrorKind::Io, pg_message(e));
  }
}

void say(const HistoryStore& store, const std::string& line) {
  if (store.shared->console.err) store.shared->console.err(line);
}

}  // namespace

std::optional<std::string> history_archive_dir(const EnvLookup& env) {
  auto v = trimmed_env(env, "QUARN_LOG_ARCHIVE_DIR");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Fallback and floor are separate steps: "abc" gives 30, while "3" and "-5" parse and are raised
// to 7.
std::int64_t archive_days(const EnvLookup& env) {
  const auto v = trimmed_env(env, "QUARN_LOG_ARCHIVE_DAYS");
  const auto days = v ? parse_i64(*v) : std::nullopt;
  if (!days) return DEFAULT_ARCHIVE_DAYS;
  return std::max(*days, MIN_ARCHIVE_DAYS);
}

std::int64_t retain_days(const EnvLookup& env) {
  const auto v = trimmed_env(env, "QUARN_DB_RETAIN_DAYS");
  const auto days = v ? parse_i64(*v) : std::nullopt;
  if (!days || *days < 0) return DEFAULT_RETAIN_DAYS;
  return *days;
}

std::int64_t retention_cutoff(std::int64_t now, std::int64_t days) {
  // Saturating: a huge day count puts the cutoff far in the past rather than wrapping round.
  std::int64_t span = 0;
  // For example, now 1700000000 and 30 days give a span of 2592000 and a cutoff of 1697408000. On
  // overflow the smallest value comes back, and since the queries test connected_at < cutoff, no
  // row matches it.
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &span)) return std::numeric_limits<std::int64_t>::min();
  std::int64_t cutoff = 0;
  if (__builtin_sub_overflow(now, span, &cutoff)) return std::numeric_limits<std::int64_t>::min();
  return cutoff;
}

asio::awaitable<std::uint64_t> archive_old_sessions(std::string folder, std::int64_t cutoff, HistoryStore store) {
  std::error_code ec;
  // Done before any database work, so an unusable folder leaves the table untouched. A folder that
  // already exists is not an error.
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    say(store, fmt::format("quarn-signal: db: archive dir {} unusable: {} — NOT deleting; rows stay in PostgreSQL",
                           folder, ec.message()));
    co_return 0;
  }
  std::uint64_t total = 0;
  while (true) {
    // Each batch asks for its connection anew and keeps it for both its select and its delete. The
    // shared pointer lets the jobs hold the connection as well as this coroutine.
    auto got = co_await history_db(store);
    if (!got) co_return total;
    auto conn = std::make_shared<HistoryConn>(std::move(*got));

    auto select_job = [conn, cutoff] { return select_batch(*conn, cutoff); };
    auto rows = co_await spawn_blocking(std::move(select_job));
    if (!rows) {
      say(store, fmt::format("quarn-signal: db: archive select failed: {}", rows.error().message));
      co_return total;
    }
    if (rows->empty()) co_return total;

    // A batch can span several archive files, so lines are gathered per file name, derived from
    // connected_at, and keep the select's order within each file.
    auto groups = std::make_shared<std::map<std::string, std::string>>();
    std::vector<std::int64_t> ids;
    ids.reserve(rows->size());
    for (const auto& r : *rows) {
      ids.push_back(r.id);
      auto& text = (*groups)[archive_file_name(r.connected_at)];
      text += r.line;
      text += '\n';
    }
    // Must be taken before the clear below, which drops the line copies now held in groups.
    const bool full_batch = rows->size() == ARCHIVE_BATCH_ROWS;
    rows->clear();

    // Starts out as a failure, so the delete below can only be reached if the job really stored a
    // success here.
    auto written = std::make_shared<Result<void>>(fail(ErrorKind::Other, "not run"));
    const auto console = store.shared->console;
    std::function<void()> append_job = [groups, written, folder, console] {
      *written = append_archive_batch(folder, *groups, console);
    };
    const auto ran = co_await run_blocking(std::move(append_job));
    if (!ran) {
      say(store, fmt::format("quarn-signal: db: archive task failed: {} — NOT deleting", ran.error().message));
      co_return total;
    }
    if (!*written) {
      say(store, fmt::format("quarn-signal: db: archive write failed: {} — NOT deleting; rows stay in PostgreSQL for "
                             "the next pass",
                             written->error().message));
      co_return total;
    }

    // The delete comes last on purpose: if anything fails before it, the rows are still in
    // PostgreSQL.
    auto delete_job = [conn, ids = std::move(ids)] { return delete_ids(*conn, ids); };
    auto deleted = co_await spawn_blocking(std::move(delete_job));
    if (!deleted) {
      say(store, fmt::format("quarn-signal: db: archive delete failed: {}", deleted.error().message));
      co_return total;
    }
    total += *deleted;
    // A short batch was the last one. With 12000 old rows the batches are 5000, 5000 and 2000, and
    // no fourth select runs; with exactly 10000, the third select comes back empty and ends the
    // loop.
    if (!full_batch) co_return total;
  }
}

asio::awaitable<void> retention_pass(HistoryStore store, std::int64_t now) {
  const auto env = store.shared->env;
  // The archive folder replaces plain deletion entirely: this branch returns even when archiving
  // failed, so the retention window never removes rows that were not archived.
  if (auto folder = history_archive_dir(env)) {
    const auto cutoff = retention_cutoff(now, archive_days(env));
    const auto n = co_await archive_old_sessions(*folder, cutoff, store);
    if (n > 0) say(store, fmt::format("quarn-signal: db: archived {} session row(s) to {}", n, *folder));
    co_return;
  }
  const auto days = retain_days(env);
  // Zero has to leave here, because a cutoff computed from it would equal now and match nearly the
  // whole table.
  if (days == 0) co_return;
  const auto cutoff = retention_cutoff(now, days);
  auto got = co_await history_db(store);
  if (!got) co_return;
  auto conn = std::make_shared<HistoryConn>(std::move(*got));
  auto job = [conn, cutoff]() -> Result<std::uint64_t> {
    try {
      pqxx::nontransaction tx(**conn);
      const PgParams params{std::to_string(cutoff)};
      return static_cast<std::uint64_t>(
          exec_with_params(tx, "DELETE FROM sessions WHERE connected_at < $1", params).affected_rows());
    } catch (const std::exception& e) {
      return fail(ErrorKind::Io, pg_message(e));
    }
  };
  // A failed prune prints nothing; the loop's next pass tries again with a later cutoff.
  auto pruned = co_await spawn_blocking(std::move(job));
  if (pruned && *pruned > 0)
    say(store, fmt::format("quarn-signal: db: pruned {} session row(s) past the retention window", *pruned));
}

asio::awaitable<void> history_retention_task(HistoryStore store, RetentionSleep sleep) {
  while (true) {
    const auto now = static_cast<std::int64_t>(unix_now());
    co_await retention_pass(store, now);
    if (sleep) {
      co_await sleep();
      continue;
    }
    // The timer starts only after the pass has finished, so passes do not overlap and a long one
    // pushes the next back.
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, RETENTION_INTERVAL);
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await timer.async_wait(token);
    if (ec) co_return;  // the runtime is shutting down
  }
}

}  // namespace quarn::hub
