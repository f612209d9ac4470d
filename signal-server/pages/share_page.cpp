/*
 * Serves the embedded share page to any token. The only decision is whether cloud storage is
 * configured: if so the page goes out, otherwise a 503. The route's handler merely sends what
 * get_share_page built.
 */
#include "signal-server/pages/share_page.hpp"

#include <string>
#include <utility>

#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/pages/page_assets.hpp"
#include "signal-server/state/hub_state.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> serve_page(HubRequest& req) { co_await req.ex.respond(co_await get_share_page(req)); }

}  // namespace

std::string_view share_page_html() { return page_asset_bytes("share_page.html"); }

asio::awaitable<StringResponse> get_share_page(HubRequest& req) {
  // The token is not looked at: the page learns the share from its own metadata call.
  if (!req.state->cloud_store) co_return json_error_reply(503, "cloud storage is not configured on this server");
  // The reply needs a string of its own, so the embedded bytes are copied for each request.
  co_return public_page_headers(html_page_reply(std::string(share_page_html())), "no-store");
}

std::span<const Route> share_page_routes() {
  static constexpr Route ROWS[] = {
      {Method::Get, "/storage/s/{token}", Guard::Public, BodyRule::None, serve_page},
  };
  return ROWS;
}

}  // namespace quarn::hub
