#include "signal-server/portal/portal_package.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/core.h>
#include <pqxx/pqxx>
#include <sodium.h>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/integrity.hpp"
#include "signal/records/package.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/share/cloud_share_access.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/limits/share_access.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

const std::string_view PACKAGE_COLUMNS =
    "k.id, k.portal_token, p.name, k.sender_name, k.sender_email, k.package_name, k.message, k.tag, k.folder, "
    "k.status, k.error, k.files, k.bytes, k.declared_files, k.declared_bytes, k.created_at, k.completed_at";

namespace {

constexpr std::string_view NO_CLOUD = "cloud storage is not configured on this server";
constexpr std::string_view NO_SUCH_PACKAGE = "no such package";

const std::string LOAD_GRANT =
    "SELECT k.owner_sub, k.grant_token, k.grant_expires_at, k.status, k.folder, k.sender_name, k.sender_email, "
    "k.package_name, k.created_at, p.enabled, p.revoked, p.expires_at, p.dest_path, p.name, "
    "COALESCE(u.plan, 'free') FROM cloud_packages k JOIN cloud_portals p ON p.token = k.portal_token "
    "LEFT JOIN cloud_usage u ON u.user_sub = k.owner_sub WHERE k.id = $1 AND k.portal_token = $2";
const std::string REFUND_DAY_BYTES =
    "UPDATE cloud_portals SET day_bytes = GREATEST(0, day_bytes - $2) WHERE token = $1";

std::optional<std::string> optional_text(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<std::string>();
}

std::optional<std::int64_t> optional_int(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<std::int64_t>();
}

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

Hash32 blake3_of(std::string_view text) {
  return blake3_hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A stored digest that is not 64 lowercase hex digits matches nothing.
bool grant_matches(std::string_view stored_hex, std::string_view presented) {
  auto stored = parse_hex_hash(stored_hex);
  if (!stored) return false;
  const Hash32 digest = blake3_of(presented);
  return sodium_memcmp(stored->data(), digest.data(), digest.size()) == 0;
}

PackageGrant grant_from_row(const pqxx::row& row, std::string id, std::string token) {
  PackageGrant g;
  g.id = std::move(id);
  g.token = std::move(token);
  g.owner_sub = row[0].as<std::string>();
  g.grant_expires_at = row[2].as<std::int64_t>();
  g.status = row[3].as<std::string>();
  g.folder = optional_text(row[4]);
  g.sender_name = optional_text(row[5]);
  g.sender_email = optional_text(row[6]);
  g.package_name = optional_text(row[7]);
  g.created_at = row[8].as<std::int64_t>();
  g.enabled = row[9].as<bool>();
  g.revoked = row[10].as<bool>();
  g.expires_at = optional_int(row[11]);
  g.dest_path = row[12].as<std::string>();
  g.name = row[13].as<std::string>();
  g.plan = quarn::auth::parse_plan(row[14].as<std::string>());
  return g;
}

bool visible_ascii_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

}  // namespace

std::int64_t portal_now() { return static_cast<std::int64_t>(unix_seconds(app_clock().wall_now())); }

json::JsonResult<GrantBody> read_grant_body(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"grant"};
  auto r = json::RecordReader::open(v, "GrantBody", FIELDS, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  GrantBody out;
  r->text(0, out.grant);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

UploadCaller PackageGrant::caller() const { return UploadCaller{UploadCaller::PortalPackage{owner_sub, id, token}}; }

std::string grant_digest_hex(std::string_view grant) { return hex_encode(blake3_of(grant)); }

asio::awaitable<CloudResult<PackageGrant>> load_package_grant(const CloudConfig& config, std::string token,
                                                              std::string id, std::string grant) {
  // The statement's failure stays apart from the pool's, so both can be named for this step. A wrong
  // grant reads as no row: the stored digest never leaves the job.
  using Found = std::expected<std::optional<PackageGrant>, Error>;
  auto job = [token, id, grant = std::move(grant)](pqxx::connection& c) -> Result<Found> {
    try {
      pqxx::nontransaction tx(c);
      const auto rows = tx.exec_params(LOAD_GRANT, id, token);
      if (rows.empty() || !grant_matches(rows[0][1].as<std::string>(), grant))
        return Found(std::optional<PackageGrant>());
      return Found(std::optional(grant_from_row(rows[0], id, token)));
    } catch (const std::exception& e) {
      return Found(std::unexpected(cloud_pg_error("grant", e)));
    }
  };
  auto found = co_await with_cloud_connection(config, std::move(job));
  if (!found) co_return std::unexpected(CloudError{CloudError::Internal{std::move(found.error()).context("grant")}});
  if (!*found) co_return std::unexpected(CloudError{CloudError::Internal{std::move(found->error())}});
  if (!**found)
    co_return std::unexpected(CloudError::refused(with_status(ErrorKind::NotFound, 404, std::string(NO_SUCH_PACKAGE))));
  PackageGrant g = std::move(***found);

  const std::int64_t now = portal_now();
  if (g.revoked) co_return std::unexpected(CloudError::gone("this portal was removed", "removed"));
  if (g.expires_at && now >= *g.expires_at) co_return std::unexpected(CloudError::gone("this portal has expired", "expired"));
  if (!g.enabled) co_return std::unexpected(CloudError::gone("this portal is closed", "closed"));
  if (now >= g.grant_expires_at) co_return std::unexpected(CloudError::gone("this upload link has expired", "expired"));
  if (g.status != "uploading") co_return std::unexpected(CloudError::gone("this package is closed", "closed"));
  co_return g;
}

Result<PublicCaller> require_cloud(HubState& state, const HttpExchange& ex, BudgetKind budget) {
  if (!state.cloud_store) return fail_with_status(ErrorKind::Other, 503, std::string(NO_CLOUD));
  const auto charged = charge_budget(state.budgets, budget, public_rate_key(ex, state), 1);
  if (charged.limited) return std::unexpected(public_limit_error(charged.retry_after));
  return PublicCaller{state.cloud_store.get(), client_ip(ex, state.hub_config)};
}

asio::awaitable<CloudResult<void>> check_portal_password(const CloudConfig& config, const PortalRow& portal,
                                                         const http::request_header<>& headers, IpAddr client) {
  if (!portal.pass_salt || !portal.pass_hash) co_return CloudResult<void>{};
  const auto required = [] { return std::unexpected(CloudError::password_refused("password required")); };
  const auto it = headers.find(PORTAL_PASS_HEADER);
  if (it == headers.end()) co_return required();
  std::string password(it->value().data(), it->value().size());
  if (!visible_ascii_or_tab(password)) co_return required();

  auto guess = check_password_guess(config, portal.token, *portal.pass_salt, *portal.pass_hash,
                                    std::move(password), client);
  co_return co_await std::move(guess);
}

Result<std::string> package_file_path(std::string_view path) {
  auto normal = validate_cloud_path(path, false);
  if (!normal) return normal;
  std::string_view rest = *normal;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.starts_with('.')) return fail(ErrorKind::Invalid, "names starting with '.' are reserved");
    if (part == PACKAGE_MANIFEST_NAME)
      return fail(ErrorKind::Invalid, fmt::format("'{}' is a reserved name", PACKAGE_MANIFEST_NAME));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return normal;
}

Result<DeclaredFiles> validate_package_files(std::span<const DeclaredFile> files) {
  if (files.empty() || files.size() > PACKAGE_MAX_FILES)
    return fail(ErrorKind::Invalid, "a package holds 1 to 500 files");
  DeclaredFiles out;
  out.files.reserve(files.size());
  std::set<std::string, std::less<>> seen;
  for (const DeclaredFile& f : files) {
    auto path = package_file_path(f.path);
    if (!path) return std::unexpected(std::move(path.error()));
    if (f.size == 0) return fail(ErrorKind::Invalid, "file sizes must be > 0");
    if (f.size < 0) return fail(ErrorKind::Invalid, "file size is out of range");
    if (!seen.insert(*path).second) return fail(ErrorKind::Invalid, "duplicate file path: " + *path);
    const auto size = static_cast<std::uint64_t>(f.size);
    if (out.total > std::numeric_limits<std::uint64_t>::max() - size)
      return fail(ErrorKind::Invalid, "package size is out of range");
    out.total += size;
    out.files.push_back(DeclaredFile{std::move(*path), f.size});
  }
  return out;
}

std::optional<PortalUploadInfo> portal_upload_info(UploadRegistry& uploads, std::string_view upload_id,
                                                   const PackageGrant& grant) {
  std::lock_guard lock(uploads.mutex);
  const auto it = uploads.uploads.find(upload_id);
  if (it == uploads.uploads.end()) return std::nullopt;
  const PendingUpload& u = it->second;
  if (u.owner != grant.owner_sub || !u.package || *u.package != grant.id) return std::nullopt;
  const std::uint64_t received =
      u.received > std::numeric_limits<std::uint64_t>::max() - u.wasted ? std::numeric_limits<std::uint64_t>::max()
                                                                         : u.received + u.wasted;
  return PortalUploadInfo{u.size, u.path, received};
}

bool upload_still_open(std::string_view folder, std::string_view dest,
                       const std::set<std::string, std::less<>>& uploaded) {
  const std::string prefix = std::string(folder) + "/";
  if (!dest.starts_with(prefix)) return true;
  return !uploaded.contains(dest.substr(prefix.size()));
}

asio::awaitable<void> refund_portal_day_bytes(const CloudConfig& config, std::string token, std::uint64_t bytes) {
  if (bytes == 0) co_return;
  const auto capped = std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max());
  auto job = [token = std::move(token), capped](pqxx::connection& c) -> Result<void> {
    try {
      pqxx::nontransaction tx(c);
      tx.exec_params(REFUND_DAY_BYTES, token, static_cast<std::int64_t>(capped));
    } catch (const std::exception&) {
      // The allowance keeps the charge; the uploader's request is not refused for it.
    }
    return {};
  };
  (void)co_await with_cloud_connection(config, std::move(job));
}

json::Value package_json(const pqxx::row& row) {
  records::Package p;
  p.path = optional_text(row[8]);
  if (p.path) {
    const auto slash = p.path->rfind('/');
    p.folder = slash == std::string::npos ? *p.path : p.path->substr(slash + 1);
  }
  p.id = row[0].as<std::string>();
  p.portal_token = row[1].as<std::string>();
  p.portal_name = row[2].as<std::string>();
  p.sender_name = optional_text(row[3]);
  p.sender_email = optional_text(row[4]);
  p.package_name = optional_text(row[5]);
  p.message = optional_text(row[6]);
  p.tag = optional_text(row[7]);
  p.status = records::package_status(row[9].as<std::string>());
  p.error = optional_text(row[10]);
  p.files = static_cast<std::uint64_t>(row[11].as<std::int64_t>());
  p.bytes = static_cast<std::uint64_t>(row[12].as<std::int64_t>());
  p.declared_files = static_cast<std::uint64_t>(row[13].as<std::int64_t>());
  p.declared_bytes = static_cast<std::uint64_t>(row[14].as<std::int64_t>());
  p.created_at = row[15].as<std::int64_t>();
  p.completed_at = optional_int(row[16]);
  return records::package_json(p);
}

json::Value package_manifest_json(const PackageGrant& grant, std::int64_t completed_at, std::int32_t declared_files,
                                  std::int64_t declared_bytes, std::span<const StoredPackageFile> files) {
  json::Object portal;
  portal.set("token", grant.token);
  portal.set("name", grant.name);
  json::Object sender;
  sender.set("name", text_or_null(grant.sender_name));
  sender.set("email", text_or_null(grant.sender_email));
  sender.set("emailVerified", false);
  json::Object declared;
  declared.set("files", static_cast<std::int64_t>(declared_files));
  declared.set("bytes", declared_bytes);
  json::Array stored;
  for (const StoredPackageFile& f : files) {
    json::Object file;
    file.set("path", f.path);
    file.set("size", f.size);
    file.set("uploadedAt", f.uploaded_at);
    stored.push_back(std::move(file));
  }
  json::Object m;
  m.set("format", "quarn-package/1");
  m.set("packageId", grant.id);
  m.set("portal", std::move(portal));
  m.set("sender", std::move(sender));
  m.set("name", text_or_null(grant.package_name));
  m.set("createdAt", grant.created_at);
  m.set("completedAt", completed_at);
  m.set("declared", std::move(declared));
  m.set("files", std::move(stored));
  return m;
}

}  // namespace quarn::hub
