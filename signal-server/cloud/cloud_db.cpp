#include "signal-server/cloud/cloud_db.hpp"

#include <exception>
#include <memory>

#include <pqxx/pqxx>

#include "core/runtime.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

// One text sent as one simple query, which PostgreSQL runs as one implicit transaction: the tables
// appear together or not at all.
const std::string_view CLOUD_SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS cloud_usage (
  user_sub TEXT PRIMARY KEY,
  plan TEXT NOT NULL DEFAULT 'free',
  bytes BIGINT NOT NULL DEFAULT 0 CHECK (bytes >= 0),
  objects BIGINT NOT NULL DEFAULT 0 CHECK (objects >= 0),
  updated_at BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS cloud_traffic (
  user_sub TEXT NOT NULL,
  ym TEXT NOT NULL,
  ingress BIGINT NOT NULL DEFAULT 0 CHECK (ingress >= 0),
  egress BIGINT NOT NULL DEFAULT 0 CHECK (egress >= 0),
  PRIMARY KEY (user_sub, ym)
);
CREATE TABLE IF NOT EXISTS cloud_shares (
  token TEXT PRIMARY KEY,
  owner_sub TEXT NOT NULL,
  path TEXT NOT NULL,
  is_dir BOOLEAN NOT NULL DEFAULT FALSE,
  pass_salt BYTEA,
  pass_hash BYTEA,
  expires_at BIGINT,
  max_downloads BIGINT,
  downloads BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  revoked BOOLEAN NOT NULL DEFAULT FALSE,
  name TEXT,
  message TEXT
);
CREATE INDEX IF NOT EXISTS idx_cloud_shares_owner ON cloud_shares (owner_sub);
ALTER TABLE cloud_shares ADD COLUMN IF NOT EXISTS name TEXT;
ALTER TABLE cloud_shares ADD COLUMN IF NOT EXISTS message TEXT;
ALTER TABLE cloud_traffic ADD COLUMN IF NOT EXISTS portal_ingress BIGINT NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS cloud_portals (
  token TEXT PRIMARY KEY,
  owner_sub TEXT NOT NULL,
  name TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '',
  dest_path TEXT NOT NULL,
  require_email BOOLEAN NOT NULL DEFAULT TRUE,
  pass_salt BYTEA,
  pass_hash BYTEA,
  max_package_bytes BIGINT NOT NULL,
  max_daily_bytes BIGINT NOT NULL,
  day_bytes BIGINT NOT NULL DEFAULT 0,
  day_start BIGINT NOT NULL DEFAULT 0,
  notify_emails TEXT NOT NULL DEFAULT '',
  expires_at BIGINT,
  enabled BOOLEAN NOT NULL DEFAULT TRUE,
  revoked BOOLEAN NOT NULL DEFAULT FALSE,
  created_at BIGINT NOT NULL,
  packages INTEGER NOT NULL DEFAULT 0,
  bytes BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_cloud_portals_owner ON cloud_portals (owner_sub);
CREATE TABLE IF NOT EXISTS cloud_packages (
  id TEXT PRIMARY KEY,
  portal_token TEXT NOT NULL,
  owner_sub TEXT NOT NULL,
  grant_token TEXT NOT NULL,
  grant_expires_at BIGINT NOT NULL,
  sender_name TEXT,
  sender_email TEXT,
  package_name TEXT,
  message TEXT,
  tag TEXT,
  folder TEXT,
  status TEXT NOT NULL DEFAULT 'uploading',
  error TEXT,
  files INTEGER NOT NULL DEFAULT 0,
  bytes BIGINT NOT NULL DEFAULT 0,
  declared_files INTEGER NOT NULL,
  declared_bytes BIGINT NOT NULL,
  created_at BIGINT NOT NULL,
  completed_at BIGINT,
  client_ip TEXT
);
CREATE INDEX IF NOT EXISTS idx_cloud_packages_owner ON cloud_packages (owner_sub);
CREATE INDEX IF NOT EXISTS idx_cloud_packages_portal ON cloud_packages (portal_token);
UPDATE cloud_packages AS p SET folder = c.dest_path || '/' || p.folder
  FROM cloud_portals AS c
  WHERE c.token = p.portal_token AND p.folder IS NOT NULL AND strpos(p.folder, '/') = 0;
CREATE TABLE IF NOT EXISTS cloud_package_files (
  package_id TEXT NOT NULL,
  path TEXT NOT NULL,
  size BIGINT NOT NULL,
  uploaded_at BIGINT,
  PRIMARY KEY (package_id, path)
);
CREATE TABLE IF NOT EXISTS cloud_branding (
  user_sub TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  logo_mime TEXT,
  logo_bytes INTEGER,
  updated_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS cloud_sends (
  id TEXT PRIMARY KEY,
  owner_sub TEXT NOT NULL,
  name TEXT,
  message TEXT,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  completed_at BIGINT,
  share_token TEXT,
  purged_at BIGINT
);
CREATE INDEX IF NOT EXISTS idx_cloud_sends_owner ON cloud_sends (owner_sub);
CREATE INDEX IF NOT EXISTS idx_cloud_sends_expires ON cloud_sends (expires_at);
CREATE TABLE IF NOT EXISTS cloud_pass_failures (
  token TEXT NOT NULL,
  network TEXT NOT NULL,
  window_start BIGINT NOT NULL,
  failures INTEGER NOT NULL,
  PRIMARY KEY (token, network)
);
CREATE TABLE IF NOT EXISTS cloud_pass_trust (
  token TEXT NOT NULL,
  network TEXT NOT NULL,
  succeeded BIGINT NOT NULL,
  PRIMARY KEY (token, network)
);
CREATE TABLE IF NOT EXISTS cloud_upload_claims (
  upload_id TEXT NOT NULL,
  from_run TEXT NOT NULL,
  by_run TEXT NOT NULL,
  claimed BIGINT NOT NULL,
  PRIMARY KEY (upload_id, from_run)
);
CREATE TABLE IF NOT EXISTS cloud_upload_bookings (
  booking_id TEXT PRIMARY KEY,
  user_sub TEXT NOT NULL,
  ym TEXT NOT NULL,
  bytes BIGINT NOT NULL,
  run TEXT NOT NULL,
  booked_at BIGINT NOT NULL
);
)SQL";

namespace {

using Lease = ConnectionPool::Lease;

// The wait holds no blocking thread: the holders' queries need those.
asio::awaitable<Result<Lease>> borrow(std::shared_ptr<ConnectionPool> pool) {
  auto lease = co_await pool->acquire_async();
  co_return lease;
}

// The lease comes back either way; the batch's failure beside it.
struct BatchRun {
  Lease lease;
  Result<void> ran;
};

asio::awaitable<BatchRun> run_schema(Lease lease) {
  auto held = std::make_shared<Lease>(std::move(lease));
  auto batch = [held]() -> Result<void> {
    try {
      pqxx::nontransaction tx(**held);
      tx.exec(std::string(CLOUD_SCHEMA_SQL));
      return {};
    } catch (const std::exception& e) {
      std::string_view text = e.what();
      while (text.ends_with('\n')) text.remove_suffix(1);
      return fail(pg_failure_kind(e), std::string(text));
    }
  };
  BatchRun out;
  out.ran = co_await spawn_blocking(std::move(batch));
  out.lease = std::move(*held);
  co_return out;
}

}  // namespace

asio::awaitable<CloudResult<Lease>> cloud_db(const CloudConfig& config) {
  auto lease = co_await borrow(config.db);
  if (!lease) co_return std::unexpected(CloudError::internal("pg pool", std::move(lease.error())));
  SchemaCell& cell = config.schema_ready;
  if (cell.ready.load(std::memory_order_acquire)) co_return std::move(*lease);
  // Waiters keep their connection while the first batch runs.
  auto turn = co_await cell.init.lock();
  if (!turn) co_return std::unexpected(CloudError::internal("cloud schema", Error(ErrorKind::Cancelled, "cancelled")));
  if (cell.ready.load(std::memory_order_acquire)) co_return std::move(*lease);
  auto batch = co_await run_schema(std::move(*lease));
  if (!batch.ran) co_return std::unexpected(CloudError::internal("cloud schema", std::move(batch.ran.error())));
  cell.ready.store(true, std::memory_order_release);
  co_return std::move(batch.lease);
}

}  // namespace quarn::hub
