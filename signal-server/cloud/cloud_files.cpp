// PUT, GET and DELETE /storage/file: one stored file of the signed-in caller, or with `dir` 1 a
// whole folder for the deletion. The upload and the download belong to the storage internals; the
// deletion settles the caller's stored totals itself.
#include "signal-server/cloud/detail/cloud_files.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_download.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/cloud/detail/cloud_send_rules.hpp"
#include "signal-server/cloud/detail/cloud_upload_target.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/state/hub_state.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view MARKER = ".keep";

StringResponse deleted_reply(std::uint64_t deleted, std::uint64_t freed) {
  json::Object body;
  body.set("deleted", deleted);
  body.set("freed", freed);
  body.set("ok", true);
  return cloud_json_ok(body);
}

bool is_marker_key(std::string_view key) {
  const auto cut = key.rfind('/');
  return (cut == std::string_view::npos ? key : key.substr(cut + 1)) == MARKER;
}

// The file under the key's lock, so that two deletions of one file release its size once (the
// store answers a delete of a missing key with success).
asio::awaitable<StringResponse> delete_one_file(const CloudConfig& config, const std::string& sub,
                                                const std::string& key) {
  auto held = co_await config.key_locks->lock(key);
  auto info = co_await config.object_store->head(key);
  if (!info) {
    if (info.error().kind == ErrorKind::NotFound) co_return json_error_reply(404, "no such file");
    co_return cloud_error_reply(CloudError::internal("head", std::move(info.error())));
  }
  auto removed = co_await config.object_store->remove(key);
  if (!removed) co_return cloud_error_reply(CloudError::internal("delete", std::move(removed.error())));
  co_await release_object_usage(config, sub, info->size, 1);
  co_return deleted_reply(1, info->size);
}

// Everything strictly below the folder, listed whole first and then deleted one by one in that
// order. Markers are deleted and counted as deleted but were never counted as stored objects.
asio::awaitable<StringResponse> delete_folder(const CloudConfig& config, const std::string& sub,
                                              const std::string& key) {
  std::vector<s3::ObjectInfo> objects;
  auto pages = config.object_store->list_all(key + "/");
  for (;;) {
    auto page = co_await pages->next();
    if (!page) co_return cloud_error_reply(CloudError::internal("list", std::move(page.error())));
    if (!*page) break;
    for (auto& object : **page) objects.push_back(std::move(object));
  }
  std::uint64_t freed = 0;
  std::uint64_t counted = 0;
  for (const auto& object : objects) {
    const auto removed = co_await config.object_store->remove(object.key);
    if (!removed) {
      // What is gone stays gone, so its usage goes with it before the failure is answered.
      co_await release_object_usage(config, sub, freed, counted);
      co_return cloud_error_reply(CloudError::internal("delete " + object.key, removed.error()));
    }
    freed = freed > MAX_BOOKED_BYTES - object.size ? MAX_BOOKED_BYTES : freed + object.size;
    if (!is_marker_key(object.key)) ++counted;
  }
  co_await release_object_usage(config, sub, freed, counted);
  co_return deleted_reply(objects.size(), freed);
}

// A size header that counts: printable ASCII and tabs only, decimal digits with one optional "+",
// within 64 bits; `trim` allows blanks and tabs around them.
std::optional<std::uint64_t> size_header_value(std::string_view value, bool trim) {
  for (const char c : value)
    if (!((c >= ' ' && c <= '~') || c == '\t')) return std::nullopt;
  if (trim) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  auto n = read_query_magnitude(value);
  if (!n) return std::nullopt;
  return *n;
}

// `x-quarn-size` when it counts, else Content-Length when that counts. Unlike a part's declared
// length, an unusable `x-quarn-size` falls back to Content-Length.
std::optional<std::uint64_t> put_declared_size(const HttpExchange& ex) {
  if (auto own = ex.header("x-quarn-size"))
    if (auto n = size_header_value(*own, true)) return n;
  if (auto standard = ex.header("content-length")) return size_header_value(*standard, false);
  return std::nullopt;
}

asio::awaitable<StringResponse> storage_put_file(HubRequest& req, PathQuery query) {
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  auto target = co_await resolve_upload_target(*req.state->cloud_store, std::move(*user), query.path);
  if (!target) co_return cloud_error_reply(target.error());
  const auto declared = put_declared_size(req.ex);
  if (!declared) co_return json_error_reply(411, "Content-Length or X-Quarn-Size is required");
  if (auto fits = check_send_file_size(target->caller.plan, target->path, *declared); !fits)
    co_return error_reply(fits.error());
  // The body's own bound is the declared size, which the writer holds it to.
  auto body = request_body_source(req.ex, std::numeric_limits<std::uint64_t>::max());
  // Named, not temporaries: g++ 12 destroys temporaries inside a co_await expression twice.
  UploadCaller caller{UploadCaller::Account{target->caller.sub}};
  std::shared_ptr<const CloudConfig> config = req.state->cloud_store;
  auto stored = co_await store_declared_body(std::move(config), std::move(caller), target->caller.plan,
                                             std::move(target->path), *declared, std::move(body));
  if (!stored) co_return cloud_error_reply(stored.error());
  co_return cloud_json_ok(*stored);
}

asio::awaitable<CloudResult<StoredDownload>> get_file_download(HubRequest& req, PathQuery query) {
  auto user = cloud_caller(req);
  if (!user) co_return std::unexpected(CloudError::refused(std::move(user.error())));
  auto path = checked_cloud_path(query.path, false);
  if (!path) co_return std::unexpected(CloudError::refused(std::move(path.error())));
  const auto cut = path->rfind('/');
  std::string name = cut == std::string::npos ? *path : path->substr(cut + 1);
  std::shared_ptr<const CloudConfig> config = req.state->cloud_store;
  std::string key = cloud_object_key(user->sub, *path);
  co_return co_await stream_stored_file(std::move(config), user->sub, user->plan, std::move(key), std::move(name));
}

asio::awaitable<void> storage_get_file(HubRequest& req, PathQuery query) {
  auto download = co_await get_file_download(req, std::move(query));
  if (!download) {
    StringResponse refusal = cloud_error_reply(download.error());
    co_await req.ex.respond(std::move(refusal));
    co_return;
  }
  co_await send_download(req.ex, std::move(*download));
}

asio::awaitable<StringResponse> storage_delete_file(HubRequest& req, PathQuery query) {
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *req.state->cloud_store;
  auto path = checked_cloud_path(query.path, false);
  if (!path) co_return error_reply(path.error());
  const std::string key = cloud_object_key(user->sub, *path);
  if (query.dir == 1) co_return co_await delete_folder(config, user->sub, key);
  co_return co_await delete_one_file(config, user->sub, key);
}

}  // namespace

Result<PathQuery> decode_path_query(std::string_view raw_query) {
  PathQuery out;
  std::optional<std::string> path;
  QueryDecoder query(raw_query);
  query.text("path", path).number("dir", out.dir);
  if (auto checked = query.check(); !checked) return std::unexpected(std::move(checked.error()));
  out.path = std::move(path).value_or(std::string());
  return out;
}

std::span<const Route> cloud_files_routes() {
  static constexpr Route ROWS[] = {
      {Method::Get, "/storage/list", Guard::CloudAccount, BodyRule::None, answer_after<decode_path_query, storage_list>},
      {Method::Put, "/storage/file", Guard::CloudAccount, BodyRule::None, answer_after<decode_path_query, storage_put_file>},
      {Method::Get, "/storage/file", Guard::CloudAccount, BodyRule::None, answer_after<decode_path_query, storage_get_file>},
      {Method::Delete, "/storage/file", Guard::CloudAccount, BodyRule::None,
       answer_after<decode_path_query, storage_delete_file>},
      {Method::Post, "/storage/mkdir", Guard::CloudAccount, BodyRule::Json, answer_after<read_mkdir_req, storage_mkdir>},
  };
  return ROWS;
}

}  // namespace quarn::hub
