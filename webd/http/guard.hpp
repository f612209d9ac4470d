#pragma once
// The checks every request to the daemon passes before the route table sees it: `origin_guard`
// (the peer, Host and Origin name this daemon) and then `token_guard` (the local access token, in
// the `x-quarn-token` header or the `quarn_local` cookie, with the entry URL's redirect that sets
// the cookie). Each gives the refusal to answer, or nothing to let the request on. They read the
// request and the state's fixed values only, log nothing and change nothing. Include only from
// translation units that use Beast anyway.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>

#include "core/httpd/exchange.hpp"
#include "webd/state/app_state.hpp"

namespace quarn::webd {

inline constexpr std::string_view TOKEN_HEADER = "x-quarn-token";
inline constexpr std::string_view TOKEN_COOKIE = "quarn_local";

// Lengths first, then every byte without an early exit: the time does not tell where two tokens
// first differ.
bool same_token(std::string_view presented, std::string_view expected);

// What a guard answers with instead of the table.
using Refusal = std::optional<httpd::StringResponse>;

// 403 "cross-origin or non-loopback request rejected" unless request_allowed passes the request's
// Host and Origin from `peer` to the daemon on `port`.
Refusal origin_guard(const AppState& state, const httpd::http::request_header<>& request,
                     const std::optional<boost::asio::ip::address>& peer, std::uint16_t port);

// The token check: nothing for a request with the token; the 303 that stores the cookie for GET "/"
// or "/index.html" whose query's first "token" is the token; else the 401 page, whose body is
// `unauthorized_page`.
Refusal token_guard(const AppState& state, const httpd::http::request_header<>& request,
                    std::string_view unauthorized_page);

// The 401 page's body, naming where scripted clients find the token: the `webd-token` file of the
// configuration folder as resolve_app_dirs finds it now ("the quarn config folder" when it cannot),
// with "&" and "<" escaped.
std::string unauthorized_page();

// The `set-cookie` value of the entry redirect: the token as the `quarn_local` cookie for the
// browser session.
std::string entry_cookie(std::string_view token);

}  // namespace quarn::webd
