#pragma once
// What a daemon handler is given: the exchange, its copy of the shared state, the row it was
// reached by, the decoded path parameters and the body the row's rule read. Include only from
// translation units that use Beast anyway.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_stream.hpp"
#include "core/httpd/exchange.hpp"
#include "core/httpd/routes.hpp"
#include "webd/http/web_route.hpp"
#include "webd/state/app_state.hpp"

namespace quarn::webd {

struct WebRequest {
  httpd::HttpExchange& ex;
  const AppState& state;
  const WebRoute& route;
  std::vector<httpd::PathParam> params;
  std::optional<std::string> body;  // the whole body, on a BodyRule::Bytes route
  std::uint16_t port = 0;           // the port the daemon serves on, for checks of its own origin

  // A path parameter by its name in the pattern.
  const std::string* param(std::string_view name) const;
  // The query string after "?", still encoded; empty when there is none.
  std::string_view query() const;
  // The body as it arrives, for a route that streams it: without a cap on a BodyRule::Stream row,
  // within WHOLE_BODY_LIMIT on any other.
  quarn::http::BodySource body_source();
  // Answers with the daemon's security headers added (replacing any of those names already set):
  // the way every handler answers.
  boost::asio::awaitable<Result<void>> respond(httpd::StringResponse res);
};

// The same for answers given outside a handler (the guards', the table's).
// A 404 or 405 without a body of its own says so in the JSON error form of the other routes, keeping
// its other headers (allow): the table's refusals and a page file that is not there.
void with_error_body(httpd::StringResponse& res);

boost::asio::awaitable<Result<void>> respond_secured(httpd::HttpExchange& ex, httpd::StringResponse res);

}  // namespace quarn::webd
