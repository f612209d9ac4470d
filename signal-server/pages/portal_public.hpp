#pragma once
// The portal's front door: the uploader page (the same document for every token), the portal's
// public metadata behind its budget, availability and password, and the package creation route.
// Every reply these handlers build carries the public no-store headers. Include only from
// translation units that use Beast anyway.

#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/portal/portal.hpp"

namespace quarn::hub {

// The uploader page, portal_page.html as the build embedded it.
std::string_view portal_page_html();

// {"brand"?, "maxFiles", "maxPackageBytes", "message", "name", "passwordRequired", "requireEmail"}:
// nothing of the owner, the folder, the allowance, the counters or the expiry.
json::Value portal_meta_json(const PortalRow& portal, const std::optional<json::Value>& brand);

boost::asio::awaitable<StringResponse> get_portal_page(HubRequest& req);
boost::asio::awaitable<StringResponse> get_portal_meta(HubRequest& req);

// The family's route rows.
std::span<const Route> portal_public_routes();

}  // namespace quarn::hub
