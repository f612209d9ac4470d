#pragma once
// The brand routes: GET and POST /api/cloud/branding (read it, name it), POST
// /api/cloud/branding/logo (the picture as the raw body), POST logo-delete, and GET
// /api/cloud/branding/logo (the stored picture itself). Whether the plan allows a brand, and what
// a name or picture may be, is the hub's; the daemon checks only the type and size it forwards.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/httpd/exchange.hpp"
#include "signal/records/branding.hpp"

namespace quarn::webd {

struct WebRequest;

// The largest picture forwarded, in bytes.
inline constexpr std::size_t LOGO_LIMIT = 524288;

// The upload's media type as judged: a header of anything but tab and visible ASCII counts as
// none; the text before ";", trimmed, ASCII letters lower-cased.
std::string logo_media_type(std::string_view content_type);

// {"ok": true} with the brand's six members, absent ones null.
httpd::StringResponse branding_reply(const quarn::records::Branding& brand);

boost::asio::awaitable<void> api_cloud_branding_get(WebRequest& req);
boost::asio::awaitable<void> api_cloud_branding_set(WebRequest& req);
boost::asio::awaitable<void> api_cloud_logo_get(WebRequest& req);
boost::asio::awaitable<void> api_cloud_logo_upload(WebRequest& req);
boost::asio::awaitable<void> api_cloud_logo_delete(WebRequest& req);

}  // namespace quarn::webd
