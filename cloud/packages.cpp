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

}  // namespace quarn::cloud
