#include "signal-server/portal/portal_sweep.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <pqxx/pqxx>

#include "core/runtime.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/share/cloud_send.hpp"
#include "signal-server/share/cloud_share_access.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/portal/portal.hpp"
#include "signal-server/portal/portal_package.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view UPLOADING = "uploading";
constexpr std::string_view ABANDONED = "abandoned";

const std::string ABANDON_EXPIRED =
    "UPDATE cloud_packages SET status = $2, error = $3 WHERE status = $4 AND grant_expires_at <= $1";
const std::string DELETE_ORPHAN_FILES =
    "DELETE FROM cloud_package_files WHERE package_id IN (SELECT id FROM cloud_packages WHERE folder IS NULL AND "
    "status <> $1)";
const std::string DELETE_ORPHANS = "DELETE FROM cloud_packages WHERE folder IS NULL AND status <> $1";
const std::string EMPTIED_CANDIDATES =
    "SELECT id, owner_sub, folder FROM cloud_packages WHERE status = $1 AND folder IS NOT NULL AND files = 0 LIMIT $2";
const std::string DELETE_PACKAGE_FILES = "DELETE FROM cloud_package_files WHERE package_id = $1";
const std::string DELETE_PACKAGE = "DELETE FROM cloud_packages WHERE id = $1";
const std::string SCRUB_CLIENT_IP =
    "UPDATE cloud_packages SET client_ip = NULL WHERE client_ip IS NOT NULL AND created_at <= $1";
const std::string EXPIRED_SENDS =
    "SELECT id, owner_sub FROM cloud_sends WHERE expires_at <= $1 AND purged_at IS NULL ORDER BY expires_at LIMIT $2";
const std::string DELETE_PURGED_SENDS =
    "DELETE FROM cloud_sends WHERE id IN (SELECT id FROM cloud_sends WHERE purged_at IS NOT NULL AND purged_at <= $1 "
    "LIMIT $2) RETURNING id, owner_sub";

// Every booking an interrupted upload left is still counted in its owner's usage row.
const std::string BOOKED_OWNERS = "SELECT user_sub FROM cloud_usage WHERE bytes > 0 ORDER BY user_sub";

using Lease = std::shared_ptr<ConnectionPool::Lease>;

// One statement on its own on the blocking pool: the rows it changed, or none when it failed.
template <class... Params>
asio::awaitable<std::optional<pqxx::result>> run_statement(Lease lease, const std::string& statement,
                                                           Params... params) {
  auto job = [lease, &statement, params...]() -> Result<pqxx::result> {
    try {
      pqxx::nontransaction tx(**lease);
      return tx.exec_params(statement, params...);
    } catch (const std::exception& e) {
      return fail(ErrorKind::Io, e.what());
    }
  };
  auto out = co_await spawn_blocking(std::move(job));
  if (!out) co_return std::nullopt;
  co_return std::move(*out);
}

template <class... Params>
asio::awaitable<std::uint64_t> count_changed(Lease lease, const std::string& statement, Params... params) {
  auto result = co_await run_statement(std::move(lease), statement, std::move(params)...);
  co_return result ? static_cast<std::uint64_t>(result->affected_rows()) : 0;
}

asio::awaitable<std::optional<Lease>> sweep_connection(const CloudConfig& config, std::string* reason) {
  auto lease = co_await cloud_db(config);
  if (!lease) {
    if (reason) *reason = internal_error_of(std::move(lease.error())).message;
    co_return std::nullopt;
  }
  co_return std::make_shared<ConnectionPool::Lease>(std::move(*lease));
}

bool upload_in_progress(UploadRegistry& uploads, std::string_view package_id) {
  std::lock_guard lock(uploads.mutex);
  for (const auto& [id, upload] : uploads.uploads)
    if (upload.package && *upload.package == package_id) return true;
  return false;
}

struct EmptiedCandidate {
  std::string id;
  std::string owner_sub;
  std::string folder;
};

// Whether the package folder holds its marker at most. A failed listing counts as holding
// something: the folder is left as it is.
asio::awaitable<bool> holds_only_marker(const CloudConfig& config, const EmptiedCandidate& c) {
  const std::string marker = folder_marker_key(c.owner_sub, c.folder);
  // The prefix ends in "/", so a folder "Invoices2" never lists under "Invoices".
  auto listing = co_await config.object_store->list(storage_root(c.owner_sub) + "/" + c.folder + "/");
  if (!listing || !listing->folders.empty()) co_return false;
  for (const auto& object : listing->objects)
    if (object.key != marker) co_return false;
  co_return true;
}

// Abandoned packages with a folder but no recorded file, whose folder holds only its marker: the
// marker and the rows go. The count of packages removed.
asio::awaitable<std::uint64_t> remove_emptied(const CloudConfig& config, Lease lease) {
  auto rows = co_await run_statement(lease, EMPTIED_CANDIDATES, std::string(ABANDONED), SWEEP_BATCH);
  if (!rows) co_return 0;
  std::vector<EmptiedCandidate> candidates;
  for (const auto& row : *rows)
    candidates.push_back({row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::string>()});
  std::uint64_t emptied = 0;
  for (const EmptiedCandidate& c : candidates) {
    if (upload_in_progress(*config.uploads, c.id)) continue;
    if (!co_await holds_only_marker(config, c)) continue;
    auto removed = co_await config.object_store->remove(folder_marker_key(c.owner_sub, c.folder));
    if (!removed) {
      const std::string reason = c.id + ": " + removed.error().message;
      log_event(LogLevel::Warn, "cloud_package_sweep_error",
                {{"event", std::string_view("cloud_package_sweep_error")}, {"reason", std::string_view(reason)}});
      continue;
    }
    co_await run_statement(lease, DELETE_PACKAGE_FILES, c.id);
    if (co_await count_changed(lease, DELETE_PACKAGE, c.id) > 0) ++emptied;
  }
  co_return emptied;
}

asio::awaitable<void> sweep_packages(const CloudConfig& config) {
  std::string reason;
  auto lease = co_await sweep_connection(config, &reason);
  if (!lease) {
    log_event(LogLevel::Debug, "cloud_portal_sweep_skipped",
              {{"event", std::string_view("cloud_portal_sweep_skipped")}, {"reason", std::string_view(reason)}});
    co_return;
  }
  const std::int64_t now = std::max<std::int64_t>(portal_now(), 0);
  const std::uint64_t abandoned = co_await count_changed(*lease, ABANDON_EXPIRED, now, std::string(ABANDONED),
                                                         std::string(ABANDONED_ERROR), std::string(UPLOADING));
  co_await run_statement(*lease, DELETE_ORPHAN_FILES, std::string(UPLOADING));
  const std::uint64_t deleted = co_await count_changed(*lease, DELETE_ORPHANS, std::string(UPLOADING));
  const std::uint64_t emptied = co_await remove_emptied(config, *lease);
  const std::uint64_t anonymised = co_await count_changed(*lease, SCRUB_CLIENT_IP, now - CLIENT_IP_KEEP_SECS);
  if (abandoned + deleted + emptied + anonymised == 0) co_return;
  log_event(LogLevel::Info, "cloud_portal_sweep",
            {{"event", std::string_view("cloud_portal_sweep")},
             {"abandoned", abandoned},
             {"deleted", deleted},
             {"emptied", emptied},
             {"anonymised", anonymised}});
}

std::string cloud_error_text(const CloudError& error) {
  if (const auto* internal = error.as<CloudError::Internal>()) return internal->error.message;
  if (const auto* bad = error.as<CloudError::BadRequest>()) return bad->message;
  if (const auto* gone = error.as<CloudError::Gone>()) return gone->message;
  if (const auto* refused = error.as<CloudError::Refused>()) return refused->error.message;
  if (const auto* password = error.as<CloudError::PasswordRefused>()) return password->message;
  if (const auto* busy = error.as<CloudError::Busy>()) return busy->error.message;
  return "allowance exceeded";
}

void log_send_failure(const CloudError& error) {
  const std::string text = cloud_error_text(error);
  log_event(LogLevel::Warn, "cloud_send_sweep_failed",
            {{"event", std::string_view("cloud_send_sweep_failed")}, {"error", std::string_view(text)}});
}

struct SendRef {
  std::string id;
  std::string owner_sub;
};

std::vector<SendRef> send_refs(const std::optional<pqxx::result>& rows) {
  std::vector<SendRef> out;
  if (!rows) return out;
  for (const auto& row : *rows) out.push_back({row[0].as<std::string>(), row[1].as<std::string>()});
  return out;
}

asio::awaitable<void> sweep_sends(const CloudConfig& config) {
  auto lease = co_await sweep_connection(config, nullptr);
  if (!lease) co_return;
  const std::int64_t now = std::max<std::int64_t>(portal_now(), 0);
  const auto expired = send_refs(co_await run_statement(*lease, EXPIRED_SENDS, now, SWEEP_BATCH));
  // Before the purges, so a send purged in this pass keeps its row until a later one.
  const auto gone = send_refs(co_await run_statement(*lease, DELETE_PURGED_SENDS, now - PURGED_SEND_KEEP_SECS,
                                                     SWEEP_BATCH));
  // The purges and clean-ups take connections of their own.
  lease->reset();
  for (const SendRef& send : expired) {
    auto purged = co_await purge_send(config, send.owner_sub, send.id);
    if (!purged) log_send_failure(purged.error());
  }
  for (const SendRef& send : gone) {
    auto cleaned = co_await delete_send_files(config, send.owner_sub, send.id);
    if (!cleaned) log_send_failure(cleaned.error());
  }
}

// The staging folders of every owner with booked bytes, each owner at most once per its interval,
// so an upload a restart cut off is reclaimed whether or not its owner comes back.
asio::awaitable<void> reclaim_interrupted_bookings(const CloudConfig& config) {
  auto lease = co_await sweep_connection(config, nullptr);
  if (!lease) co_return;
  auto rows = co_await run_statement(*lease, BOOKED_OWNERS);
  lease->reset();
  if (!rows) co_return;
  for (const auto& row : *rows) co_await reclaim_interrupted_uploads(config, row[0].as<std::string>());
  co_await reclaim_unrecorded_bookings(config);
}

}  // namespace

asio::awaitable<void> cloud_sweep(std::shared_ptr<const CloudConfig> config) {
  sweep_stale_uploads(config, co_await asio::this_coro::executor);
  co_await reclaim_interrupted_bookings(*config);
  co_await sweep_password_lockouts(*config);
  co_await sweep_upload_claims(*config);
  co_await sweep_packages(*config);
  co_await sweep_sends(*config);
}

RetentionSchedule RetentionSchedule::steady(std::chrono::seconds period) {
  RetentionSchedule s;
  s.period = period;
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.wait_until = [](TimePoint at) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  return s;
}

asio::awaitable<void> run_retention_timer(RetentionSchedule schedule, std::function<asio::awaitable<void>()> pass) {
  auto due = schedule.now() + schedule.period;
  for (;;) {
    co_await schedule.wait_until(due);
    co_await pass();
    due += schedule.period;
  }
}

void start_retention_sweeper(asio::any_io_executor executor, std::shared_ptr<const CloudConfig> config,
                             std::chrono::seconds period) {
  auto pass = [config]() { return cloud_sweep(config); };
  asio::co_spawn(executor, run_retention_timer(RetentionSchedule::steady(period), std::move(pass)), asio::detached);
}

}  // namespace quarn::hub
