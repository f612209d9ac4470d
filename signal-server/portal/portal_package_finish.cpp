// The uploader's endings of a portal package. Each route checks the package's grant first; the
// in-memory upload table is read under its lock only for map work, and a package closes in one
// conditional update, so of a completion and an abort racing only one changes the row.
#include "signal-server/portal/portal_package_finish.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "core/digest.hpp"
#include "core/json_writer.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/portal/portal.hpp"
#include "signal-server/portal/portal_package.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view NO_CLOUD = "cloud storage is not configured on this server";
constexpr std::string_view NO_FILES = "no files were uploaded";
constexpr std::string_view PORTAL_LOG_TARGET = "quarn_signal_server::portal";

// Rows whose uploaded_at is still null are declared files that never arrived; they stay out of the
// manifest and of the recount, since both are built from this result.
const std::string READ_STORED =
    "SELECT path, size, uploaded_at FROM cloud_package_files WHERE package_id = $1 AND uploaded_at IS NOT NULL "
    "ORDER BY path";
const std::string READ_DECLARED = "SELECT declared_files, declared_bytes FROM cloud_packages WHERE id = $1";
// The condition on status lets just the first ending through: once a completion or an abort has
// moved it away from uploading, the statement matches no row. files and bytes are overwritten and
// not added to, so the recount replaces what the single uploads had counted.
const std::string MARK_COMPLETE =
    "UPDATE cloud_packages SET status = $2, completed_at = $3, files = $4, bytes = $5, error = $6 WHERE id = $1 AND "
    "status = $7";
// Adds to running totals, so it must run at most once for a package; package_complete sends it
// only after its MARK_COMPLETE has changed the row.
const std::string COUNT_PORTAL_PACKAGE =
    "UPDATE cloud_portals SET packages = packages + 1, bytes = bytes + $2 WHERE token = $1";
const std::string MARK_ABANDONED = "UPDATE cloud_packages SET status = $2, error = $3 WHERE id = $1 AND status = $4";

Error pg_error(const std::exception& e) { return cloud_pg_error("pg", e); }

// Compares with the room that is left before adding, because an unsigned sum would wrap: with b =
// 5 and a two below the maximum, a exceeds the maximum minus 5 and the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The part of a booked file that never arrived: the rest of the day's charge goes back.
std::uint64_t unreceived(const AbortedUpload& upload) {
  // Wasted bytes count as arrived and are not given back: size 100, received 30 and wasted 20
  // return 50. Once both together reach the size the result is 0, which also keeps the unsigned
  // subtraction from wrapping.
  const std::uint64_t arrived = saturating_add(upload.received, upload.wasted);
  return arrived >= upload.size ? 0 : upload.size - arrived;
}

// A parameter the route did not supply becomes an empty string, so callers can pass it on to the
// grant check without a null test.
std::string path_param(const HubRequest& req, std::string_view name) {
  const std::string* value = req.param(name);
  return value ? *value : std::string();
}

// The cloud store, then the package's grant; the first refusal is the reply.
asio::awaitable<CloudResult<std::pair<std::shared_ptr<const CloudConfig>, PackageGrant>>> gate(
    HubRequest& req, std::string pkg, std::string grant) {
  if (!req.state->cloud_store) co_return std::unexpected(CloudError::refused(ErrorKind::Other, 503, std::string(NO_CLOUD)));
  // The copied shared_ptr goes back with the grant, so the configuration stays alive while the
  // handler is suspended, even if the hub state holds another one by then.
  std::shared_ptr<const CloudConfig> config = req.state->cloud_store;
  std::string token = path_param(req, "token");
  auto loaded = co_await load_package_grant(*config, std::move(token), std::move(pkg), std::move(grant));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::pair(std::move(config), std::move(*loaded));
}

struct UploadAbortReq {
  std::string pkg;
  std::string grant;
  std::string upload_id;
};

// The indexes given to text() are positions in FIELDS, so the two must be changed together. The
// text() calls return no error here, which is why finish() has to be asked before the record is
// used.
json::JsonResult<UploadAbortReq> read_upload_abort_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"pkg", "grant", "uploadId"};
  auto r = json::RecordReader::open(v, "PortalFinishReq", FIELDS, 3);
  if (!r) return std::unexpected(std::move(r.error()));
  UploadAbortReq out;
  r->text(0, out.pkg).text(1, out.grant).text(2, out.upload_id);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

asio::awaitable<StringResponse> portal_upload_abort(HubRequest& req, UploadAbortReq body) {
  auto gated = co_await gate(req, std::move(body.pkg), std::move(body.grant));
  if (!gated) co_return cloud_error_reply(gated.error());
  const CloudConfig& config = *gated->first;
  const PackageGrant& grant = gated->second;
  // The refund is what the abort itself took out of the table: an upload that completed or was
  // swept meanwhile is no longer there and keeps its whole charge.
  UploadCaller caller = grant.caller();
  // The result pairs the reply's value with an optional record of the upload that was removed. An
  // empty record still means success, with nothing to refund.
  auto aborted = co_await abort_upload(config, std::move(body.upload_id), std::move(caller));
  if (!aborted) co_return cloud_error_reply(aborted.error());
  if (aborted->second) {
    std::string token = grant.token;
    co_await refund_portal_day_bytes(config, std::move(token), unreceived(*aborted->second));
  }
  co_return cloud_json_ok(aborted->first);
}

// The declared totals stay 0 when no file was stored, because read_stored then skips its second
// query; package_complete refuses that case before it would use them.
struct StoredRows {
  std::vector<StoredPackageFile> files;
  std::int32_t declared_files = 0;
  std::int64_t declared_bytes = 0;
};

Result<StoredRows> read_stored(pqxx::connection& c, const std::string& id) {
  try {
    pqxx::nontransaction tx(c);
    StoredRows out;
    for (const auto& row : tx.exec_params(READ_STORED, id))
      out.files.push_back({row[0].as<std::string>(), row[1].as<std::int64_t>(), row[2].as<std::int64_t>()});
    if (out.files.empty()) return out;
    // exec_params1 throws unless exactly one row comes back, so a package row that vanished
    // between the two queries ends as a database error and not as totals of zero.
    const auto declared = tx.exec_params1(READ_DECLARED, id);
    out.declared_files = declared[0].as<std::int32_t>();
    out.declared_bytes = declared[1].as<std::int64_t>();
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(pg_error(e));
  }
}

// Whether an upload of the package may still add a file to it.
bool uploads_open(UploadRegistry& uploads, const PackageGrant& grant, std::span<const StoredPackageFile> files) {
  std::set<std::string, std::less<>> stored;
  // The stored paths are collected before the lock is taken, so the mutex covers just the scan of
  // the upload table.
  for (const StoredPackageFile& f : files) stored.insert(f.path);
  std::lock_guard lock(uploads.mutex);
  return std::any_of(uploads.uploads.begin(), uploads.uploads.end(), [&](const auto& entry) {
    const PendingUpload& u = entry.second;
    // The folder is dereferenced here, so the caller must already have ruled out a grant without
    // one, as package_complete does with its 400. An upload counts when its package and its owner
    // both match and upload_still_open accepts its path against the stored set.
    return u.package && *u.package == grant.id && u.owner == grant.owner_sub &&
           upload_still_open(*grant.folder, u.path, stored);
  });
}

// Turns a text in memory into the source form the upload pipeline reads: the first call hands over
// the whole text, later calls an empty string. The text sits behind a shared_ptr so that copies of
// the source share one state and cannot hand it out a second time.
quarn::http::BodySource one_chunk(std::string bytes) {
  auto left = std::make_shared<std::string>(std::move(bytes));
  return [left]() -> asio::awaitable<Result<std::string>> { co_return std::exchange(*left, std::string()); };
}

// The order is fixed: grant, stored files, open uploads, manifest, row change, portal totals. The
// manifest is written before the row closes so that its outcome can be saved in the same update. A
// manifest that fails does not stop the completion; it leaves an error text in the row.
asio::awaitable<StringResponse> package_complete(HubRequest& req, GrantBody body) {
  const std::string id = path_param(req, "id");
  // gate() consumes its arguments, while id is still needed by the database jobs below.
  std::string pkg = id;
  auto gated = co_await gate(req, std::move(pkg), std::move(body.grant));
  if (!gated) co_return cloud_error_reply(gated.error());
  std::shared_ptr<const CloudConfig>& config = gated->first;
  const PackageGrant& grant = gated->second;
  // Without a folder there is no place the manifest could go, and the later dereferences of
  // grant.folder rely on this check.
  if (!grant.folder) co_return json_error_reply(400, NO_FILES);
  auto read = [id](pqxx::connection& c) { return read_stored(c, id); };
  auto rows = co_await with_cloud_connection(*config, std::move(read));
  if (!rows) co_return cloud_internal_reply(std::move(rows.error()));
  if (rows->files.empty()) co_return json_error_reply(400, NO_FILES);
  if (uploads_open(*config->uploads, grant, rows->files))
    co_return json_error_reply(409, "uploads are still in progress");

  // One reading of the clock serves the manifest and the row, so both carry the same time; a
  // negative reading is stored as 0.
  const std::int64_t completed_at = std::max<std::int64_t>(portal_now(), 0);
  std::int64_t bytes = 0;
  for (const StoredPackageFile& f : rows->files) {
    // The builtin stores the wrapped sum even when it reports an overflow, so bytes has to be
    // replaced. Two addends overflow only when they share a sign, hence the sign of f.size tells
    // which limit was passed.
    if (__builtin_add_overflow(bytes, f.size, &bytes))
      bytes = f.size < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  const auto files = static_cast<std::int32_t>(rows->files.size());
  std::string manifest = manifest_text(
      package_manifest_json(grant, completed_at, rows->declared_files, rows->declared_bytes, rows->files));
  // The size has to be taken before the text is moved into the body source below.
  const std::uint64_t manifest_size = manifest.size();
  std::string manifest_path = *grant.folder + "/" + std::string(PACKAGE_MANIFEST_NAME);
  quarn::http::BodySource manifest_body = one_chunk(std::move(manifest));
  UploadCaller caller = grant.caller();
  auto stored = co_await store_declared_body(config, std::move(caller), grant.plan, std::move(manifest_path),
                                             manifest_size, std::move(manifest_body));
  std::optional<std::string> error;
  // The code is read from the reply this error would have produced, so the stored text names the
  // status a client would have been sent. Without a failure the optional stays empty and the
  // column is set to null.
  if (!stored) error = manifest_error_text(cloud_error_reply(stored.error()).result_int());

  auto mark = [id, completed_at, files, bytes, error](pqxx::connection& c) -> Result<bool> {
    try {
      pqxx::nontransaction tx(c);
      const auto done = tx.exec_params(MARK_COMPLETE, id, "complete", completed_at, files, bytes, error, "uploading");
      // Zero affected rows is no database error but the answer that another request closed the
      // package first. It becomes the gone reply, and the portal's totals are then left alone.
      return done.affected_rows() == 1;
    } catch (const std::exception& e) {
      return std::unexpected(pg_error(e));
    }
  };
  auto marked = co_await with_cloud_connection(*config, std::move(mark));
  if (!marked) co_return cloud_internal_reply(std::move(marked.error()));
  if (!*marked) co_return gone_reply("this package is closed", "closed");

  auto count = [token = grant.token, bytes](pqxx::connection& c) -> Result<void> {
    try {
      pqxx::nontransaction tx(c);
      tx.exec_params(COUNT_PORTAL_PACKAGE, token, bytes);
    } catch (const std::exception&) {
      // The portal's totals are a courtesy to the owner; the package is complete either way.
    }
    return {};
  };
  (void)co_await with_cloud_connection(*config, std::move(count));
  // A negative sum would become a huge unsigned number in the log, so it is raised to 0 there; the
  // reply below keeps the signed value.
  log_package_complete(grant.owner_sub, grant.token, grant.id, static_cast<std::uint64_t>(files),
                       static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)), stored.has_value());
  // ok is true even when manifest is false, because the row has been closed as complete by then.
  json::Object reply;
  reply.set("bytes", bytes);
  reply.set("files", static_cast<std::int64_t>(files));
  reply.set("manifest", stored.has_value());
  reply.set("ok", true);
  co_return cloud_json_ok(json::Value(std::move(reply)));
}

// Ends the uploads in flight first, refunding what did not arrive of each, and changes the package
// row last. A database failure at that point is reported, but the uploads already given up stay
// given up.
asio::awaitable<StringResponse> package_abort(HubRequest& req, GrantBody body) {
  const std::string id = path_param(req, "id");
  std::string pkg = id;
  auto gated = co_await gate(req, std::move(pkg), std::move(body.grant));
  if (!gated) co_return cloud_error_reply(gated.error());
  const CloudConfig& config = *gated->first;
  const PackageGrant& grant = gated->second;
  std::vector<std::string> open;
  {
    // The ids are copied out and the lock is released before the loop below: abort_upload suspends
    // the coroutine and takes uploads out of this same table, so neither the mutex nor a map
    // iterator may be held across it.
    std::lock_guard lock(config.uploads->mutex);
    for (const auto& [upload_id, u] : config.uploads->uploads)
      if (u.package && *u.package == grant.id && u.owner == grant.owner_sub) open.push_back(upload_id);
  }
  for (std::string& upload_id : open) {
    UploadCaller caller = grant.caller();
    auto aborted = co_await abort_upload(config, std::move(upload_id), std::move(caller));
    // A refused or vanished upload gives nothing back; the others go on.
    if (aborted && aborted->second) {
      std::string token = grant.token;
      co_await refund_portal_day_bytes(config, std::move(token), unreceived(*aborted->second));
    }
  }
  auto mark = [id](pqxx::connection& c) -> Result<void> {
    try {
      pqxx::nontransaction tx(c);
      // The status condition protects a package that was completed meanwhile: its row keeps its
      // status and its counts when the abort comes late.
      tx.exec_params(MARK_ABANDONED, id, "abandoned", "cancelled by the sender", "uploading");
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(pg_error(e));
    }
  };
  auto marked = co_await with_cloud_connection(config, std::move(mark));
  if (!marked) co_return cloud_internal_reply(std::move(marked.error()));
  // The log gets a short hash of the owner and the first 8 characters of token and id, not the
  // full values. The hash needs a named local because the entry below holds a view into it.
  const std::string user = short_hash_hex(grant.owner_sub);
  log_event(LogLevel::Info, "cloud_package_abort",
            {{"event", std::string_view("cloud_package_abort")},
             {"user", std::string_view(user)},
             {"portal", std::string_view(grant.token).substr(0, 8)},
             {"package", std::string_view(grant.id).substr(0, 8)}},
            PORTAL_LOG_TARGET);
  co_return cloud_ok_reply();
}

// A body the record cannot take is the framework's refusal and carries no public headers.
template <class Req, json::JsonResult<Req> (*Read)(const json::Value&),
          asio::awaitable<StringResponse> (*Handler)(HubRequest&, Req)>
asio::awaitable<void> serve_json(HubRequest& req) {
  // Read and Handler are template arguments, so each instantiation is a plain function whose
  // address fits a constexpr route row.
  auto body = Read(req.json_body());
  if (!body) {
    co_await req.ex.respond(json_record_refusal(body.error()));
    co_return;
  }
  // The handler returns its refusals as replies too, so a failed grant check leaves with the same
  // no-store headers as a success.
  co_await req.ex.respond(public_page_headers(co_await Handler(req, std::move(*body)), "no-store"));
}

}  // namespace

std::string manifest_error_text(unsigned status) {
  // int_to_status maps a code it does not know to status::unknown, which keeps the placeholder
  // phrase: 299 gives "manifest not written (299 <unknown status code>)".
  const auto known = http::int_to_status(status);
  std::string phrase = "<unknown status code>";
  if (known != http::status::unknown) {
    const auto standard = http::obsolete_reason(known);
    phrase.assign(standard.data(), standard.size());
  }
  return "manifest not written (" + std::to_string(status) + " " + phrase + ")";
}

std::string manifest_text(const json::Value& manifest) {
  std::string out;
  json::Writer(out, {.indent = 2}).value(manifest);
  return out;
}

std::span<const Route> portal_finish_routes() {
  // Static storage is required, since the returned span points into this array.
  static constexpr Route ROWS[] = {
      {Method::Post, "/storage/p/{token}/upload/abort", Guard::Public, BodyRule::Json, serve_json<UploadAbortReq, read_upload_abort_req, portal_upload_abort>},
      {Method::Post, "/storage/p/{token}/package/{id}/complete", Guard::Public, BodyRule::Json, serve_json<GrantBody, read_grant_body, package_complete>},
      {Method::Post, "/storage/p/{token}/package/{id}/abort", Guard::Public, BodyRule::Json, serve_json<GrantBody, read_grant_body, package_abort>},
  };
  return ROWS;
}

}  // namespace quarn::hub
