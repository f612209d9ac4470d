/*
 * Books the files of a portal package on their way in and records them once they are stored.
 * book_package_file leads: it matches the file against its declared row, settles the package
 * folder, charges the portal's day and then the network's budget, and returns the object path.
 * record_portal_file belongs after the upload has completed, when it marks the row and raises the
 * counters. Requests racing over one package or portal are settled by conditional SQL statements,
 * whose affected or returned rows tell who won. The database work runs as jobs that own their
 * values and are handed to with_cloud_connection.
 */
#include "signal-server/portal/portal_package_upload.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/core.h>
#include <pqxx/pqxx>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/portal/portal_settings.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

const std::string DECLARED_FILE = "SELECT size, uploaded_at FROM cloud_package_files WHERE package_id = $1 AND path = $2";
// The folder is null just until the first claim, so of several racing requests one gets a row back
// and the others get none and read the stored value with STORED_FOLDER.
const std::string CLAIM_FOLDER = "UPDATE cloud_packages SET folder = $2 WHERE id = $1 AND folder IS NULL RETURNING folder";
const std::string STORED_FOLDER = "SELECT folder FROM cloud_packages WHERE id = $1";
// $2 is now, $3 the window's length, $4 the charge. The expiry test is repeated because Postgres
// computes each SET expression and the WHERE from the old row. With day_start 1000 and a window of
// 86400, a charge at 87399 adds to the old day, while one at 87400 starts a new day holding just
// that charge. With 450 of 500 bytes used, a charge of 60 matches no row and changes nothing.
const std::string CHARGE_DAY =
    "UPDATE cloud_portals SET day_bytes = CASE WHEN day_start + $3::bigint <= $2::bigint THEN $4::bigint "
    "ELSE day_bytes + $4::bigint END, day_start = CASE WHEN day_start + $3::bigint <= $2::bigint THEN $2::bigint "
    "ELSE day_start END WHERE token = $1 AND NOT revoked AND enabled AND (CASE WHEN day_start + $3::bigint <= "
    "$2::bigint THEN 0 ELSE day_bytes END) + $4::bigint <= max_daily_bytes";
const std::string DAY_START = "SELECT day_start FROM cloud_portals WHERE token = $1";
// The null test makes the mark happen once: a repeated call affects no row, and record_portal_file
// then leaves the counters alone.
const std::string MARK_UPLOADED =
    "UPDATE cloud_package_files SET uploaded_at = $3 WHERE package_id = $1 AND path = $2 AND uploaded_at IS NULL";
const std::string COUNT_FILE = "UPDATE cloud_packages SET files = files + 1, bytes = bytes + $2 WHERE id = $1";
// The first file of a month inserts the owner's row and later ones add to it, in one statement, so
// two files stored at once cannot lose an addition.
const std::string ADD_PORTAL_INGRESS =
    "INSERT INTO cloud_traffic (user_sub, ym, portal_ingress) VALUES ($1,$2,$3) ON CONFLICT (user_sub, ym) "
    "DO UPDATE SET portal_ingress = cloud_traffic.portal_ingress + EXCLUDED.portal_ingress";

// The database columns are signed 64-bit, so a larger size is held at their maximum and does not
// turn negative in the cast.
std::int64_t capped(std::uint64_t v) { return v > static_cast<std::uint64_t>(I64_MAX) ? I64_MAX : static_cast<std::int64_t>(v); }

// "YYYY-MM-DD HH-MM" in UTC; days before 1970 count backwards.
std::string creation_minute(std::int64_t unix_secs) {
  using namespace std::chrono;
  const sys_seconds t{seconds(unix_secs)};
  // floor rounds towards the past, which keeps the time of day positive: -60 falls on day -1 with
  // 86340 seconds left and gives "1969-12-31 23-59". Truncation would give day 0 and a negative
  // time.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count());
}

// The sender's name, else the e-mail's part before its first "@", else nothing.
std::string sender_label(const PackageGrant& grant) {
  if (grant.sender_name) {
    // A name made of white space counts as no name, so the e-mail gets its turn.
    const std::string_view name = trim_white_space(*grant.sender_name);
    if (!name.empty()) return std::string(name);
  }
  if (!grant.sender_email) return {};
  const std::string_view email = *grant.sender_email;
  // Without an "@" find() returns npos, and substr() then takes the whole text.
  return std::string(trim_white_space(email.substr(0, email.find('@'))));
}

// The outcome of comparing a file with its declared row; book_package_file turns all but Ok into a
// refusal with its own text.
enum class Declared { Missing, Uploaded, OtherSize, Ok };

asio::awaitable<Result<Declared>> check_declared(const CloudConfig& config, std::string id, std::string path,
                                                 std::int64_t size) {
  auto job = [id = std::move(id), path = std::move(path), size](pqxx::connection& c) -> Result<Declared> {
    try {
      pqxx::nontransaction tx(c);
      const auto rows = tx.exec_params(DECLARED_FILE, id, path);
      if (rows.empty()) return Declared::Missing;
      // Tested before the size, so a file that is already stored is reported as uploaded whatever
      // size is now claimed.
      if (!rows[0][1].is_null()) return Declared::Uploaded;
      return rows[0][0].as<std::int64_t>() == size ? Declared::Ok : Declared::OtherSize;
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("pg", e));
    }
  };
  co_return co_await with_cloud_connection(config, std::move(job));
}

// The stored folder after the conditional claim: ours, or the one a racing request stored first.
asio::awaitable<Result<std::optional<std::string>>> claim_folder(const CloudConfig& config, std::string id,
                                                                 std::string candidate) {
  auto job = [id = std::move(id), candidate = std::move(candidate)](pqxx::connection& c)
      -> Result<std::optional<std::string>> {
    try {
      pqxx::nontransaction tx(c);
      if (const auto claimed = tx.exec_params(CLAIM_FOLDER, id, candidate); !claimed.empty())
        return std::optional(claimed[0][0].as<std::string>());
      const auto stored = tx.exec_params(STORED_FOLDER, id);
      // No row, or a row that still has no folder, gives an empty optional, which the caller
      // reports as a missing package; a failed query stays a separate error.
      if (stored.empty() || stored[0][0].is_null()) return std::optional<std::string>();
      return std::optional(stored[0][0].as<std::string>());
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("pg", e));
    }
  };
  co_return co_await with_cloud_connection(config, std::move(job));
}

}  // namespace

// Each part is cleaned by itself, with its own length limit and fallback word, so a long sender
// cannot push out the package name or the id. The id's first 8 characters tell apart packages that
// share minute, sender and name.
std::string package_folder_name(const PackageGrant& grant) {
  const std::string date = clean_name(creation_minute(grant.created_at), 32, "undated");
  const std::string sender = clean_name(sender_label(grant), 40, "anonymous");
  const std::string package = clean_name(grant.package_name.value_or(""), 60, "package");
  const std::string_view id = std::string_view(grant.id).substr(0, 8);
  return clean_name(fmt::format("{} {} {} {}", date, sender, package, id), 200, "package");
}

asio::awaitable<Result<std::string>> assign_package_folder(const CloudConfig& config, PackageGrant& grant) {
  if (grant.folder) co_return *grant.folder;
  // Stored as built: the folder is one component inside the destination.
  std::string candidate = grant.dest_path + "/" + package_folder_name(grant);
  // Checked before the claim, because a stored folder is never replaced by it: a refused path must
  // not reach the row.
  if (auto checked = validate_cloud_path(candidate, false); !checked)
    co_return fail(ErrorKind::Invalid, checked.error().message);
  auto stored = co_await claim_folder(config, grant.id, std::move(candidate));
  if (!stored) co_return std::unexpected(cloud_internal_error(std::move(stored.error())));
  if (!*stored) co_return fail(ErrorKind::NotFound, "no such package");
  // From here on the stored folder counts, not the candidate, which may have lost the race.
  const std::string folder = std::move(**stored);
  // Every request that reaches here writes the marker, so a racing one never finds the folder missing.
  if (auto made = co_await ensure_package_folder(config, grant.owner_sub, folder); !made)
    co_return std::unexpected(std::move(made.error()));
  grant.folder = folder;
  co_return folder;
}

asio::awaitable<Result<void>> charge_portal_day_bytes(const CloudConfig& config, std::string token,
                                                      std::uint64_t bytes) {
  // Read once, so the statement and the wait computed below use the same moment.
  const std::int64_t now = portal_now();
  const std::int64_t amount = capped(bytes);
  // The charged flag, or the start of the window that refused.
  using Outcome = std::optional<std::int64_t>;
  auto job = [token = std::move(token), now, amount](pqxx::connection& c) -> Result<Outcome> {
    try {
      pqxx::nontransaction tx(c);
      // An empty Outcome means charged. No affected row can mean a full day, a disabled or revoked
      // portal or an unknown token; these are not told apart.
      if (tx.exec_params(CHARGE_DAY, token, now, PORTAL_DAY_SECS, amount).affected_rows() > 0) return Outcome();
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("pg", e));
    }
    // The second query has a block of its own because libpqxx allows one open transaction object
    // per connection; the first is destroyed before this one starts.
    std::int64_t start = 0;
    try {
      pqxx::nontransaction tx(c);
      if (const auto rows = tx.exec_params(DAY_START, token); !rows.empty()) start = rows[0][0].as<std::int64_t>();
    } catch (const std::exception&) {
      // The wait is then counted from a window that began at 0.
    }
    return Outcome(start);
  };
  auto outcome = co_await with_cloud_connection(config, std::move(job));
  if (!outcome) co_return std::unexpected(cloud_internal_error(std::move(outcome.error())));
  if (!*outcome) co_return Result<void>{};
  const std::int64_t start = **outcome;
  // The guard keeps the sum from overflowing for a start close to the 64-bit maximum.
  const std::int64_t end = start > I64_MAX - PORTAL_DAY_SECS ? I64_MAX : start + PORTAL_DAY_SECS;
  // With start 1000 and now 87000 the window ends at 87400 and the wait is 400. When the window is
  // already over, as with a start of 0 after a failed read, a whole window is given and the
  // unsigned cast never sees a negative number.
  const auto wait = now < end ? static_cast<std::uint64_t>(end - now) : static_cast<std::uint64_t>(PORTAL_DAY_SECS);
  co_return std::unexpected(too_many_requests_error(RECIPIENT_FULL_TEXT, wait, 1));
}

asio::awaitable<Result<std::string>> book_package_file(const CloudConfig& config, BudgetTable& budgets,
                                                      PackageGrant& grant, RateKey key, std::string path,
                                                      std::uint64_t size) {
  // The normalized path is used for both the lookup and the object path, so the two cannot name
  // different files.
  auto normal = package_file_path(path);
  if (!normal) co_return fail(ErrorKind::Invalid, normal.error().message);
  auto declared = co_await check_declared(config, grant.id, *normal, capped(size));
  if (!declared) co_return std::unexpected(cloud_internal_error(std::move(declared.error())));
  switch (*declared) {
    case Declared::Missing: co_return fail(ErrorKind::Invalid, "file is not declared in this package");
    case Declared::Uploaded: co_return fail(ErrorKind::Invalid, "file already uploaded");
    case Declared::OtherSize: co_return fail(ErrorKind::Invalid, "size differs from the declared size");
    case Declared::Ok: break;
  }
  // Comes after the declaration check, so a request for an undeclared file claims no folder and
  // charges nothing.
  auto folder = co_await assign_package_folder(config, grant);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // The key must still be a valid path once joined, whatever the folder became.
  auto object_path = validate_cloud_path(*folder + "/" + *normal, false);
  if (!object_path) co_return fail(ErrorKind::Invalid, object_path.error().message);
  // Charging follows every path check, so a refusal up to here needs no refund. From here on a
  // failure has to return the day's bytes, as the budget branch below does.
  if (auto charged = co_await charge_portal_day_bytes(config, grant.token, size); !charged)
    co_return std::unexpected(std::move(charged.error()));
  const ChargeResult charged = charge_budget(budgets, BudgetKind::PortalUploadBytes, key, size);
  if (charged.limited) {
    co_await refund_portal_day_bytes(config, grant.token, size);
    co_return std::unexpected(public_limit_error(charged.retry_after));
  }
  co_return std::move(*object_path);
}

asio::awaitable<void> record_portal_file(const CloudConfig& config, const PackageGrant& grant,
                                         std::string relative_path, std::uint64_t size) {
  // The completion's recount heals the counters, so the three statements stand on their own.
  auto job = [id = grant.id, owner = grant.owner_sub, path = std::move(relative_path),
              amount = capped(size)](pqxx::connection& c) -> Result<void> {
    try {
      pqxx::nontransaction tx(c);
      // Stops when nothing was marked, and the catch below does the same: counting a file that was
      // not marked now could count it twice.
      if (tx.exec_params(MARK_UPLOADED, id, path, portal_now()).affected_rows() == 0) return {};
    } catch (const std::exception&) {
      return {};
    }
    try {
      pqxx::nontransaction tx(c);
      tx.exec_params(COUNT_FILE, id, amount);
    } catch (const std::exception&) {
      // The month's ingress is still added.
    }
    try {
      pqxx::nontransaction tx(c);
      tx.exec_params(ADD_PORTAL_INGRESS, owner, traffic_month(app_clock().wall_now()), amount);
    } catch (const std::exception&) {
    }
    return {};
  };
  (void)co_await with_cloud_connection(config, std::move(job));
}

}  // namespace quarn::hub
