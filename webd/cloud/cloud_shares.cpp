/*
 * Turns each share-link request into a single hub call. A reply coroutine reads the body where
 * there is one, converts the page's values into the client's types, awaits the hub and builds the
 * response; the public route hands that coroutine to relay_reply. A body that cannot be read ends
 * the request before the hub is contacted. Create and update treat blanks and zeros differently:
 * create drops them as "not set", while update passes them on.
 */
#include "webd/cloud/cloud_shares.hpp"

#include <utility>

#include "cloud/shares.hpp"
#include "webd/cloud/cloud_relay.hpp"
#include "webd/cloud/cloud_sharing_requests.hpp"
#include "webd/records/requests.hpp"

namespace quarn::webd {

namespace asio = boost::asio;

namespace {

// Create only: expiresSecs 0 becomes no limit at all, while 3600 passes unchanged. Update must not
// use this, because there a 0 carries a meaning of its own.
std::optional<std::uint64_t> nonzero(std::optional<std::uint64_t> v) {
  if (v && *v == 0) return std::nullopt;
  return v;
}

CloudReply list_reply(WebRequest& req) {
  const auto client = route_cloud_client(req.state);
  auto listing = cloud::list_shares(client);
  auto shares = co_await std::move(listing);
  if (!shares) co_return cloud_error_json(shares.error());
  json::Array list;
  list.reserve(shares->size());
  for (const auto& s : *shares) {
    json::Object o = quarn::records::share_info_json(s);
    o.set("displayName", share_display_name(s));
    list.emplace_back(std::move(o));
  }
  json::Object o;
  o.set("shares", std::move(list));
  co_return cloud_ok(std::move(o));
}

CloudReply create_reply(WebRequest& req) {
  auto reading = read_cloud_body<records::ShareReq>(req);
  auto body = co_await std::move(reading);
  // The error is already a finished reply, so it is returned as it stands and no share is created.
  if (!body) co_return std::move(body.error());
  cloud::ShareCreate create;
  create.path = std::move(body->path);
  create.dir = body->dir;
  // A blank password is none; any other goes exactly as typed, spaces and all.
  if (body->password && !trim_white_space(*body->password).empty()) create.password = std::move(body->password);
  create.expires_secs = nonzero(body->expires_secs);
  create.max_downloads = nonzero(body->max_downloads);
  create.name = filled_text(body->name);
  create.message = filled_text(body->message);
  const auto client = route_cloud_client(req.state);
  auto creating = cloud::create_share(client, std::move(create));
  auto created = co_await std::move(creating);
  if (!created) co_return cloud_error_json(created.error());
  json::Object o;
  o.set("token", created->token);
  o.set("url", created->url);
  co_return cloud_ok(std::move(o));
}

CloudReply update_reply(WebRequest& req) {
  auto reading = read_cloud_body<records::ShareUpdateReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  // The empty password and a 0 travel as such: they are how the hub is told to remove one.
  cloud::ShareUpdate update;
  update.expires_secs = body->expires_secs;
  update.max_downloads = body->max_downloads;
  update.password = std::move(body->password);
  // A name that is present stays present even when trimming empties it: "  " goes out as "", while
  // an absent name leaves update.name unset. Dropping the blank here would make the two look the
  // same to the hub.
  if (body->name) update.name = trimmed(*body->name);
  if (body->message) update.message = trimmed(*body->message);
  const auto client = route_cloud_client(req.state);
  auto updating = cloud::update_share(client, std::move(body->token), std::move(update));
  const auto done = co_await std::move(updating);
  co_return relay_done(done);
}

CloudReply revoke_reply(WebRequest& req) {
  auto reading = read_cloud_body<records::TokenReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  const auto client = route_cloud_client(req.state);
  auto revoking = cloud::revoke_share(client, std::move(body->token));
  const auto done = co_await std::move(revoking);
  co_return relay_done(done);
}

}  // namespace

// With name "  " and path "/docs/a/", the trimmed name is empty, so the path decides: the last "/"
// is removed, the remaining slash is found at index 5, and the result is "a".
std::string share_display_name(const quarn::records::ShareInfo& share) {
  if (share.name) {
    std::string name = trimmed(*share.name);
    if (!name.empty()) return name;
  }
  // A view into share.path, so shortening it leaves the record untouched; the return copies the
  // text out.
  std::string_view path = share.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  // A path without a slash, such as "a.txt", is used whole. "///" has been shortened to nothing by
  // now, so it also takes this branch and gives "".
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

asio::awaitable<void> api_cloud_shares(WebRequest& req) {
  auto replying = relay_reply(req, list_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_share(WebRequest& req) {
  auto replying = relay_reply(req, create_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_share_update(WebRequest& req) {
  auto replying = relay_reply(req, update_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_share_revoke(WebRequest& req) {
  auto replying = relay_reply(req, revoke_reply(req));
  co_await std::move(replying);
}

}  // namespace quarn::webd
