#include "cloud/packages.hpp"

#include <fmt/core.h>

#include "cloud/request.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;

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
  co_return CloudResult<void>{};
}

}  // namespace quarn::cloud
