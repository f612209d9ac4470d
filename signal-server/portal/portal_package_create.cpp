/*
 * Turns an uploader's declaration into a package row, its file rows and a fresh upload grant.
 * read_package_req decodes the body without judging lengths or sizes; create_package then passes
 * it through a chain of gates, where the first refusal becomes the reply. The gates compare
 * against the portal row loaded at the start and the owner's totals read shortly before the
 * insert; the day's bytes and those totals are read here, not charged. Database work runs in jobs
 * handed to with_cloud_connection, which own their data and turn exceptions into Result errors.
 */
#include "signal-server/portal/portal_package_create.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <span>
#include <utility>

#include <fmt/core.h>
#include <pqxx/pqxx>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/portal/email_check.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/portal/portal.hpp"
#include "signal-server/portal/portal_package.hpp"
#include "signal-server/base/random_id.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// Ceiling for amounts kept as signed 64-bit values: signed sums and the package total clamp to it,
// and a declared size above it is marked as out of range.
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

const std::string OWNER_BYTES = "SELECT bytes FROM cloud_usage WHERE user_sub = $1";
const std::string OWNER_INGRESS = "SELECT ingress FROM cloud_traffic WHERE user_sub = $1 AND ym = $2";
// The placeholders follow the order of the PgParams list in create_package, so a column added here
// needs its value at the same position there. grant_token receives the digest of the grant, not
// the grant itself.
const std::string INSERT_PACKAGE =
    "INSERT INTO cloud_packages (id, portal_token, owner_sub, grant_token, grant_expires_at, sender_name, "
    "sender_email, package_name, message, tag, declared_files, declared_bytes, created_at, client_ip) "
    "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14)";
constexpr const char* INSERT_FILE_STATEMENT = "portal_package_file";
const std::string INSERT_FILE = "INSERT INTO cloud_package_files (package_id, path, size) VALUES ($1,$2,$3)";

// Both operands at or above 0.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) { return a > I64_MAX - b ? I64_MAX : a + b; }
// The test subtracts from the maximum, so it cannot overflow itself. A wrapped sum would come out
// small and slip under a quota; the clamped one stays at the top of the range.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Null yields an empty list, which decodes without error and is refused later by
// validate_package_files, since it wants at least one file. The numbers given to text and uint are
// positions in FIELDS, so both must change together.
json::JsonResult<std::vector<FileDecl>> read_file_decls(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"path", "size"};
  std::vector<FileDecl> out;
  if (v.is_null()) return out;
  const json::Array* list = v.as_array();
  if (!list) return json::json_fail(json::ErrorCode::InvalidType, "invalid type: expected a sequence");
  out.reserve(list->size());
  for (const json::Value& item : *list) {
    auto r = json::RecordReader::open(item, "FileDecl", FIELDS, 2);
    if (!r) return std::unexpected(std::move(r.error()));
    FileDecl f;
    r->text(0, f.path).uint(1, f.size);
    // The two field reads above are not checked one by one; f is used only once finish has
    // reported success.
    if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
    out.push_back(std::move(f));
  }
  return out;
}

struct SenderFields {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> package_name;
  std::optional<std::string> message;
  std::optional<std::string> tag;
};

// Stored as the uploader typed them (trimmed); they reach the owner only inside JSON strings.
Result<SenderFields> check_sender_fields(const PackageReq& req, bool require_email) {
  SenderFields out;
  auto name = limit_text_field(req.sender_name, "name", PACKAGE_SENDER_MAX_CHARS);
  if (!name) return std::unexpected(std::move(name.error()));
  out.name = std::move(*name);
  auto email = limit_text_field(req.email, "e-mail", PACKAGE_EMAIL_MAX_CHARS);
  if (!email) return std::unexpected(std::move(email.error()));
  // The Result is known to be good here, so *email asks whether an address was given and **email
  // is its text. A malformed address is therefore refused even where the portal does not require
  // one, while a missing one fails only on the next line.
  if (*email && !looks_like_email(**email)) return fail(ErrorKind::Invalid, "invalid e-mail address");
  if (require_email && !*email) return fail(ErrorKind::Invalid, "e-mail is required");
  out.email = std::move(*email);
  auto package_name = limit_text_field(req.package_name, "package name", PACKAGE_NAME_MAX_CHARS);
  if (!package_name) return std::unexpected(std::move(package_name.error()));
  out.package_name = std::move(*package_name);
  auto message = limit_text_field(req.message, "message", PACKAGE_MESSAGE_MAX_CHARS);
  if (!message) return std::unexpected(std::move(message.error()));
  out.message = std::move(*message);
  auto tag = limit_text_field(req.tag, "tag", PACKAGE_TAG_MAX_CHARS);
  if (!tag) return std::unexpected(std::move(tag.error()));
  out.tag = std::move(*tag);
  return out;
}

// The day's allowance as it stands, read only: the window's earlier bytes count until it ends.
Result<void> check_day_allowance(const PortalRow& portal, std::int64_t total, std::int64_t now) {
  // The window is half open. With day_start 1000 it ends at 87400: at 87399 the earlier bytes
  // still count and the wait is 1 second, at 87400 they count as 0. For a limit of 100 with 70
  // bytes used, a package of 40 is refused before the end and fits after it.
  const std::int64_t window_end = saturating_add(portal.day_start, PORTAL_DAY_SECS);
  const bool open = now < window_end;
  const std::int64_t counted = open ? portal.day_bytes : 0;
  if (saturating_add(counted, total) <= portal.max_daily_bytes) return {};
  // While the window is open the difference is at least 1, so the cast keeps its value. Without an
  // open window the refusal means that this package alone exceeds the daily limit, and a whole day
  // is reported.
  const auto wait = open ? static_cast<std::uint64_t>(window_end - now) : static_cast<std::uint64_t>(PORTAL_DAY_SECS);
  return std::unexpected(too_many_requests_error(RECIPIENT_FULL_TEXT, wait, 1));
}

// Clamps before the cast: a stored -5 turned directly into an unsigned number would be close to
// 2^64 and use up every limit.
std::uint64_t non_negative(const pqxx::field& f) {
  return f.is_null() ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(0, f.as<std::int64_t>()));
}

struct OwnerTotals {
  std::uint64_t stored = 0;
  std::uint64_t ingress = 0;
};

asio::awaitable<Result<OwnerTotals>> read_owner_totals(const CloudConfig& config, std::string sub, std::string month) {
  auto job = [sub = std::move(sub), month = std::move(month)](pqxx::connection& c) -> Result<OwnerTotals> {
    OwnerTotals t;
    try {
      // The two reads need no common transaction, as nothing is written.
      pqxx::nontransaction tx(c);
      // No row counts as nothing stored or sent.
      if (const auto bytes = tx.exec_params(OWNER_BYTES, sub); !bytes.empty()) t.stored = non_negative(bytes[0][0]);
      if (const auto ingress = tx.exec_params(OWNER_INGRESS, sub, month); !ingress.empty())
        t.ingress = non_negative(ingress[0][0]);
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("pg", e));
    }
    return t;
  };
  co_return co_await with_cloud_connection(config, std::move(job));
}

// Storage first, then the month's ingress; a limit of 0 skips only its comparison. The sender learns
// no figure of the owner's.
Result<void> check_owner_quotas(const CloudLimits& limits, const OwnerTotals& totals, std::uint64_t total) {
  // Reaching a limit exactly is allowed: with a limit of 100 and 90 stored, 10 more bytes pass and
  // 11 are refused. Both refusals carry the same text, and only the status, 507 or 429, tells
  // storage from ingress.
  if (limits.storage_bytes != 0 && saturating_add(totals.stored, total) > limits.storage_bytes)
    return fail_with_status(ErrorKind::Other, 507, std::string(RECIPIENT_FULL_TEXT));
  if (limits.ingress_bytes != 0 && saturating_add(totals.ingress, total) > limits.ingress_bytes)
    return fail_with_status(ErrorKind::Other, 429, std::string(RECIPIENT_FULL_TEXT));
  return {};
}

// Holds the grant in plain form for the reply; the database gets only its digest, so the grant
// cannot be read back from the row later.
struct NewPackage {
  std::string id;
  std::string grant;
  std::int64_t grant_expires_at = 0;
};

// The package row and its file rows in one transaction: all of them or none.
asio::awaitable<Result<void>> insert_package(const CloudConfig& config, PgParams package, std::string id,
                                             std::vector<DeclaredFile> files) {
  auto job = [package = std::move(package), id = std::move(id),
              files = std::move(files)](pqxx::connection& c) -> Result<void> {
    try {
      pqxx::work tx(c);
      exec_with_params(tx, INSERT_PACKAGE, package);
      // Prepared once per package, then executed for each file with only the path and size
      // changing.
      c.prepare(INSERT_FILE_STATEMENT, INSERT_FILE);
      for (const DeclaredFile& f : files) tx.exec_prepared(INSERT_FILE_STATEMENT, id, f.path, f.size);
      // An exception before this point destroys tx uncommitted, which rolls back the package row
      // and the file rows already sent.
      tx.commit();
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("pg", e));
    }
    return {};
  };
  co_return co_await with_cloud_connection(config, std::move(job));
}

json::Value created_json(const NewPackage& p) {
  json::Object o;
  o.set("grant", p.grant);
  o.set("grantExpiresAt", p.grant_expires_at);
  o.set("packageId", p.id);
  o.set("partSize", FIXED_PART_BYTES);
  return o;
}

}  // namespace

// The positions passed to custom index FIELDS. Text limits and the e-mail's form are left to
// check_sender_fields, so a body that decodes can still be refused.
json::JsonResult<PackageReq> read_package_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"senderName", "email", "packageName", "message", "tag", "files"};
  auto r = json::RecordReader::open(v, "PackageReq", FIELDS, 0);
  if (!r) return std::unexpected(std::move(r.error()));
  PackageReq out;
  r->custom(0, out.sender_name, json::expect_optional_string)
      .custom(1, out.email, json::expect_optional_string)
      .custom(2, out.package_name, json::expect_optional_string)
      .custom(3, out.message, json::expect_optional_string)
      .custom(4, out.tag, json::expect_optional_string)
      .custom(5, out.files, read_file_decls);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

asio::awaitable<StringResponse> create_package(HubRequest& req, PackageReq body) {
  auto caller = require_cloud(*req.state, req.ex, BudgetKind::PortalPackage);
  if (!caller) co_return error_reply(caller.error());
  // The config pointer is null by default and may be followed only after require_cloud has
  // succeeded.
  const CloudConfig& config = *caller->config;
  const std::string* param = req.param("token");
  std::string token = param ? *param : std::string();
  auto portal = co_await load_portal(config, std::move(token));
  if (!portal) co_return cloud_error_reply(portal.error());

  // One clock reading serves the availability check, the daily window, the traffic month, the
  // grant's expiry and created_at, so a request that crosses a boundary is judged by a single
  // moment.
  const auto wall = app_clock().wall_now();
  const auto now = static_cast<std::int64_t>(unix_seconds(wall));
  if (auto open = check_portal_available(*portal, now); !open) co_return cloud_error_reply(open.error());
  if (auto let_in = co_await check_portal_password(config, *portal, req.ex.request(), caller->client); !let_in)
    co_return cloud_error_reply(let_in.error());
  // Comes after the password check, so a visitor without the password does not get this answer.
  // The text is the one used for a full allowance or quota and does not mention the plan.
  if (portal->plan == Plan::Free) co_return json_error_reply(403, RECIPIENT_FULL_TEXT);

  auto sender = check_sender_fields(body, portal->require_email);
  if (!sender) co_return error_reply(sender.error());
  // Sizes from 2^63 on cannot be stored; they read as out of range.
  std::vector<DeclaredFile> decls;
  decls.reserve(body.files.size());
  // A size of 2^63 becomes -1 and then fails the rule that sizes are above 0. The paths are moved
  // out, so body.files must not be used for them afterwards.
  for (FileDecl& f : body.files)
    decls.push_back(DeclaredFile{std::move(f.path), f.size > static_cast<std::uint64_t>(I64_MAX)
                                                        ? std::int64_t(-1)
                                                        : static_cast<std::int64_t>(f.size)});
  auto files = validate_package_files(decls);
  if (!files) co_return error_reply(files.error());
  // Two files of 2^63 - 1 bytes add up to 2^64 - 2, which fits the unsigned total but not the
  // signed one, so it is clamped. The owner's quotas are checked against the unclamped
  // files->total.
  const std::int64_t total = files->total > static_cast<std::uint64_t>(I64_MAX) ? I64_MAX
                                                                                : static_cast<std::int64_t>(files->total);
  if (total > portal->max_package_bytes) {
    json::Object too_large;
    too_large.set("error", "package too large");
    too_large.set("limit", portal->max_package_bytes);
    // Built as a normal JSON reply and then given status 413, because the body carries the limit
    // beside the error text.
    StringResponse res = cloud_json_ok(too_large);
    res.result(413);
    co_return res;
  }
  if (auto room = check_day_allowance(*portal, total, now); !room) co_return error_reply(room.error());
  auto totals = co_await read_owner_totals(config, portal->owner_sub, traffic_month(wall));
  if (!totals) co_return cloud_internal_reply(std::move(totals.error()));
  if (auto room = check_owner_quotas(plan_limits(config, portal->plan), *totals, files->total); !room)
    co_return error_reply(room.error());

  // The id and the grant are drawn separately, so knowing a package's id does not reveal its
  // grant. A package created at 1700000000 has a grant that expires at 1700086400.
  NewPackage created{random_hex_id(), random_hex_id(), saturating_add(now, PACKAGE_GRANT_LIFETIME_SECS)};
  // Taken now because the file list is moved into insert_package, while the log entry still needs
  // the count.
  const std::size_t file_count = files->files.size();
  PgParams row = {created.id,
                  portal->token,
                  portal->owner_sub,
                  grant_digest_hex(created.grant),
                  std::to_string(created.grant_expires_at),
                  std::move(sender->name),
                  std::move(sender->email),
                  std::move(sender->package_name),
                  std::move(sender->message),
                  std::move(sender->tag),
                  std::to_string(file_count),
                  std::to_string(total),
                  std::to_string(now),
                  caller->client.to_string()};
  auto inserted = co_await insert_package(config, std::move(row), created.id, std::move(files->files));
  if (!inserted) co_return cloud_internal_reply(std::move(inserted.error()));

  // The log gets a short hash of the owner and the first 8 characters of the portal token and
  // package id; the grant and the sender's fields stay out of it.
  const std::string user_hash = short_hash_hex(portal->owner_sub);
  log_event(LogLevel::Info, "cloud_package_create",
            {{"event", std::string_view("cloud_package_create")},
             {"user", std::string_view(user_hash)},
             {"portal", std::string_view(portal->token).substr(0, 8)},
             {"package", std::string_view(created.id).substr(0, 8)},
             {"files", static_cast<std::uint64_t>(file_count)},
             {"bytes", static_cast<std::uint64_t>(total)}});
  // Reached only after the insert has succeeded, so a grant handed out belongs to a recorded
  // package.
  co_return cloud_json_ok(created_json(created));
}

}  // namespace quarn::hub
