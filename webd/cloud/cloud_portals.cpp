/*
 * Lists, creates, changes, switches, deletes and duplicates upload portals, with one hub call per
 * request. A POST runs in a fixed order: the body and CSRF token are read, a client is made, the
 * hub is called, and the result becomes the reply; the first failure ends the coroutine with its
 * own reply. The exported coroutines hand that reply to relay_reply, which sends it. Create and
 * update read an empty value differently: create mostly drops it, update mostly passes it on to
 * clear a setting.
 */
#include "webd/cloud/cloud_portals.hpp"

#include <limits>
#include <utility>

#include "cloud/portals.hpp"
#include "webd/cloud/cloud_relay.hpp"
#include "webd/cloud/cloud_sharing_requests.hpp"
#include "webd/records/requests.hpp"

namespace quarn::webd {

namespace asio = boost::asio;

namespace {

// A zero counts as not given, so create leaves that setting unset: 0 becomes none, 500 stays 500.
// Update does not use this, because there a zero has a meaning.
std::optional<std::uint64_t> nonzero(std::optional<std::uint64_t> v) {
  if (v && *v == 0) return std::nullopt;
  return v;
}

// Shared by create and duplicate, which both bring a new token and URL back from the hub.
httpd::StringResponse created_reply(const cloud::CloudResult<cloud::PortalCreated>& created) {
  if (!created) return cloud_error_json(created.error());
  json::Object o;
  o.set("token", created->token);
  o.set("url", created->url);
  return cloud_ok(std::move(o));
}

// Has no body to read and so no CSRF step. The clock is read once, after the hub has answered, so
// "now" and each portal's "open" agree.
CloudReply list_reply(WebRequest& req) {
  const auto client = route_cloud_client(req.state);
  auto listing = cloud::list_portals(client);
  auto portals = co_await std::move(listing);
  if (!portals) co_return cloud_error_json(portals.error());
  co_return cloud_ok(portals_members(*portals, unix_now(std::chrono::system_clock::now())));
}

CloudReply create_reply(WebRequest& req) {
  auto reading = read_cloud_body<records::PortalCreateReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  cloud::PortalPatch settings;
  // The name always goes, blank or not: the hub refuses a blank one in its own words.
  settings.name = trimmed(body->name);
  settings.dest_path = filled_text(body->dest_path);
  settings.message = filled_text(body->message);
  settings.require_email = body->require_email;
  // Tested for emptiness but not trimmed, as spaces may belong to a password: "" is dropped, "  "
  // goes as it is.
  if (body->password && !body->password->empty()) settings.password = std::move(body->password);
  settings.max_package_bytes = nonzero(body->max_package_bytes);
  settings.max_daily_bytes = nonzero(body->max_daily_bytes);
  settings.notify_emails = filled_text(body->notify_emails);
  settings.expires_secs = nonzero(body->expires_secs);
  const auto client = route_cloud_client(req.state);
  auto creating = cloud::create_portal(client, std::move(settings));
  const auto created = co_await std::move(creating);
  co_return created_reply(created);
}

// A member missing from the body stays unset in the patch, which is different from an empty one: a
// message of "  " is sent as "", a missing message is not sent as a text at all.
CloudReply update_reply(WebRequest& req) {
  auto reading = read_cloud_body<records::PortalUpdateReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  // Empty texts and zeros go as given: they are how the hub is told to clear a setting.
  cloud::PortalPatch patch;
  // The exception to clearing: a blank name is dropped, so an update cannot ask for an empty one.
  patch.name = filled_text(body->name);
  patch.dest_path = std::move(body->dest_path);
  if (body->message) patch.message = trimmed(*body->message);
  patch.require_email = body->require_email;
  patch.password = std::move(body->password);
  patch.max_package_bytes = body->max_package_bytes;
  patch.max_daily_bytes = body->max_daily_bytes;
  if (body->notify_emails) patch.notify_emails = trimmed(*body->notify_emails);
  patch.expires_secs = body->expires_secs;
  patch.enabled = body->enabled;
  const auto client = route_cloud_client(req.state);
  auto updating = cloud::update_portal(client, std::move(body->token), std::move(patch));
  const auto done = co_await std::move(updating);
  co_return relay_done(done);
}

// Passes the wanted state rather than flipping the present one, so a repeated request asks for the
// same thing.
CloudReply enable_reply(WebRequest& req) {
  auto reading = read_cloud_body<records::PortalEnableReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  const auto client = route_cloud_client(req.state);
  auto switching = cloud::enable_portal(client, std::move(body->token), body->enabled);
  const auto done = co_await std::move(switching);
  co_return relay_done(done);
}

// No refusal is forgiven here: a 404 from the hub also goes back to the page as an error.
CloudReply delete_reply(WebRequest& req) {
  auto reading = read_cloud_body<records::TokenReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  const auto client = route_cloud_client(req.state);
  auto deleting = cloud::delete_portal(client, std::move(body->token));
  const auto done = co_await std::move(deleting);
  co_return relay_done(done);
}

CloudReply duplicate_reply(WebRequest& req) {
  auto reading = read_cloud_body<records::TokenReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  const auto client = route_cloud_client(req.state);
  auto copying = cloud::duplicate_portal(client, std::move(body->token));
  const auto created = co_await std::move(copying);
  co_return created_reply(created);
}

}  // namespace

// 1.9 s gives 1; -0.5 s rounds down to -1 and gives 0. The sign is checked before the cast, which
// would otherwise turn -1 into the largest unsigned value and make every expiry look passed.
std::uint64_t unix_now(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// With an expiry of 100 the portal is open at 99 and closed at 100. An expiry of -5 is closed at
// any time; compared as unsigned it would be huge and the portal would look open.
bool portal_open(const quarn::records::Portal& portal, std::uint64_t now) {
  if (!portal.enabled || portal.revoked) return false;
  if (!portal.expires_at) return true;
  // A clock past the signed range has passed every expiry.
  if (now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  // The check above keeps this cast exact: no value over the signed maximum gets here.
  return static_cast<std::int64_t>(now) < *portal.expires_at;
}

// One `now` serves the whole list. An empty span still gives "portals" as an empty array.
json::Object portals_members(std::span<const quarn::records::Portal> portals, std::uint64_t now) {
  json::Array list;
  list.reserve(portals.size());
  for (const auto& p : portals) {
    json::Object o = quarn::records::portal_json(p);
    o.set("open", portal_open(p, now));
    list.emplace_back(std::move(o));
  }
  json::Object o;
  o.set("now", now);
  o.set("portals", std::move(list));
  return o;
}

// list_reply(req) only creates the coroutine; it starts when relay_reply awaits it. Both hold the
// request by reference, so it must live until this coroutine ends.
asio::awaitable<void> api_cloud_portals(WebRequest& req) {
  auto replying = relay_reply(req, list_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_portals_create(WebRequest& req) {
  auto replying = relay_reply(req, create_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_portals_update(WebRequest& req) {
  auto replying = relay_reply(req, update_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_portals_enable(WebRequest& req) {
  auto replying = relay_reply(req, enable_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_portals_delete(WebRequest& req) {
  auto replying = relay_reply(req, delete_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_portals_duplicate(WebRequest& req) {
  auto replying = relay_reply(req, duplicate_reply(req));
  co_await std::move(replying);
}

}  // namespace quarn::webd
