/*
 * Takes a request through the origin check, the token check, the path table and the row's handler,
 * stopping at the first refusal. The constructor fills paths_ and rows_ in step, so the number a
 * match yields is also the index of its row. dispatch keeps the WebRequest in its own coroutine
 * frame while the handler runs, and the handler sends the answer through it. serve learns the
 * listener's port before anything else, because the origin check compares against it. Requests
 * share one const router.
 */
#include "webd/http/router.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "core/httpd/reply.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "webd/http/guard.hpp"
#include "webd/http/route_defs.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {

namespace asio = boost::asio;
namespace http = httpd::http;
using httpd::StringResponse;

// The pointer leads into params and lives no longer than the request; null means the route has no
// such parameter.
const std::string* WebRequest::param(std::string_view name) const {
  for (const auto& p : params)
    if (p.name == name) return &p.value;
  return nullptr;
}

// Still percent-encoded, without the "?": "/check?a=1" gives "a=1". No "?" and a trailing "?" both
// give an empty view.
std::string_view WebRequest::query() const {
  const auto target = ex.target();
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

quarn::http::BodySource WebRequest::body_source() {
  return httpd::request_body_source(ex, route.body == BodyRule::Stream ? httpd::NO_BODY_LIMIT
                                                                        : httpd::WHOLE_BODY_LIMIT);
}

// The headers are set first because respond takes the response away. Refusals from the router and
// answers from WebRequest::respond both pass through here.
asio::awaitable<Result<void>> respond_secured(httpd::HttpExchange& ex, StringResponse res) {
  security_headers(res);
  auto sent = ex.respond(std::move(res));
  co_return co_await std::move(sent);
}

asio::awaitable<Result<void>> WebRequest::respond(StringResponse res) {
  auto sent = respond_secured(ex, std::move(res));
  co_return co_await std::move(sent);
}

// Gives the table's 404 and 405 a JSON body, such as {"error":"not
// found","ok":false,"status":404}, and leaves other statuses as they are. Headers other than the
// content type and the payload's length are kept.
void with_error_body(StringResponse& res) {
  std::string_view message;
  if (res.result() == http::status::not_found) message = "not found";
  else if (res.result() == http::status::method_not_allowed) message = "method not allowed";
  else return;
  json::Object o;
  o.set("error", std::string(message));
  o.set("ok", false);
  o.set("status", static_cast<std::uint64_t>(res.result_int()));
  res.set(http::field::content_type, "application/json");
  res.body() = json::to_string(json::Value(std::move(o)));
  // The body has changed size, so Content-Length must be worked out again.
  res.prepare_payload();
}

WebRouter::WebRouter(const AppState& state, std::span<const WebRoute> root, std::span<const WebRoute> tag)
    : state_(state), unauthorized_page_(unauthorized_page()) {
  // Each add is paired with one push_back; skipping either would send later matches to the wrong
  // row.
  for (const auto& row : root) {
    paths_.add(row.pattern, row.method);
    rows_.push_back(&row);
  }
  for (const auto& row : tag) {
    paths_.add(std::string(TAG_PREFIX) + std::string(row.pattern), row.method);
    rows_.push_back(&row);
  }
}

WebRouter::~WebRouter() = default;

asio::awaitable<void> WebRouter::answer(httpd::HttpExchange& ex, std::uint16_t port) const {
  const std::optional<asio::ip::address> peer = ex.peer().address();
  // Both guards run before the path lookup, so a refused request gets the guard's answer even for
  // an unknown path. The token is looked at only once the origin has passed.
  auto refusal = origin_guard(state_, ex.request(), peer, port);
  if (!refusal) refusal = token_guard(state_, ex.request(), unauthorized_page_);
  if (refusal) {
    co_await respond_secured(ex, std::move(*refusal));
    co_return;
  }
  co_await dispatch(ex, port);
}

asio::awaitable<void> WebRouter::dispatch(httpd::HttpExchange& ex, std::uint16_t port) const {
  auto reached = httpd::reach(paths_, ex);
  if (auto* refusal = std::get_if<StringResponse>(&reached)) {
    with_error_body(*refusal);
    co_await respond_secured(ex, std::move(*refusal));
    co_return;
  }
  auto& at = std::get<httpd::Reached>(reached);
  const WebRoute& row = *rows_[at.registration];
  // The body starts as none; only a Bytes row fills it below, which is how json_body_bytes tells
  // whether it must still read.
  WebRequest req{ex, state_, row, std::move(at.params), std::nullopt, port};
  if (row.body == BodyRule::Bytes) {
    auto read = co_await httpd::read_whole_body(ex, row.body);
    if (auto* refusal = std::get_if<StringResponse>(&read)) {
      co_await respond_secured(ex, std::move(*refusal));
      co_return;
    }
    req.body = std::move(std::get<httpd::WholeBody>(read).bytes);
  }
  co_await row.handler(req);
}

std::shared_ptr<const WebRouter> build_router(const AppState& state) {
  return std::make_shared<const WebRouter>(state, root_route_defs(), tag_route_defs());
}

std::shared_ptr<const httpd::Router> daemon_service(std::shared_ptr<const WebRouter> router, std::uint16_t port) {
  // The lambda owns a share of the router, so the router lives as long as the service does.
  return std::make_shared<const httpd::Router>(httpd::Router{
      [router = std::move(router), port](httpd::HttpExchange& ex) -> asio::awaitable<void> {
        return router->answer(ex, port);
      },
      {}});
}

Result<void> serve(Runtime& rt, UniqueFd listener, std::shared_ptr<const WebRouter> router,
                   httpd::ServeOptions options) {
  // Asking the socket gives the real port even when it was bound to port 0 and the system chose
  // one. This comes before the listener is moved into serve_http.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return fail(ErrorKind::Io, std::string("listening socket: ") + std::strerror(errno));
  std::uint16_t port = 0;
  if (bound.ss_family == AF_INET6)
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
  else
    port = ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  return httpd::serve_http(rt, std::move(listener), daemon_service(std::move(router), port), std::move(options));
}

}  // namespace quarn::webd
