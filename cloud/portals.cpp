/*
 * Sends the portal requests to the hub and decodes the replies that carry data. Creating and
 * duplicating share one helper that sends a ready request and reads the new portal from the
 * answer, while switching a portal goes through update_portal. The client is held by reference
 * across suspensions, so it must outlive the awaited call; tokens and settings are taken by value
 * and live in the coroutine.
 */
#include "cloud/portals.hpp"

#include "cloud/request.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;

namespace {

CloudError bad_response(const json::JsonError& e) { return CloudError::message(ErrorKind::Invalid, "bad response: " + e.text()); }

// The request is taken by value, so it stays alive in this coroutine until it is moved into the
// send. A failed request keeps its own error; only a reply that does not decode is turned into a
// bad response.
asio::awaitable<CloudResult<PortalCreated>> created_reply(const CloudClient& client, http::StreamRequest request) {
  auto sending = cloud_request(client, std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto created = decode_portal_created(*reply);
  if (!created) co_return std::unexpected(bad_response(created.error()));
  co_return std::move(*created);
}

}  // namespace

asio::awaitable<CloudResult<std::vector<Portal>>> list_portals(const CloudClient& client) {
  http::StreamRequest r;
  r.url = client.base_url + "/portals";
  auto sending = cloud_request(client, std::move(r));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto portals = records::decode_portal_listing(*reply);
  if (!portals) co_return std::unexpected(bad_response(portals.error()));
  co_return std::move(*portals);
}

asio::awaitable<CloudResult<PortalCreated>> create_portal(const CloudClient& client, PortalPatch settings) {
  // This clears the coroutine's own copy; a patch the caller still holds keeps its `enabled`.
  settings.enabled.reset();
  auto request = json_hub_request(client, "POST", "/portals", encode_portal_patch(settings));
  auto creating = created_reply(client, std::move(request));
  co_return co_await std::move(creating);
}

asio::awaitable<CloudResult<void>> enable_portal(const CloudClient& client, std::string token, bool enabled) {
  PortalPatch patch;
  // The one member set here, so that switching does not touch the other settings.
  patch.enabled = enabled;
  auto sending = update_portal(client, std::move(token), std::move(patch));
  co_return co_await std::move(sending);
}

asio::awaitable<CloudResult<void>> delete_portal(const CloudClient& client, std::string token) {
  // A token that is refused here ends the call before a request exists.
  auto segment = hub_segment(token, "portal token");
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  http::StreamRequest r;
  r.method = "DELETE";
  r.url = client.base_url + "/portals/" + *segment;
  auto sending = cloud_request(client, std::move(r));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return CloudResult<void>{};
}

asio::awaitable<CloudResult<PortalCreated>> duplicate_portal(const CloudClient& client, std::string token) {
  auto segment = hub_segment(token, "portal token");
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  http::StreamRequest r;
  r.method = "POST";
  r.url = client.base_url + "/portals/" + *segment + "/duplicate";
  auto copying = created_reply(client, std::move(r));
  co_return co_await std::move(copying);
}

}  // namespace quarn::cloud
