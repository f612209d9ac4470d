#pragma once
// The pieces of a route table: exact path matching by segments (a literal is tried before a
// parameter at the same place), the method choice with HEAD served by GET, 404 and 405 with
// `allow`, percent-decoded path parameters and the whole-body reading a route asks for. What runs
// after (guards, handlers) is the table owner's. Include only from translation units that use
// Beast anyway.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/httpd/exchange.hpp"
#include "core/httpd/route_rules.hpp"
#include "core/json.hpp"

namespace quarn::httpd {

// HEAD is served as GET; nothing for a method no route takes.
std::optional<Method> method_of(http::verb v);

// True for application/json and application/<anything>+json, parameters allowed.
bool is_json_content_type(std::string_view content_type);

struct PathParam {
  std::string name;
  std::string value;  // percent-decoded, valid UTF-8
};

// Patterns and their methods. `pattern` is "/" or segments that are literals or "{name}"
// parameters, one segment each; the registrations of one pattern make one route, its methods in registration
// order.
class PathTable {
 public:
  PathTable();
  ~PathTable();
  PathTable(PathTable&&) noexcept;
  PathTable& operator=(PathTable&&) noexcept;

  // Registration numbers count from 0 in the order of add(). Throws std::logic_error for a
  // programming error of the table: a method registered twice for one pattern, parameters of
  // different names at one place, or a malformed pattern.
  void add(std::string_view pattern, Method method);

  struct Match {
    std::size_t route = 0;                                              // in the order patterns came
    std::vector<std::pair<std::string_view, std::string_view>> params;  // name, still encoded
  };
  // The route a request path (without query) reaches.
  std::optional<Match> match(std::string_view path) const;
  // The `allow` value of a route: its methods in registration order, HEAD right after GET.
  const std::string& allow(std::size_t route) const;
  // The registration of a route for a method, if it has one.
  std::optional<std::size_t> registration(std::size_t route, Method method) const;

 private:
  struct Node;
  struct Route {
    std::vector<std::pair<Method, std::size_t>> methods;  // method, registration
    std::string allow;
  };
  std::unique_ptr<Node> root_;
  std::vector<Route> routes_;
  std::size_t registrations_ = 0;
};

// What a request reached: the registration and its decoded parameters.
struct Reached {
  std::size_t registration = 0;
  std::vector<PathParam> params;
};

// The registration a request's target reaches, or the answer to give: an empty 404 for no route,
// an empty 405 with `allow` for a method the route lacks, the plain-text 400 for a parameter that
// is not UTF-8 once percent-decoded.
std::variant<Reached, StringResponse> reach(const PathTable& table, const HttpExchange& ex);

// The whole body a rule reads.
struct WholeBody {
  std::optional<json::Value> json;
  std::optional<std::string> text;
  std::optional<std::string> bytes;  // BodyRule::Bytes
};

// Reads what `rule` asks for (nothing for BodyRule::None and BodyRule::Stream), or gives the refusal: 415 without a
// JSON content type, 413 past WHOLE_BODY_LIMIT, 400 for a cut body, text that is not UTF-8 or JSON
// that does not parse, and the 422 record refusal for a repeated member.
boost::asio::awaitable<std::variant<WholeBody, StringResponse>> read_whole_body(HttpExchange& ex, BodyRule rule);

}  // namespace quarn::httpd
