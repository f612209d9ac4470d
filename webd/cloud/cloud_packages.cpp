#include "webd/cloud/cloud_packages.hpp"

#include <utility>
#include <vector>

#include "cloud/files.hpp"
#include "cloud/packages.hpp"
#include "cloud/request.hpp"
#include "webd/cloud/cloud_relay.hpp"
#include "webd/cloud/cloud_sharing_requests.hpp"
#include "webd/records/requests.hpp"

namespace quarn::webd {

namespace asio = boost::asio;

namespace {

constexpr unsigned FOLDER_GONE = 404;

json::Array package_list(const std::vector<quarn::records::Package>& packages) {
  json::Array list;
  list.reserve(packages.size());
  for (const auto& p : packages) list.emplace_back(package_object(p));
  return list;
}

CloudReply since_reply(WebRequest& req) {
  auto query = read_query<SinceQuery>(req);
  if (!query) co_return std::move(query.error());
  const auto client = route_cloud_client(req.state);
  auto listing = cloud::list_packages_since(client, query->since.value_or(0));
  auto listed = co_await std::move(listing);
  if (!listed) co_return cloud_error_json(listed.error());
  json::Object o;
  o.set("now", listed->now);
  o.set("packages", package_list(listed->packages));
  co_return cloud_ok(std::move(o));
}

CloudReply portal_reply(WebRequest& req) {
  auto reading = read_cloud_body<records::TokenReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  const auto client = route_cloud_client(req.state);
  auto listing = cloud::list_portal_packages(client, std::move(body->token));
  auto packages = co_await std::move(listing);
  if (!packages) co_return cloud_error_json(packages.error());
  json::Object o;
  o.set("packages", package_list(*packages));
  co_return cloud_ok(std::move(o));
}

// The folder the hub keeps for package `id`; none when it lists no such package or no folder yet.
asio::awaitable<cloud::CloudResult<std::optional<std::string>>> package_folder(const cloud::CloudClient& client,
                                                                              const std::string& id) {
  auto listing = cloud::list_packages_since(client, 0);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  for (auto& p : listed->packages)
    if (p.id == id) co_return std::move(p.path);
  co_return std::nullopt;
}

CloudReply delete_reply(WebRequest& req) {
  auto reading = read_cloud_body<records::PackageDeleteReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  // Before any request: the id names the record's route segment.
  if (auto segment = cloud::hub_segment(body->id, "package id"); !segment)
    co_return json_error(segment.error().display());
  const auto client = route_cloud_client(req.state);
  const std::string folder = trimmed(body->path);
  if (!folder.empty()) {
    // The page names the folder, but only the hub's own record of the package may say which one
    // goes: a folder delete is recursive, and a wrong name would take other files with it.
    auto looking = package_folder(client, body->id);
    auto own = co_await std::move(looking);
    if (!own) co_return cloud_error_json(own.error());
    if (!*own || **own != folder) co_return json_error("path is not this package's folder");
    auto deleting = cloud::cloud_delete(client, folder, true);
    auto deleted = co_await std::move(deleting);
    // A folder the owner already removed is no reason to keep the record; anything else is.
    if (!deleted && cloud::cloud_error_status(deleted.error()) != FOLDER_GONE) co_return cloud_error_json(deleted.error());
  }
  auto forgetting = cloud::delete_package_record(client, std::move(body->id));
  const auto done = co_await std::move(forgetting);
  co_return relay_done(done);
}

}  // namespace

json::Object package_object(const quarn::records::Package& package) {
  json::Object o = quarn::records::package_json(package);
  std::optional<std::string> sender = filled_text(package.sender_name);
  if (!sender) sender = filled_text(package.sender_email);
  o.set("sender", sender ? json::Value(std::move(*sender)) : json::Value(nullptr));
  return o;
}

asio::awaitable<void> api_cloud_packages_since(WebRequest& req) {
  auto replying = relay_reply(req, since_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_portal_packages(WebRequest& req) {
  auto replying = relay_reply(req, portal_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_package_delete(WebRequest& req) {
  auto replying = relay_reply(req, delete_reply(req));
  co_await std::move(replying);
}

}  // namespace quarn::webd
