#pragma once
// The brand's stored record and the routes around it: the owner's name and logo routes, the public
// logo of a share or portal, the brand block of public pages, and the share lookup the public share
// routes share. Include only from translation units that use Beast anyway.

#include <expected>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "signal-server/branding/branding.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/auth/cloud_gate.hpp"
#include "signal-server/share/cloud_share.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

struct HubState;

// The owner's row of `cloud_branding`, none without one.
boost::asio::awaitable<std::expected<std::optional<BrandRecord>, CloudError>> load_brand_record(
    const CloudConfig& config, std::string sub);

// A reply and whether it must not be cached: only a 200 logo and a 304 may be.
struct LogoReply {
  StringResponse reply;
  bool no_store = true;
};
// The owner's logo as the public and the owner's routes send it: 404 "no logo" for a plan without a
// brand (no I/O at all), 304 for a matching If-None-Match (no store read), else the stored bytes
// with their stored type, entity tag and an inline file name.
boost::asio::awaitable<LogoReply> logo_reply(const CloudConfig& config, std::string sub, Plan plan,
                                             const http::request_header<>& headers);

// 503 without cloud storage, then one unit of the `logo` budget of the client's network.
Result<const CloudConfig*> logo_request_gate(HubState& state, const HttpExchange& ex);

// One share with its owner's plan, whatever its state; NotFound "no such share", or the internal
// error "storage backend error" (500, the cause logged).
boost::asio::awaitable<Result<ShareRecord>> load_share(const CloudConfig& config, std::string token);

// {"logo", "name"} for an owner whose plan shows a brand and who set one; none otherwise, and on
// any failure (logged as a warning).
boost::asio::awaitable<std::optional<json::Value>> load_branding(const CloudConfig& config, std::string sub);

// The caller who may change the brand: 503 without cloud storage (before the token), the sign-in
// refusals, then 403 below Premium.
struct BrandingCaller {
  std::string sub;
  const CloudConfig* config = nullptr;
  Plan plan = Plan::Free;
};
Result<BrandingCaller> branding_caller(const HubRequest& req);

boost::asio::awaitable<StringResponse> get_branding(HubRequest& req);
boost::asio::awaitable<StringResponse> get_branding_logo(HubRequest& req);
boost::asio::awaitable<StringResponse> put_branding_logo(HubRequest& req);
boost::asio::awaitable<StringResponse> delete_branding_logo(HubRequest& req);
boost::asio::awaitable<StringResponse> get_portal_logo(HubRequest& req);
boost::asio::awaitable<StringResponse> get_share_logo(HubRequest& req);

// The family's route rows.
std::span<const Route> branding_routes();

}  // namespace quarn::hub
