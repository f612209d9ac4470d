#pragma once
// What every /api/cloud/ route shares: the frame of a state-changing request (its JSON body, then
// the CSRF token), a cloud client of the request's own, and the replies: HTTP 200 with a JSON
// object whose members come out in byte order, "ok" false with the error's text and figures when a
// hub call failed. Include only from translation units that use Beast anyway.

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "core/httpd/exchange.hpp"
#include "core/json.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {

// The body as record R, then the CSRF token; the refusal to answer with when either fails. A bad
// body is refused as such whatever its CSRF header.
template <class R>
boost::asio::awaitable<std::expected<R, httpd::StringResponse>> read_cloud_body(WebRequest& req) {
  auto reading = read_json_body<R>(req);
  auto record = co_await std::move(reading);
  if (!record) co_return record;
  if (auto refused = check_csrf(req, req.route.csrf)) co_return std::unexpected(std::move(*refused));
  co_return record;
}

// A new client for this request alone, from the state's signalling URL and the settings as they
// are now: no connection or protocol slot is shared with another request.
cloud::CloudClient route_cloud_client(const AppState& state);

// {"ok": true} with the route's own members.
httpd::StringResponse cloud_ok(json::Object members = {});

// {"ok": false, "error": message}.
httpd::StringResponse json_error(std::string_view message);

// The failed hub call: "ok" false, "error" its text; "status" for an HTTP refusal whose status lies
// in 100..599, with "conflict" true for 409; "signedOut" true, or "quota" {used, limit}, or
// "traffic" {kind, used, limit} by its kind.
json::Object cloud_error_body(const cloud::CloudError& e);
httpd::StringResponse cloud_error_json(const cloud::CloudError& e);

}  // namespace quarn::webd
