#pragma once
// The route table: exact path matching by segments (a literal is tried before a parameter at the
// same place), the method choice with HEAD served by GET, 404 and 405 with `allow`, percent-decoded
// path parameters and the whole-body reading that a route asks for. Include only from translation
// units that use Beast anyway.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/routes.hpp"

namespace quarn::hub {

struct HubState;

struct PathParam {
  std::string name;
  std::string value;  // percent-decoded, valid UTF-8
};

// What a handler gets: the exchange (its method stays HEAD for a HEAD request, so handlers with
// side effects can leave them out), its own reference to the shared state, the path parameters and
// the body the route's rule read.
struct HubRequest {
  HttpExchange& ex;
  std::shared_ptr<HubState> state;
  std::vector<PathParam> params;
  std::optional<json::Value> json;
  std::optional<std::string> text;

  // The decoded parameter of that name; nothing when the route has none.
  const std::string* param(std::string_view name) const;
  // The JSON body the route's rule read, or null when it read none.
  const json::Value& json_body() const;
  // The raw query string after "?", empty when there is none.
  std::string_view query() const;
  bool is_head() const { return ex.method() == http::verb::head; }
};

using RouteHandler = std::function<boost::asio::awaitable<void>(HubRequest&)>;

// Gives the handler for one registration.
using HandlerPicker = std::function<RouteHandler(const RouteDef& route, const MethodDef& method)>;

class RouteTable {
 public:
  // Throws std::logic_error for a programming error of the table: a method registered twice for
  // one path, two patterns that match the same paths, or a malformed pattern.
  RouteTable(std::span<const RouteDef> defs, std::shared_ptr<HubState> state, const HandlerPicker& pick);
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  boost::asio::awaitable<void> dispatch(HttpExchange& ex) const;
  const std::shared_ptr<HubState>& state() const { return state_; }

  struct Match {
    std::size_t route = 0;                                     // index into the definitions
    std::vector<std::pair<std::string_view, std::string_view>> params;  // name, still encoded
  };
  // The route a request path (without query) reaches.
  std::optional<Match> match(std::string_view path) const;
  // The `allow` value of a route: its methods in registration order, HEAD right after GET.
  const std::string& allow(std::size_t route) const;

 private:
  struct Node;
  struct Route;
  boost::asio::awaitable<void> run_route(HttpExchange& ex, const MethodDef& method, const RouteHandler& handler,
                                         std::vector<PathParam> params) const;

  std::unique_ptr<Node> root_;
  std::vector<Route> routes_;
  std::shared_ptr<HubState> state_;
};

// The bytes that percent-encoded text stands for; with `plus_is_space` (form encoding) "+" is a
// space. A "%" without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space);

// Percent-decodes one path segment; nothing when the result is not valid UTF-8. A "%" without two
// hex digits after it stays as it is.
std::optional<std::string> percent_decode_segment(std::string_view segment);

// True for application/json and application/<anything>+json, parameters allowed.
bool is_json_content_type(std::string_view content_type);

// The table as the main serves it; `keep` lives as long as the router (what the table's service
// started and must stop with it).
std::shared_ptr<const Router> router_for(std::shared_ptr<const RouteTable> table, std::shared_ptr<void> keep = nullptr);

}  // namespace quarn::hub
