#pragma once
// The hub's HTTP routes: every path, its methods in registration order, the handler each method
// reaches and what the table reads for that handler before it runs.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quarn::hub {

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete };
std::string_view method_name(Method m);

// What the table reads before the handler runs. Handlers of other bodies (uploads, streams) read
// them themselves.
enum class BodyRule : std::uint8_t {
  None,
  Json,            // a whole JSON body, refused before the handler when it cannot be read
  JsonIfDeclared,  // as Json when the request declares a content type; without one, no body
  Text,            // a whole UTF-8 text body, whatever its content type
};

// The cap on a whole JSON or text body.
inline constexpr std::size_t WHOLE_BODY_LIMIT = 2 * 1024 * 1024;

struct MethodDef {
  Method method;
  std::string_view handler;
  BodyRule body = BodyRule::None;
};

// `pattern` segments are literals or "{name}" parameters, one segment each.
struct RouteDef {
  std::string_view pattern;
  std::vector<MethodDef> methods;
};

// The hub's table in registration order, the service groups merged where they belong.
std::span<const RouteDef> hub_route_defs();

}  // namespace quarn::hub
