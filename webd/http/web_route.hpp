#pragma once
// The daemon's routes as rows: the method, the path pattern, the body the table reads before the
// handler runs, the text a refused CSRF check answers with, and the handler itself. Free of Beast,
// so route lists can be read without it.

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/httpd/route_rules.hpp"

namespace quarn::webd {

using httpd::BodyRule;
using httpd::Method;

struct WebRequest;

// The CSRF refusal of every POST and DELETE route, and of the speed-test and benchmark routes.
inline constexpr std::string_view CSRF_REFUSAL = "missing or invalid CSRF token";
inline constexpr std::string_view BAD_CSRF = "bad csrf";

using WebHandler = boost::asio::awaitable<void> (*)(WebRequest&);

// One method of one path. The handler is the function itself, so a row naming none does not build.
struct WebRoute {
  Method method;
  std::string_view pattern;  // segments are literals or "{name}" parameters, one segment each
  // What the table reads first: nothing (None), the whole body up to WHOLE_BODY_LIMIT (Bytes), or
  // nothing while the handler streams the body without the cap (Stream).
  BodyRule body;
  std::string_view csrf;  // empty on GET routes, which check nothing
  WebHandler handler;
};

}  // namespace quarn::webd
