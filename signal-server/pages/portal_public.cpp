/*
 * Answers the uploader's public requests for the page, the portal's metadata and a new package.
 * The page is a fixed document that depends only on cloud storage being configured. The metadata
 * passes a chain of gates, in which the first failure ends the request with its own error. Package
 * creation first parses the JSON body into a record and passes it to create_package only if that
 * worked.
 */
#include "signal-server/pages/portal_public.hpp"

#include <utility>

#include "signal-server/branding/branding.hpp"
#include "signal-server/branding/branding_routes.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/pages/page_assets.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/portal/portal_package.hpp"
#include "signal-server/portal/portal_package_create.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view NO_CLOUD = "cloud storage is not configured on this server";

StringResponse no_store(StringResponse reply) { return public_page_headers(std::move(reply), "no-store"); }

asio::awaitable<void> serve_page(HubRequest& req) { co_await req.ex.respond(co_await get_portal_page(req)); }

// The header is added on the way out, so the refusals of get_portal_meta carry it as well as its
// success.
asio::awaitable<void> serve_meta(HubRequest& req) { co_await req.ex.respond(no_store(co_await get_portal_meta(req))); }

// A body the record cannot take is the framework's refusal and carries no public headers.
asio::awaitable<void> serve_package(HubRequest& req) {
  auto body = read_package_req(req.json_body());
  if (!body) {
    co_await req.ex.respond(json_record_refusal(body.error()));
    co_return;
  }
  co_await req.ex.respond(no_store(co_await create_package(req, std::move(*body))));
}

}  // namespace

std::string_view portal_page_html() { return page_asset_bytes("portal_page.html"); }

json::Value portal_meta_json(const PortalRow& portal, const std::optional<json::Value>& brand) {
  json::Object o;
  // Without a brand the key is left out, not written as null.
  if (brand) o.set("brand", *brand);
  o.set("maxFiles", static_cast<std::uint64_t>(PACKAGE_MAX_FILES));
  o.set("maxPackageBytes", portal.max_package_bytes);
  o.set("message", portal.message);
  o.set("name", portal.name);
  // Only whether a password exists goes out, never the stored hash.
  o.set("passwordRequired", portal.pass_hash.has_value());
  o.set("requireEmail", portal.require_email);
  return o;
}

asio::awaitable<StringResponse> get_portal_page(HubRequest& req) {
  // The token is not looked at: the page learns the portal from its own metadata call.
  if (!req.state->cloud_store) co_return json_error_reply(503, NO_CLOUD);
  // The embedded page is a view of fixed bytes; the reply gets a string copy of its own.
  co_return no_store(html_page_reply(std::string(portal_page_html())));
}

asio::awaitable<StringResponse> get_portal_meta(HubRequest& req) {
  // Comes before the portal is loaded, so a caller turned away here causes no load_portal call.
  auto caller = require_cloud(*req.state, req.ex, BudgetKind::PortalMeta);
  if (!caller) co_return error_reply(caller.error());
  const CloudConfig& config = *caller->config;
  const std::string* param = req.param("token");
  // A missing parameter becomes an empty token and takes the same path through load_portal as any
  // other.
  std::string token = param ? *param : std::string();
  auto portal = co_await load_portal(config, std::move(token));
  if (!portal) co_return cloud_error_reply(portal.error());
  // Availability goes before the password, so a portal that is not open is refused as such,
  // whatever password came with the request.
  if (auto open = check_portal_available(*portal, portal_now()); !open) co_return cloud_error_reply(open.error());
  // Read before the password so that the locked page can show whose portal it is.
  std::optional<json::Value> brand;
  if (plan_allows_branding(portal->plan)) brand = co_await load_branding(config, portal->owner_sub);
  // The brand is moved away only on the refusing path, which returns at once; the success reply
  // below still has it.
  if (auto let_in = co_await check_portal_password(config, *portal, req.ex.request(), caller->client); !let_in)
    co_return cloud_error_reply(std::move(let_in.error()).with_brand(std::move(brand)));
  co_return cloud_json_ok(portal_meta_json(*portal, brand));
}

std::span<const Route> portal_public_routes() {
  static constexpr Route ROWS[] = {
      {Method::Get, "/storage/p/{token}", Guard::Public, BodyRule::None, serve_page},
      {Method::Get, "/storage/p/{token}/meta", Guard::Public, BodyRule::None, serve_meta},
      {Method::Post, "/storage/p/{token}/package", Guard::Public, BodyRule::Json, serve_package},
  };
  return ROWS;
}

}  // namespace quarn::hub
