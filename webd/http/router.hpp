#pragma once
// The daemon's request service: both route tables in one path table (the tag rows under
// TAG_PREFIX), behind the guard, and serving it on a bound listener. Include only from translation
// units that use Beast anyway.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/httpd/exchange.hpp"
#include "core/httpd/routes.hpp"
#include "core/httpd/server.hpp"
#include "core/unique_fd.hpp"
#include "webd/http/web_route.hpp"
#include "webd/state/app_state.hpp"

namespace quarn {
class Runtime;
}

namespace quarn::webd {

class WebRouter {
 public:
  // Registers `root`, then `tag` with TAG_PREFIX before each pattern. The state is copied: the
  // copy shares every record. The 401 page is settled here, as the configuration folder is then.
  WebRouter(const AppState& state, std::span<const WebRoute> root, std::span<const WebRoute> tag);
  ~WebRouter();

  // One request to the daemon listening on `port`: origin_guard, token_guard, then the route,
  // its body rule and its handler, or the table's 404, 405 or body refusal.
  boost::asio::awaitable<void> answer(httpd::HttpExchange& ex, std::uint16_t port) const;

  const AppState& state() const { return state_; }

 private:
  boost::asio::awaitable<void> dispatch(httpd::HttpExchange& ex, std::uint16_t port) const;

  AppState state_;
  std::vector<const WebRoute*> rows_;  // by registration number
  httpd::PathTable paths_;
  std::string unauthorized_page_;
};

// The router over root_route_defs() and tag_route_defs().
std::shared_ptr<const WebRouter> build_router(const AppState& state);

// The server's request handler for a daemon bound to `port`.
std::shared_ptr<const httpd::Router> daemon_service(std::shared_ptr<const WebRouter> router, std::uint16_t port);

// Serves the bound listening socket until the runtime stops or the server fails, blocking the
// calling thread (which must not be one of the runtime's workers). The guard checks Host and
// Origin against the listener's own port.
Result<void> serve(Runtime& rt, UniqueFd listener, std::shared_ptr<const WebRouter> router,
                   httpd::ServeOptions options = {});

}  // namespace quarn::webd
