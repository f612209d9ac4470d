#pragma once
// The public share page: one fixed document for every share link, whose inline script asks the
// metadata route what the link shows and offers its downloads. The route reads no token, charges
// no budget and touches no database. Include only from translation units that use Beast anyway.

#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

// The page, share_page.html as the build embedded it.
std::string_view share_page_html();

// GET /storage/s/{token}: the page with its policy and the public no-store headers, or the 503 of a
// hub without cloud storage.
boost::asio::awaitable<StringResponse> get_share_page(HubRequest& req);

// The family's route rows.
std::span<const Route> share_page_routes();

}  // namespace quarn::hub
