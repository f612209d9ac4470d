/*
 * Each operation builds a request, sends it through cloud_request and passes any error on
 * unchanged. Listing and creating then decode the JSON into records, while updating and revoking
 * need only the success. A token goes through hub_segment before it joins a path, and a refusal
 * there ends the call with nothing sent.
 */
#include "cloud/shares.hpp"

#include "cloud/request.hpp"
#include "core/json_writer.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;

namespace {

// Uses the same wording as cloud_request does for a body that is not JSON, so a reply of the wrong
// shape reads alike to the user.
CloudError bad_response(const json::JsonError& e) { return CloudError::message(ErrorKind::Invalid, "bad response: " + e.text()); }

}  // namespace

// The order of the calls below is the order on the wire, so a new member has to be inserted at its
// sorted place.
std::string encode_share_create(const ShareCreate& c) {
  std::string out;
  json::Writer w(out);
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) w.string(*v);
    else w.null();
  };
  auto count = [&](std::string_view key, const std::optional<std::uint64_t>& v) {
    w.key(key);
    if (v) w.integer(*v);
    else w.null();
  };
  w.begin_object();
  w.key("dir").boolean(c.dir);
  count("expiresSecs", c.expires_secs);
  count("maxDownloads", c.max_downloads);
  text("message", c.message);
  text("name", c.name);
  text("password", c.password);
  w.key("path").string(c.path);
  w.end_object();
  return out;
}

// The tests ask whether a member is set, not what it holds: expires_secs of 0 is written as 0 and
// clears the expiry, while an unset one leaves no key.
std::string encode_share_update(const ShareUpdate& e) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (e.expires_secs) w.key("expiresSecs").integer(*e.expires_secs);
  if (e.max_downloads) w.key("maxDownloads").integer(*e.max_downloads);
  if (e.password) w.key("password").string(*e.password);
  if (e.name) w.key("name").string(*e.name);
  if (e.message) w.key("message").string(*e.message);
  w.end_object();
  return out;
}

asio::awaitable<CloudResult<std::vector<ShareInfo>>> list_shares(const CloudClient& client) {
  http::StreamRequest r;
  // The method stays at StreamRequest's default.
  r.url = client.base_url + "/share";
  auto sending = cloud_request(client, std::move(r));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto shares = records::decode_share_listing(*reply);
  if (!shares) co_return std::unexpected(bad_response(shares.error()));
  co_return std::move(*shares);
}

// The POST carries no BEGIN_KEY_HEADER, so a 502 or 504 is returned rather than retried; a repeat
// could create a second link.
asio::awaitable<CloudResult<ShareCreated>> create_share(const CloudClient& client, ShareCreate create) {
  auto request = json_hub_request(client, "POST", "/share", encode_share_create(create));
  auto sending = cloud_request(client, std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto created = records::decode_share_created(*reply);
  if (!created) co_return std::unexpected(bad_response(created.error()));
  co_return std::move(*created);
}

asio::awaitable<CloudResult<void>> update_share(const CloudClient& client, std::string token, ShareUpdate update) {
  auto segment = hub_segment(token, "share token");
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  // PATCH is not among the methods hub_unavailable repeats, so a gateway error ends the update
  // after one attempt.
  auto request = json_hub_request(client, "PATCH", "/share/" + *segment, encode_share_update(update));
  auto sending = cloud_request(client, std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The reply's value is dropped, but cloud_request has already required a 2xx status and a body
  // that parses as JSON.
  co_return CloudResult<void>{};
}

// Unlike the update, a DELETE may go out again after a 502 or 504, so the hub can see the same
// revocation twice.
asio::awaitable<CloudResult<void>> revoke_share(const CloudClient& client, std::string token) {
  auto segment = hub_segment(token, "share token");
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  http::StreamRequest r;
  r.method = "DELETE";
  r.url = client.base_url + "/share/" + *segment;
  auto sending = cloud_request(client, std::move(r));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return CloudResult<void>{};
}

}  // namespace quarn::cloud
