/*
 * Asks the hub for received packages, decodes the replies, and deletes a package with or without
 * its folder. Deleting with files ends in the record deletion, so the record goes last and an
 * earlier failure leaves it in place. Ids and tokens pass through hub_segment before they enter a
 * URL, and a failure there returns before any request is sent. Replies that do not decode become
 * Invalid errors that start with "bad response: ".
 */
#include "cloud/packages.hpp"

#include <fmt/core.h>

#include "cloud/files.hpp"
#include "cloud/request.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;

namespace {

constexpr unsigned FOLDER_GONE = 404;

// The result is a view into `path`, so the string behind it must outlive it. "//a/b/" gives "a/b"
// and "///" gives an empty view.
std::string_view without_end_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// `inner` is `outer` itself or lies somewhere below it.
bool at_or_below(std::string_view inner, std::string_view outer) {
  // A shared prefix is not enough: "in/boxes" starts with "in/box", but its character at index 6
  // is "e" and not "/", so it lies outside. Equal sizes are tested first, which keeps the index in
  // range.
  if (!inner.starts_with(outer)) return false;
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

}  // namespace

bool package_folder_deletable(std::string_view path, std::span<const std::string> kept) {
  const std::string_view folder = without_end_slashes(path);
  if (folder.empty()) return false;
  std::size_t at = 0;
  // For "a/b" the slash at 1 moves `at` to 2; the last segment has no slash, so the size 3 stands
  // in and `at` becomes 4, which ends the loop.
  while (at <= folder.size()) {
    std::size_t slash = folder.find('/', at);
    if (slash == std::string_view::npos) slash = folder.size();
    const std::string_view segment = folder.substr(at, slash - at);
    if (segment.empty() || segment == "." || segment == "..") return false;
    at = slash + 1;
  }
  for (const std::string& other : kept) {
    const std::string_view o = without_end_slashes(other);
    // The kept folder is the inner one: with "a/b" kept, "a" is refused, while with "a" kept,
    // "a/b" may go.
    if (!o.empty() && at_or_below(o, folder)) return false;
  }
  return true;
}

asio::awaitable<CloudResult<std::optional<std::string>>> delete_package_with_files(const CloudClient& client,
                                                                                  std::string id, std::uint64_t files,
                                                                                  std::optional<std::string> path) {
  if (path && !path->empty()) {
    if (files > 0) {
      // The awaitable gets a name first because g++ 12 destroys temporaries inside a co_await
      // expression twice.
      auto listing = cloud_list(client, *path);
      auto listed = co_await std::move(listing);
      if (!listed) {
        // A 404 is an answer here and not an error. The caller must tell a returned path (package
        // kept) from nullopt (package gone).
        if (cloud_error_status(listed.error()) != FOLDER_GONE) co_return std::unexpected(std::move(listed.error()));
        co_return std::move(path);
      }
      if (listed->empty()) co_return std::move(path);
    }
    // With `files` at 0 this runs without a listing before it.
    auto deleting = cloud_delete(client, *path, true);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  }
  auto forgetting = delete_package_record(client, std::move(id));
  auto forgotten = co_await std::move(forgetting);
  if (!forgotten) co_return std::unexpected(std::move(forgotten.error()));
  co_return std::nullopt;
}

asio::awaitable<CloudResult<PackagesSince>> list_packages_since(const CloudClient& client, std::int64_t since) {
  http::StreamRequest r;
  r.url = fmt::format("{}/portals/packages?since={}", client.base_url, since);
  auto sending = cloud_request(client, std::move(r));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto listed = decode_packages_since(*reply);
  if (!listed) co_return std::unexpected(CloudError::message(ErrorKind::Invalid, "bad response: " + listed.error().text()));
  co_return std::move(*listed);
}

asio::awaitable<CloudResult<std::vector<Package>>> list_portal_packages(const CloudClient& client, std::string token) {
  auto segment = hub_segment(token, "portal token");
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  http::StreamRequest r;
  r.url = client.base_url + "/portals/" + *segment + "/packages";
  auto sending = cloud_request(client, std::move(r));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto packages = records::decode_portal_packages(*reply);
  if (!packages) co_return std::unexpected(CloudError::message(ErrorKind::Invalid, "bad response: " + packages.error().text()));
  co_return std::move(*packages);
}

asio::awaitable<CloudResult<void>> delete_package_record(const CloudClient& client, std::string id) {
  auto segment = hub_segment(id, "package id");
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  http::StreamRequest r;
  r.method = "DELETE";
  r.url = client.base_url + "/portals/packages/" + *segment;
  auto sending = cloud_request(client, std::move(r));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The reply's content is not read; a request that succeeded is enough.
  co_return CloudResult<void>{};
}

}  // namespace quarn::cloud
