/*
 * Answers the public share routes (description, file download, folder archive) and the owner's own
 * folder archive. The public ones decode their query and pass open_share, which charges a budget,
 * loads the share and checks access; the OpenShare it returns feeds the later steps. Answer
 * functions yield either a finished reply or something to stream, and thin handlers send it. A
 * share's download is counted before its first byte goes out, and an archive's booked traffic is
 * given back if that count fails.
 */
#include "signal-server/pages/share_public.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <pqxx/pqxx>

#include "core/json_writer.hpp"
#include "signal-server/branding/branding.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/branding/branding_routes.hpp"
#include "signal-server/cloud/cloud_download.hpp"
#include "signal-server/cloud/cloud_list.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/share/cloud_share_access.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/limits/share_access.hpp"
#include "signal-server/base/unix_time.hpp"
#include "signal-server/cloud/zip_stream_archive.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view NO_CLOUD = "cloud storage is not configured on this server";
// Test and increment are one statement, so two requests racing for the last download cannot both
// win: with a limit of 5 and 4 used, the first makes it 5 and the second finds 5 < 5 false and
// changes no row. The second parameter is the current time in Unix seconds.
const std::string COUNT_DOWNLOAD =
    "UPDATE cloud_shares SET downloads = downloads + 1 WHERE token = $1 AND NOT revoked AND "
    "(max_downloads IS NULL OR downloads < max_downloads) AND (expires_at IS NULL OR expires_at > $2)";

StringResponse public_reply(StringResponse reply) { return public_page_headers(std::move(reply), "no-store"); }

// "a/b.txt" gives "b.txt", and a path without a slash comes back whole. An empty path gives an
// empty name, which callers that need a file name replace.
std::string last_component(std::string_view path) {
  const auto cut = path.rfind('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// A path inside a shared folder; a share of the whole storage has no folder to put before it.
std::string inside(std::string_view folder, std::string_view relative) {
  // No stray slash arises when a side is empty: "docs" with "" stays "docs", "" with "a" gives
  // "a", and "docs" with "a" gives "docs/a".
  if (relative.empty()) return std::string(folder);
  if (folder.empty()) return std::string(relative);
  return std::string(folder) + "/" + std::string(relative);
}

// The answer to a HEAD request: the item may be fetched.
StringResponse head_reply(std::string_view content_type) {
  StringResponse res;
  res.result(http::status::ok);
  res.set(http::field::content_type, content_type);
  return res;
}

StringResponse pending_reply(const ActiveUploadTotals& totals, const std::optional<json::Value>& brand) {
  return package_pending_json(totals.declared_bytes, totals.received_bytes, static_cast<std::uint32_t>(totals.count),
                              brand);
}

// A share opened for one request: the gate passed.
struct OpenShare {
  // Shared ownership, because the streaming steps are handed this pointer and go on using the
  // config.
  std::shared_ptr<const CloudConfig> config;
  std::string token;
  ShareRecord share;
  IpAddr client;
  ShareQuery query;
  std::optional<json::Value> brand;  // looked up for the description only
};

// The opening steps the three public routes share, in their order, after the query was read. A
// password refusal carries the share's brand when the route looked it up.
asio::awaitable<CloudResult<OpenShare>> open_share(HubRequest& req, BudgetKind budget, bool with_brand,
                                                   ShareQuery query) {
  HubState& state = *req.state;
  if (!state.cloud_store) co_return std::unexpected(CloudError::refused(ErrorKind::Other, 503, std::string(NO_CLOUD)));
  // Charged before the share is loaded, so requests with unknown tokens use up budget too, and a
  // limited caller causes no load_share call.
  const auto charged = charge_budget(state.budgets, budget, public_rate_key(req.ex, state), 1);
  if (charged.limited) co_return std::unexpected(CloudError::refused(public_limit_error(charged.retry_after)));
  OpenShare open;
  open.config = state.cloud_store;
  const std::string* token = req.param("token");
  open.token = token ? *token : std::string();
  auto share = co_await load_share(*open.config, open.token);
  if (!share) co_return std::unexpected(CloudError::refused(std::move(share.error())));
  open.share = std::move(*share);
  // Has to come before the access check, because that check's refusal takes the brand along.
  if (with_brand && plan_allows_branding(open.share.owner_plan))
    open.brand = co_await load_branding(*open.config, open.share.owner_sub);
  // The recent-client table keeps the whole address; the gate keys its lockout on the network.
  open.client = client_ip(req.ex, state.hub_config);
  auto let_in =
      co_await check_share_access(*open.config, open.token, open.share, req.ex.request(), query.p, open.client);
  if (!let_in) co_return std::unexpected(std::move(let_in.error()).with_brand(std::move(open.brand)));
  // Moved only now, since the access check above still reads query.p.
  open.query = std::move(query);
  co_return open;
}

void write_downloads_left(json::Writer& w, const ShareRecord& share) {
  w.key("downloadsLeft");
  if (!share.max_downloads) {
    w.null();
    return;
  }
  // Held at 0 when the count is at or past the limit: a limit of 5 with 7 downloads gives 0, not
  // -2. A share without a limit was written as null above, which differs from having none left.
  const std::int64_t left = share.downloads >= *share.max_downloads ? 0 : *share.max_downloads - share.downloads;
  w.integer(left);
}

void write_expiry(json::Writer& w, const ShareRecord& share) {
  w.key("expiresAt");
  if (share.expires_at) w.integer(*share.expires_at);
  else w.null();
}

void write_message_and_name(json::Writer& w, const std::string& name, const ShareRecord& share) {
  w.key("message");
  if (share.message) w.string(*share.message);
  else w.null();
  w.key("name").string(name);
}

StringResponse json_200(std::string body) {
  StringResponse res;
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

asio::awaitable<StringResponse> describe_file(const OpenShare& open, const std::string& name) {
  const ShareRecord& share = open.share;
  std::string key = cloud_object_key(share.owner_sub, share.path);
  auto info = co_await open.config->object_store->head(std::move(key));
  if (!info) {
    // Only a missing object leads on to the pending and 410 answers; any other store error is
    // reported as internal, so an outage does not look like a deleted file.
    if (info.error().kind != ErrorKind::NotFound)
      co_return cloud_error_reply(CloudError::internal("head", std::move(info.error())));
    // A missing file may still be on its way: an active upload to this very path gives the pending
    // answer instead of the 410.
    if (auto pending = path_in_active_upload(*open.config, share.owner_sub, share.path, false))
      co_return pending_reply(*pending, open.brand);
    co_return json_error_reply(410, "the shared file no longer exists");
  }
  std::string body;
  json::Writer w(body);
  // Members go out in the order of these calls, which keep the keys alphabetical here and in
  // describe_folder.
  w.begin_object();
  if (open.brand) w.key("brand").value(*open.brand);
  write_downloads_left(w, share);
  write_expiry(w, share);
  w.key("isDir").boolean(false);
  write_message_and_name(w, name, share);
  w.key("size").integer(info->size);
  // The title is the name given to the share, or the file's own name when there is none.
  w.key("title").string(share.name.value_or(name));
  w.end_object();
  co_return json_200(std::move(body));
}

asio::awaitable<StringResponse> describe_folder(const OpenShare& open, const std::string& name) {
  const ShareRecord& share = open.share;
  auto relative = checked_cloud_path(open.query.path, true);
  if (!relative) co_return error_reply(relative.error());
  // The request's path is checked by itself and only then put behind the share's folder. The
  // listing and the upload lookup use the joined path, while the reply's "path" holds just the
  // relative part.
  const std::string folder = inside(share.path, *relative);
  auto entries = co_await list_cloud_dir(*open.config, share.owner_sub, folder);
  if (!entries) co_return cloud_error_reply(entries.error());
  const auto pending = path_in_active_upload(*open.config, share.owner_sub, folder, true);
  // The pending answer replaces the listing only while there is nothing to show. Once one entry
  // exists, the folder is listed and the running upload appears in its "pending" member.
  if (pending && entries->empty()) co_return pending_reply(*pending, open.brand);
  std::string body;
  json::Writer w(body);
  w.begin_object();
  if (open.brand) w.key("brand").value(*open.brand);
  write_downloads_left(w, share);
  w.key("entries").value(json::Value(std::move(*entries)));
  write_expiry(w, share);
  w.key("isDir").boolean(true);
  write_message_and_name(w, name, share);
  w.key("path").string(*relative);
  w.key("pending");
  if (pending) {
    w.begin_object();
    w.key("declaredBytes").integer(pending->declared_bytes);
    w.key("files").integer(static_cast<std::uint64_t>(pending->count));
    w.key("uploadedBytes").integer(pending->received_bytes);
    w.end_object();
  } else {
    w.null();
  }
  w.key("title").string(share.name.value_or(name));
  w.end_object();
  co_return json_200(std::move(body));
}

asio::awaitable<StringResponse> describe_share(const OpenShare& open) {
  // This stays the share's own name while a subfolder is browsed, and it is empty for a share of
  // the whole storage.
  const std::string name = last_component(open.share.path);
  if (open.share.is_dir) co_return co_await describe_folder(open, name);
  co_return co_await describe_file(open, name);
}

// The file a download asks for: the share's own, or one inside its folder.
Result<std::string> download_path(const OpenShare& open) {
  // For a file share the query's path is ignored, so it cannot point the download at another file.
  if (!open.share.is_dir) return open.share.path;
  auto relative = checked_cloud_path(open.query.path, false);
  if (!relative) return std::unexpected(std::move(relative.error()));
  return inside(open.share.path, *relative);
}

// The download counted, then the stored file ready to stream.
asio::awaitable<CloudResult<StoredDownload>> start_share_download(const OpenShare& open, const std::string& file) {
  const ShareRecord& share = open.share;
  // Counting first means that a share at its limit is refused before the stored file is touched.
  if (auto counted = co_await count_share_download(*open.config, open.token, share, open.client); !counted)
    co_return std::unexpected(std::move(counted.error()));
  std::string name = last_component(file);
  if (name.empty()) name = "download.bin";
  std::string key = cloud_object_key(share.owner_sub, file);
  co_return co_await stream_stored_file(open.config, share.owner_sub, std::nullopt, std::move(key), std::move(name));
}

// A folder archive refused for having nothing in it, while an upload into it is still running.
std::optional<ActiveUploadTotals> pending_instead(const OpenShare& open, const CloudError& refusal,
                                                  const std::string& folder) {
  const auto* refused = refusal.as<CloudError::Refused>();
  // Any other failure gives nothing back, and the caller then reports the original error.
  if (!refused || refused->error.kind != ErrorKind::NotFound) return std::nullopt;
  return path_in_active_upload(*open.config, open.share.owner_sub, folder, true);
}

asio::awaitable<StringResponse> metadata_answer(HubRequest& req) {
  auto query = decode_share_query(req.query());
  if (!query) co_return plain_error_reply(query.error());
  auto open = co_await open_share(req, BudgetKind::ShareMeta, true, std::move(*query));
  if (!open) co_return cloud_error_reply(open.error());
  co_return co_await describe_share(*open);
}

// A share download's answer before its bytes: a reply (a refusal, the HEAD answer, the upload
// still running), or the stored file to stream.
using DownloadAnswer = std::variant<StringResponse, StoredDownload>;

asio::awaitable<DownloadAnswer> download_answer(HubRequest& req) {
  auto query = decode_share_query(req.query());
  if (!query) co_return plain_error_reply(query.error());
  auto open = co_await open_share(req, BudgetKind::ShareDl, false, std::move(*query));
  if (!open) co_return cloud_error_reply(open.error());
  // The path is worked out only after the gate has passed, so a caller without access gets the
  // gate's refusal, whatever path was asked for.
  auto file = download_path(*open);
  if (!file) co_return error_reply(file.error());
  // A HEAD request learns that the file may be fetched; nothing is counted or booked.
  if (req.is_head()) co_return head_reply("application/octet-stream");
  // A file being uploaded to that very path is not served, not even an older copy of it.
  if (auto pending = path_in_active_upload(*open->config, open->share.owner_sub, *file, false))
    co_return pending_reply(*pending, std::nullopt);
  auto download = co_await start_share_download(*open, *file);
  if (!download) co_return cloud_error_reply(download.error());
  co_return std::move(*download);
}

// A folder archive's answer before its bytes: a reply, or the archive to stream.
using ArchiveAnswer = std::variant<StringResponse, ArchiveReply>;

asio::awaitable<ArchiveAnswer> share_archive_answer(HubRequest& req) {
  auto query = decode_share_query(req.query());
  if (!query) co_return plain_error_reply(query.error());
  auto open = co_await open_share(req, BudgetKind::ShareZip, false, std::move(*query));
  if (!open) co_return cloud_error_reply(open.error());
  const ShareRecord& share = open->share;
  // Asked after the gate, so only a caller who was let in learns that the share is a single file.
  if (!share.is_dir) co_return json_error_reply(400, "not a folder share; download the file itself");
  auto relative = checked_cloud_path(open->query.path, true);
  if (!relative) co_return error_reply(relative.error());
  const std::string folder = inside(share.path, *relative);
  // Nothing is listed, counted, booked or slotted for a HEAD request.
  if (req.is_head()) co_return head_reply("application/zip");
  auto plan = co_await prepare_zip_archive(open->config, share.owner_sub, folder, std::nullopt);
  if (!plan) {
    if (auto pending = pending_instead(*open, plan.error(), folder)) co_return pending_reply(*pending, std::nullopt);
    co_return cloud_error_reply(plan.error());
  }
  // Counted only once the plan stands, so an archive that cannot be prepared uses up none of the
  // share's downloads.
  if (auto counted = co_await count_share_download(*open->config, open->token, share, open->client); !counted) {
    // Preparing booked the archive's bytes for plan->month, and no byte will be sent, so the same
    // amount is settled back: a total of 5000 is corrected by -5000. The total is capped to the
    // signed range before it is negated, which keeps the minus from overflowing.
    co_await settle_archive_egress(open->config, share.owner_sub, plan->month, -saturate_i64(plan->total));
    co_return cloud_error_reply(counted.error());
  }
  std::string name = last_component(folder);
  // The name is empty when the whole storage is shared and no subfolder was asked for.
  if (name.empty()) name = "folder";
  co_return co_await zip_archive_response(open->config, share.owner_sub, std::move(*plan), std::move(name));
}

asio::awaitable<ArchiveAnswer> owner_archive_answer(HubRequest& req, ShareQuery query) {
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  // Never the whole storage through this route.
  auto folder = checked_cloud_path(query.path, false);
  if (!folder) co_return error_reply(folder.error());
  // Nothing is listed, booked or slotted for a HEAD request.
  if (req.is_head()) co_return head_reply("application/zip");
  std::shared_ptr<const CloudConfig> config = req.state->cloud_store;
  // No share is involved, so no download is counted and, unlike in share_archive_answer, no step
  // between plan and response can call for giving the booking back.
  auto plan = co_await prepare_zip_archive(config, user->sub, *folder, user->plan);
  if (!plan) co_return cloud_error_reply(plan.error());
  std::string name = last_component(*folder);
  co_return co_await zip_archive_response(std::move(config), user->sub, std::move(*plan), std::move(name));
}

}  // namespace

Result<ShareQuery> decode_share_query(std::string_view raw_query) {
  ShareQuery out;
  std::optional<std::string> path;
  QueryDecoder query(raw_query);
  query.text("path", path).text("p", out.p);
  // Both fields are read first and the decoder is asked once whether either went wrong.
  if (auto checked = query.check(); !checked) return std::unexpected(std::move(checked.error()));
  // A missing path and an empty one end up the same, so later steps need to handle only the empty
  // string.
  out.path = std::move(path).value_or(std::string());
  return out;
}

asio::awaitable<CloudResult<void>> count_share_download(const CloudConfig& config, std::string token,
                                                        const ShareRecord& share, IpAddr client) {
  ShareAccessTables& tables = *config.share_access;
  // Within a folder share a recent client is not counted again: a visitor who fetches ten files
  // one after another uses one download as long as the table still knows the address. A file share
  // skips this test, so each fetch counts.
  if (share.is_dir && share_client_recent(tables, token, client)) co_return CloudResult<void>{};
  // Expiry is judged by the clock of the access tables, passed in as a parameter, and not by the
  // database's own time.
  const auto now = static_cast<std::int64_t>(unix_seconds(tables.wall_now()));
  // Only a connection that cannot be had comes back as an error: a failed update counts as one
  // that found the share no longer available.
  auto job = [token, now](pqxx::connection& c) -> Result<bool> {
    try {
      // The single UPDATE needs no surrounding transaction; it takes effect by itself.
      pqxx::nontransaction tx(c);
      // One changed row means the download was granted. None means that the token is unknown or
      // the share is revoked, expired or used up; the caller is not told which.
      return tx.exec_params(COUNT_DOWNLOAD, token, now).affected_rows() == 1;
    } catch (const std::exception& e) {
      log_event(LogLevel::Warn, "share download count failed", {{"error", std::string_view(e.what())}}, "cloud_error");
      return false;
    }
  };
  auto counted = co_await with_cloud_connection(config, std::move(job));
  if (!counted) co_return std::unexpected(CloudError{CloudError::Internal{std::move(counted.error())}});
  if (!*counted)
    co_return std::unexpected(CloudError::refused(ErrorKind::NotFound, 410, "this share is no longer available"));
  // Recorded only after a successful count; doing it earlier would let a refused client pass the
  // recent-client test on its next request without being counted.
  if (share.is_dir) record_share_client(tables, token, client);
  co_return CloudResult<void>{};
}

asio::awaitable<void> share_metadata(HubRequest& req) {
  auto reply = co_await metadata_answer(req);
  // Marked here, after all the answer's exits have met, so refusals and pending answers are kept
  // out of caches just like the description.
  StringResponse marked = public_reply(std::move(reply));
  co_await req.ex.respond(std::move(marked));
}

asio::awaitable<void> share_download(HubRequest& req) {
  auto answer = co_await download_answer(req);
  if (auto* reply = std::get_if<StringResponse>(&answer)) {
    StringResponse marked = public_reply(std::move(*reply));
    co_await req.ex.respond(std::move(marked));
    co_return;
  }
  auto& download = std::get<StoredDownload>(answer);
  // A streamed file has no finished reply to mark, so the headers go on its head, before
  // send_download sends anything.
  set_public_page_headers(download.head.base(), "no-store");
  co_await send_download(req.ex, std::move(download));
}

asio::awaitable<void> share_archive(HubRequest& req) {
  auto answer = co_await share_archive_answer(req);
  if (auto* reply = std::get_if<StringResponse>(&answer)) {
    StringResponse marked = public_reply(std::move(*reply));
    co_await req.ex.respond(std::move(marked));
    co_return;
  }
  co_await send_archive(req.ex, std::move(std::get<ArchiveReply>(answer)));
}

asio::awaitable<void> owner_archive(HubRequest& req, ShareQuery query) {
  auto answer = co_await owner_archive_answer(req, std::move(query));
  if (auto* reply = std::get_if<StringResponse>(&answer)) {
    // Sent without the public page headers, as this route answers a signed-in account and not a
    // share's visitor.
    co_await req.ex.respond(std::move(*reply));
    co_return;
  }
  co_await send_archive(req.ex, std::move(std::get<ArchiveReply>(answer)));
}

std::span<const Route> share_public_routes() {
  // The owner's route has its query decoded before the handler runs. The public handlers decode
  // theirs themselves, so that a refused query also leaves with the public headers.
  static constexpr Route ROWS[] = {
      {Method::Get, "/storage/s/{token}/meta", Guard::Public, BodyRule::None, share_metadata},
      {Method::Get, "/storage/s/{token}/dl", Guard::Public, BodyRule::None, share_download},
      {Method::Get, "/storage/zip", Guard::CloudAccount, BodyRule::None, answer_after<decode_share_query, owner_archive>},
      {Method::Get, "/storage/s/{token}/zip", Guard::Public, BodyRule::None, share_archive},
  };
  return ROWS;
}

}  // namespace quarn::hub
