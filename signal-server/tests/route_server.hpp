#pragma once
// A test hub's HTTP side: the route table over a state, with the handlers a test picks by name and
// 404 "not served here" for every other route, served from a thread of the test's runtime.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/http/listener.hpp"

namespace quarn::hub::testing {

// The handler for a route's handler name, or none.
using PickHandler = std::function<std::optional<RouteHandler>(std::string_view name)>;

// The thread ends when `rt` stops.
inline std::thread serve_test_routes(Runtime& rt, ListenSocket listener, std::shared_ptr<HubState> state,
                                     PickHandler pick) {
  auto table = std::make_shared<const RouteTable>(
      hub_route_defs(), std::move(state), [pick = std::move(pick)](const RouteDef&, const MethodDef& m) -> RouteHandler {
        if (auto h = pick(m.handler)) return std::move(*h);
        return [](HubRequest& req) -> boost::asio::awaitable<void> {
          auto res = plain_text_reply(404, "not served here");
          co_await req.ex.respond(std::move(res));
        };
      });
  return std::thread([&rt, l = std::move(listener), router = router_for(table)]() mutable {
    (void)serve_http(rt, std::move(l), router);
  });
}

}  // namespace quarn::hub::testing
