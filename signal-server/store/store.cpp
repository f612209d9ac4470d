#include "signal-server/store/store.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>
#include <pqxx/nontransaction>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/store/store_retention.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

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
    "CREATE INDEX IF NOT EXISTS idx_sessions_connected ON sessions (connected_at);\n";

namespace {

constexpr const char* INSERT_ROW =
    "INSERT INTO sessions (session_id,user_sub,username,plan,ip,country,city,role,transport,bytes,connected_at,"
    "disconnected_at,app_version,platform,sig_rev,wire_rev,rejected,rungs) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18)";

// The columns are INT; a larger revision would make the whole insert fail and lose the row.
std::string rev_text(std::uint32_t rev) {
  return std::to_string(std::min<std::uint32_t>(rev, std::numeric_limits<std::int32_t>::max()));
}

PgParams session_row_params(const LiveSession& s) {
  const auto bytes = std::min<std::uint64_t>(s.bytes, static_cast<std::uint64_t>(HISTORY_BYTES_CAP));
  PgParams p;
  p.push_back(std::to_string(static_cast<std::int64_t>(s.id)));
  p.push_back(s.user_sub);
  p.push_back(s.username);
  p.push_back(s.plan);
  p.push_back(s.ip.empty() ? std::nullopt : std::optional<std::string>(s.ip));
  p.push_back(s.country);
  p.push_back(s.city);
  p.push_back(s.role);
  p.push_back(s.transport);
  p.push_back(std::to_string(bytes));
  p.push_back(std::to_string(s.connected_at));
  p.push_back(std::to_string(s.last_seen));
  p.push_back(s.app_version);
  p.push_back(s.platform);
  p.push_back(s.sig_rev ? std::optional<std::string>(rev_text(*s.sig_rev)) : std::nullopt);
  p.push_back(s.wire_rev ? std::optional<std::string>(rev_text(*s.wire_rev)) : std::nullopt);
  p.push_back(s.rejected);
  p.push_back(s.rungs ? std::optional<std::string>(encode_rungs(*s.rungs)) : std::nullopt);
  return p;
}

void start_retention_task(const HistoryStore& store, const asio::any_io_executor& ex) {
  asio::co_spawn(ex, history_retention_task(store), asio::detached);
}

}  // namespace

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
  if (!conn) return fail(ErrorKind::Io, "pg pool: " + one_line(conn.error().message));
  auto& shared = *store.shared;
  if (shared.schema_ready.load(std::memory_order_acquire)) return conn;
  std::lock_guard lock(shared.schema_mutex);
  if (shared.schema_ready.load(std::memory_order_acquire)) return conn;
  try {
    pqxx::nontransaction tx(**conn);
    tx.exec(SESSIONS_SCHEMA);
  } catch (const std::exception& e) {
    return fail(ErrorKind::Io, "pg schema: " + pg_message(e));
  }
  shared.schema_ready.store(true, std::memory_order_release);
  return conn;
}

}  // namespace

Result<HistoryConn> history_db_blocking(const HistoryStore& store) {
  if (!store.pool) return fail(ErrorKind::Other, "history is disabled");
  return with_history_schema(store, store.pool->acquire());
}

asio::awaitable<Result<HistoryConn>> history_db(HistoryStore store) {
  if (!store.pool) co_return fail(ErrorKind::Other, "history is disabled");
  // The wait for a connection holds no thread; only the schema step, when it is due, blocks.
  Result<HistoryConn> leased = co_await store.pool->acquire_async();
  Result<HistoryConn> conn;
  if (leased && store.shared->schema_ready.load(std::memory_order_acquire)) {
    conn = std::move(leased);
  } else {
    auto job = [store, leased = std::make_shared<Result<HistoryConn>>(std::move(leased))]() mutable {
      return with_history_schema(store, std::move(*leased));
    };
    conn = co_await spawn_blocking(std::move(job));
  }
  if (conn) {
    const auto ex = co_await asio::this_coro::executor;
    ensure_retention_started(store, ex);
  }
  co_return conn;
}

void ensure_retention_started(const HistoryStore& store, const asio::any_io_executor& ex) {
  if (store.shared->retention_started.exchange(true)) return;
  if (!ex) {
    store.shared->retention_started.store(false);  // a later call from a task retries
    return;
  }
  if (store.shared->start_retention) store.shared->start_retention(store, ex);
}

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

Result<std::optional<std::vector<std::string>>> parse_transport_filter(const std::optional<std::string_view>& text) {
  constexpr std::size_t MAX_LABELS = 32;
  constexpr std::size_t MAX_LABEL_BYTES = 32;
  if (!text) return std::nullopt;
  std::vector<std::string> labels;
  std::string_view rest = *text;
  while (true) {
    const auto comma = rest.find(',');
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
  if (labels.empty()) return std::nullopt;
  return labels;
}

asio::awaitable<void> insert_session_row(HistoryStore store, LiveSession entry) {
  const auto& console = store.shared->console;
  auto conn = co_await history_db(store);
  if (!conn) {
    if (console.err) console.err("quarn-signal: db insert failed: " + conn.error().message);
    co_return;
  }
  auto lease = std::make_shared<HistoryConn>(std::move(*conn));
  auto params = session_row_params(entry);
  auto job = [lease, params = std::move(params)]() -> Result<void> {
    try {
      pqxx::nontransaction tx(**lease);
      exec_with_params(tx, INSERT_ROW, params);
      return {};
    } catch (const std::exception& e) {
      return fail(ErrorKind::Io, "insert: " + pg_message(e));
    }
  };
  auto done = co_await spawn_blocking(std::move(job));
  if (!done && console.err) console.err("quarn-signal: db insert failed: " + done.error().message);
}

}  // namespace quarn::hub
