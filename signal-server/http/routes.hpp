#pragma once
// The hub's HTTP routes as rows: the method, the path pattern, who may call the route, the body the
// table reads before the handler runs, and the handler itself. Each family of routes exports its
// rows; hub/routes.hpp puts them together.

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/httpd/route_rules.hpp"

namespace quarn::hub {

using httpd::BodyRule;
using httpd::method_name;
using httpd::Method;
using httpd::WHOLE_BODY_LIMIT;

struct HubRequest;

// Who may call a route. The router makes the check once (guard_check in hub/routes.hpp), after the
// row's read step and before its handler, and hands the handler the caller it signed in.
enum class Guard : std::uint8_t {
  Public,        // anyone
  SignedIn,      // a valid sign-in to the hub (the speed test's transfers)
  CloudAccount,  // a signed-in account on a hub with hosted storage
  Tag,           // a signed-in caller on a hub with the tag directory
  Admin,         // the admin token (/admin/forget and /admin/usage also take their own)
};
std::string_view guard_name(Guard g);

using RouteFn = boost::asio::awaitable<void> (*)(HubRequest&);
// What a route reads from the request before its guard (its record, its query), so that a request it
// cannot take is refused before anyone is signed in: done, or the refusal answered in plain text.
using ReadFn = Result<void> (*)(HubRequest&);
// The router's check of a guard: done when the caller may go on (what it hands the handler is in the
// request), else the refusal the router answers with.
using GuardFn = boost::asio::awaitable<Result<void>> (*)(HubRequest&);
// How the router answers the guard's refusal when the row's own replies carry more than the JSON error
// (a header, a plain-text body): it sends the reply itself.
using RefuseFn = boost::asio::awaitable<void> (*)(HubRequest&, const Error&);

// A handler with the read step it needs (answer_after in http/detail/route_table.hpp), and for the
// few rows whose guard differs from their kind's (their own tokens) the check and refusal to use.
struct BoundHandler {
  ReadFn read = nullptr;
  RouteFn handler = nullptr;
  GuardFn check = nullptr;
  RefuseFn refuse = nullptr;
  bool caller_first = false;
};
// `h` with its own guard check and refusal form; a null one keeps the guard kind's.
constexpr BoundHandler guarded_by(BoundHandler h, GuardFn check, RefuseFn refuse = nullptr) {
  h.check = check;
  h.refuse = refuse;
  return h;
}
constexpr BoundHandler guarded_by(RouteFn h, GuardFn check, RefuseFn refuse = nullptr) {
  return BoundHandler{nullptr, h, check, refuse};
}
// `h` with its guard checked before the body is read or decoded: for a route behind a secret, whose
// callers without it learn nothing of what the route takes.
constexpr BoundHandler caller_first(BoundHandler h) {
  h.caller_first = true;
  return h;
}

// One method of one path. The handler is the function itself, so a row without one, or naming one
// that does not exist, does not build.
struct Route {
  constexpr Route(Method m, std::string_view p, Guard g, BodyRule b, RouteFn h)
      : method(m), pattern(p), guard(g), body(b), handler(h) {}
  constexpr Route(Method m, std::string_view p, Guard g, BodyRule b, BoundHandler h)
      : method(m),
        pattern(p),
        guard(g),
        body(b),
        handler(h.handler),
        read(h.read),
        check(h.check),
        refuse(h.refuse),
        caller_first(h.caller_first) {}

  Method method;
  std::string_view pattern;  // segments are literals or "{name}" parameters, one segment each
  Guard guard;
  BodyRule body;
  RouteFn handler;
  ReadFn read = nullptr;
  GuardFn check = nullptr;    // set from `guard` by hub_routes unless the row brings its own
  RefuseFn refuse = nullptr;  // set from `guard` like `check`; null: the JSON error reply
  bool caller_first = false;  // the guard runs before the body is read (caller_first above)
};

}  // namespace quarn::hub
