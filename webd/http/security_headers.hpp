#pragma once
// The four headers every answer of the daemon carries, whatever produced it, and the CSRF token's
// check and handler. Include only from translation units that use Beast anyway.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/httpd/exchange.hpp"

namespace quarn::webd {

struct WebRequest;

inline constexpr std::string_view CSRF_HEADER = "x-quarn-csrf";

// Inline script is not allowed, so no text the page shows can run with the page's tokens; the page
// loads images and talks (fetch, its one WebSocket) only to the daemon that served it.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; object-src 'none'; script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self'; connect-src 'self'";

// Sets x-frame-options, content-security-policy, x-content-type-options and referrer-policy in
// this order, replacing any value of those names already set; every other header stays.
void security_headers(httpd::StringResponse& res);

// Nothing when the request's first x-quarn-csrf header is text (codes 32 to 126 and tab) equal to
// the state's CSRF token, compared in constant time; else the 403 whose plain-text body is
// `refusal` (the route row's text).
std::optional<httpd::StringResponse> check_csrf(const WebRequest& req, std::string_view refusal);

// GET /api/csrf: {"csrf":"<token>"}.
boost::asio::awaitable<void> get_csrf(WebRequest& req);

}  // namespace quarn::webd
