// GET /storage/list and POST /storage/mkdir: browsing one folder level and making a folder exist
// through its empty marker object.
#include "signal-server/cloud/cloud_list.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_files.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal/records/listing.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view MARKER = ".keep";
// Folders of the service's own at the top of every storage; reachable by path, never listed there.
constexpr std::array<std::string_view, 4> SERVICE_FOLDERS = {".send", ".uploads", ".branding", ".quarn-speedtest"};

std::string_view last_segment(std::string_view key) {
  while (key.ends_with('/')) key.remove_suffix(1);
  const auto cut = key.rfind('/');
  return cut == std::string_view::npos ? key : key.substr(cut + 1);
}

bool is_service_folder(std::string_view name) {
  for (const auto folder : SERVICE_FOLDERS)
    if (name == folder) return true;
  return false;
}

std::int64_t whole_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

json::JsonResult<MkdirReq> read_mkdir_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"path"};
  auto r = json::RecordReader::open(v, "MkdirReq", FIELDS, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  MkdirReq out;
  r->text(0, out.path);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

asio::awaitable<CloudResult<json::Array>> list_cloud_dir(const CloudConfig& config, std::string owner,
                                                        std::string path) {
  const bool root = path.empty();
  const std::string prefix = cloud_object_key(owner, path) + "/";
  auto listing = co_await config.object_store->list(prefix);
  if (!listing) co_return std::unexpected(CloudError::internal("list", std::move(listing.error())));
  json::Array entries;
  entries.reserve(listing->folders.size() + listing->objects.size());
  for (const auto& folder : listing->folders) {
    const auto name = last_segment(folder);
    if (root && is_service_folder(name)) continue;
    entries.emplace_back(records::entry_json(records::Entry{std::string(name), 0, true, std::nullopt}));
  }
  for (const auto& object : listing->objects) {
    const auto name = last_segment(object.key);
    if (name == MARKER) continue;
    entries.emplace_back(
        records::entry_json(records::Entry{std::string(name), object.size, false, whole_seconds(object.modified)}));
  }
  co_return entries;
}

asio::awaitable<StringResponse> storage_list(HubRequest& req, PathQuery query) {
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *req.state->cloud_store;
  auto path = checked_cloud_path(query.path, true);
  if (!path) co_return error_reply(path.error());
  auto entries = co_await list_cloud_dir(config, user->sub, *path);
  if (!entries) co_return cloud_error_reply(entries.error());
  json::Object body;
  body.set("entries", std::move(*entries));
  body.set("path", std::move(*path));
  co_return cloud_json_ok(body);
}

asio::awaitable<StringResponse> storage_mkdir(HubRequest& req, MkdirReq mkdir) {
  auto user = paid_cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *req.state->cloud_store;
  auto path = checked_cloud_path(mkdir.path, false);
  if (!path) co_return error_reply(path.error());
  // The marker is no counted object: nothing is booked, and writing it again changes nothing.
  std::string marker = cloud_object_key(user->sub, *path) + "/" + std::string(MARKER);
  auto put = co_await config.object_store->put(std::move(marker), std::string());
  if (!put) co_return cloud_error_reply(CloudError::internal("mkdir", std::move(put.error())));
  json::Object body;
  body.set("ok", true);
  co_return cloud_json_ok(body);
}

}  // namespace quarn::hub
