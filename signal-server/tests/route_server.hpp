#pragma once
// A test hub's HTTP side: the route table over a state, serving the rows of the families a test
// names and answering 404 "not served here" for every other route, from a thread of the test's
// runtime.

#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/http/listener.hpp"
#include "signal-server/hub/routes.hpp"
#include "signal-server/state/hub_state.hpp"

namespace quarn::hub::testing {

// The families a test serves, by their rows.
using ServedRows = std::vector<std::span<const Route>>;

// Runs every row of `served` with its own handler and answers the others with 404 "not served here".
inline Substitute serve_only(ServedRows served) {
  return [served = std::move(served)](const Route& row) -> std::optional<RouteHandler> {
    for (const auto& family : served)
      for (const auto& r : family)
        if (r.method == row.method && r.pattern == row.pattern) return std::nullopt;
    return RouteHandler([](HubRequest& req) -> boost::asio::awaitable<void> {
      auto res = plain_text_reply(404, "not served here");
      co_await req.ex.respond(std::move(res));
    });
  };
}

// The thread ends when `rt` stops. `own` gives the handlers the test runs instead of a row's.
inline std::thread serve_test_routes(Runtime& rt, ListenSocket listener, std::shared_ptr<HubState> state,
                                     ServedRows served, Substitute own = {}) {
  Substitute substitute = [own = std::move(own), others = serve_only(std::move(served))](const Route& row) {
    if (own)
      if (auto h = own(row)) return h;
    return others(row);
  };
  auto table = std::make_shared<const RouteTable>(hub_routes(), std::move(state), substitute);
  return std::thread([&rt, l = std::move(listener), router = router_for(table)]() mutable {
    (void)serve_http(rt, std::move(l), router);
  });
}

}  // namespace quarn::hub::testing
