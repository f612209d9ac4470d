#pragma once
// The hub's hosted storage, configured once at start-up: the object store, the database pool, the
// allowance of each plan (built in or the operator's override), the copy and package limits, the
// part geometry and the limiter of parts in flight. Every cloud, share, send and portal route
// reaches storage through the one shared `CloudConfig`; none at all means cloud storage is off.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/async/async_mutex.hpp"
#include "core/auth/plan.hpp"
#include "core/error.hpp"
#include "s3/object_store.hpp"
#include "signal-server/cloud/cloud_upload_locks.hpp"
#include "signal-server/cloud/cloud_upload_registry.hpp"
#include "signal-server/base/console.hpp"
#include "signal-server/db/database.hpp"
#include "signal-server/base/hub_env.hpp"
#include "signal-server/limits/share_access.hpp"
#include "signal-server/zip/zip_stream_slots.hpp"

namespace quarn::hub {

using quarn::auth::Plan;

// The allowance of one plan in bytes; 0 means no limit of that kind.
struct CloudLimits {
  std::uint64_t storage_bytes = 0;
  std::uint64_t ingress_bytes = 0;  // per month
  std::uint64_t egress_bytes = 0;   // per month
  friend bool operator==(const CloudLimits&, const CloudLimits&) = default;
};

// Override rows by name as the operator wrote them; only the plan words and "free-send" are ever
// looked up.
using CloudLimitsMap = std::map<std::string, CloudLimits, std::less<>>;

inline constexpr std::uint64_t GIB = std::uint64_t(1) << 30;
inline constexpr std::uint64_t TIB = std::uint64_t(1) << 40;
inline constexpr std::uint64_t DEFAULT_COPY_MAX_BYTES = 5 * GIB;
inline constexpr std::int64_t DEFAULT_PACKAGE_UPLOAD_TTL_SECS = 3600;
inline constexpr std::uint64_t FIXED_PART_BYTES = std::uint64_t(16) << 20;
inline constexpr std::uint32_t DEFAULT_INFLIGHT_PARTS_USER = 16;
inline constexpr std::uint32_t DEFAULT_INFLIGHT_PARTS_PORTAL = 4;
inline constexpr std::uint32_t DEFAULT_INFLIGHT_PARTS_GLOBAL = 64;

// Who acts on an upload: an account in its own storage, or a portal package landing in the
// portal owner's storage.
struct UploadCaller {
  struct Account {
    std::string sub;
    friend bool operator==(const Account&, const Account&) = default;
  };
  struct PortalPackage {
    std::string owner_sub;
    std::string package_id;
    std::string portal_token;
    friend bool operator==(const PortalPackage&, const PortalPackage&) = default;
  };
  std::variant<Account, PortalPackage> who;

  // The subject whose storage receives the bytes.
  const std::string& owner_sub() const;
  friend bool operator==(const UploadCaller&, const UploadCaller&) = default;
};

// The parts of uploads in flight, by uploader and in all, with the caps of each; a cap of 0 sets no
// limit of its kind. The lock is held only for one map operation.
struct InflightParts {
  std::mutex mutex;
  std::map<std::string, std::uint32_t, std::less<>> counts;
  std::uint32_t total = 0;
  std::uint32_t per_user = DEFAULT_INFLIGHT_PARTS_USER;
  std::uint32_t per_portal = DEFAULT_INFLIGHT_PARTS_PORTAL;
  std::uint32_t global = DEFAULT_INFLIGHT_PARTS_GLOBAL;
};

// Set once the cloud tables exist in this process. Concurrent first users queue on the lock, so
// one of them at a time creates the tables.
struct SchemaCell {
  std::atomic<bool> ready{false};
  AsyncMutex init;
};

struct DownloadTickets;
// An empty ticket table.
std::shared_ptr<DownloadTickets> make_download_tickets();

struct CloudConfig {
  CloudLimitsMap limits_override;  // empty: the built-in rows
  mutable SchemaCell schema_ready;  // the one field that changes, under its own lock
  std::uint64_t copy_max_bytes = DEFAULT_COPY_MAX_BYTES;
  std::int64_t package_upload_ttl_secs = DEFAULT_PACKAGE_UPLOAD_TTL_SECS;
  std::shared_ptr<s3::ObjectStore> object_store;
  std::shared_ptr<ConnectionPool> db;
  std::shared_ptr<InflightParts> inflight = std::make_shared<InflightParts>();
  std::shared_ptr<UploadRegistry> uploads = std::make_shared<UploadRegistry>();
  // Commits, deletes and copies of one object key take its lock, so a replaced size is released once.
  std::shared_ptr<KeyLocks> key_locks = std::make_shared<KeyLocks>();
  // Failed passwords and recently counted downloaders of share links and portals.
  std::shared_ptr<ShareAccessTables> share_access = std::make_shared<ShareAccessTables>();
  // Zip archives being built; the limit is QUARN_CLOUD_MAX_CONCURRENT_ZIPS, read at start-up.
  std::shared_ptr<ZipSlots> zip_slots = std::make_shared<ZipSlots>();
  // Live download tickets, in memory only.
  std::shared_ptr<DownloadTickets> tickets = make_download_tickets();
  std::string public_url;  // never ends in "/"
  bool fixed_part_geometry = false;
  // Set only in builds with the test hooks, by QUARN_TEST_DIE_AFTER_BOOKING: the process kills
  // itself as soon as an upload's booking is made, before its record is written.
  bool die_after_booking = false;
};

// The variable's value trimmed of Unicode white space; none when unset, not UTF-8 or blank.
std::optional<std::string> env_nonempty(const EnvLookup& env, const std::string& name);

// The built-in row of a plan.
CloudLimits builtin_limits(Plan plan);
// The override row named by the plan's word, else the built-in row; rows are never merged.
CloudLimits plan_limits(const CloudConfig& config, Plan plan);

// QUARN_CLOUD_LIMITS: one JSON object of rows, each an object with `storageBytes`, `ingressBytes`
// and `egressBytes` or an array of the three, as non-negative 64-bit integers; a repeated name takes
// the later row. Any fault rejects the whole value with the decoder's text (kind Invalid).
Result<CloudLimitsMap> decode_cloud_limits(std::string_view text);

// The uploader's key in the limiter: the subject, or "portal:" and the portal's token.
std::string inflight_key(const UploadCaller& caller);

// Reads the QUARN_CLOUD_* settings and opens the backend. Every problem is one "quarn-signal:
// cloud…" line on the console and ends in a default or in cloud storage off (none); it never stops
// the hub. `db` none: the hub has no QUARN_PG, and storage without accounting stays off.
std::shared_ptr<CloudConfig> load_cloud_config(std::shared_ptr<ConnectionPool> db, const EnvLookup& env,
                                               const Console& console);

}  // namespace quarn::hub
