#pragma once
// The hub's HTTP routes as rows: the method, the path pattern, who may call the route, the body the
// table reads before the handler runs, and the handler itself. Each family of routes exports its
// rows; hub/routes.hpp puts them together.

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/httpd/route_rules.hpp"

namespace quarn::hub {

using httpd::BodyRule;
using httpd::method_name;
using httpd::Method;
using httpd::WHOLE_BODY_LIMIT;

struct HubRequest;

// Who may call a route: the check its handler makes before the route's work, after reading what
// the request names.
enum class Guard : std::uint8_t {
  Public,        // anyone
  SignedIn,      // a valid sign-in to the hub (the speed test's transfers)
  CloudAccount,  // a signed-in account on a hub with hosted storage
  Tag,           // a signed-in caller on a hub with the tag directory
  Admin,         // the admin token (/admin/forget and /admin/usage also take their own)
};
std::string_view guard_name(Guard g);

using RouteFn = boost::asio::awaitable<void> (*)(HubRequest&);

// One method of one path. The handler is the function itself, so a row without one, or naming one
// that does not exist, does not build.
struct Route {
  constexpr Route(Method m, std::string_view p, Guard g, BodyRule b, RouteFn h)
      : method(m), pattern(p), guard(g), body(b), handler(h) {}

  Method method;
  std::string_view pattern;  // segments are literals or "{name}" parameters, one segment each
  Guard guard;
  BodyRule body;
  RouteFn handler;
};

}  // namespace quarn::hub
