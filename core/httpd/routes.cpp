/*
 * Finds the route for a request and reads the body that its rule asks for. PathTable is a tree
 * keyed by path segment: add() grows it at registration, match() walks it, and each route holds
 * its methods with their registration numbers. reach() turns a request into such a number plus
 * decoded parameters, or into a finished refusal. read_whole_body() is the separate step that
 * applies a BodyRule, and it likewise gives either a value or a reply to send.
 */
#include "core/httpd/routes.hpp"

#include <stdexcept>

#include "core/httpd/query.hpp"
#include "core/httpd/reply.hpp"
#include "core/text.hpp"

namespace quarn::httpd {

namespace asio = boost::asio;

// One position in the tree. A node has at most one parameter child, shared by all patterns that
// pass through it, and `route` is set only where a pattern ends.
struct PathTable::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;  // of the `param` child
  std::optional<std::size_t> route;
};

namespace {

// The path must start with "/", which both callers check first. Empty segments are kept: "/a/"
// gives "a" and "", so it does not match the pattern "/a". The views point into `path` and live no
// longer than its text.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);  // the leading "/"
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

std::optional<Method> method_of(http::verb v) {
  switch (v) {
    case http::verb::get:
    // HEAD runs the GET handler; HttpExchange::respond() then sends only the status and headers.
    case http::verb::head: return Method::Get;
    case http::verb::post: return Method::Post;
    case http::verb::put: return Method::Put;
    case http::verb::patch: return Method::Patch;
    case http::verb::delete_: return Method::Delete;
    default: return std::nullopt;
  }
}

bool is_json_content_type(std::string_view content_type) {
  // Parameters after ";" play no part: "Application/JSON; charset=utf-8" passes, as does
  // "application/problem+json", while "text/json" does not.
  auto essence = trim_white_space(content_type.substr(0, content_type.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  const auto type = lower(essence.substr(0, slash));
  const auto subtype = lower(essence.substr(slash + 1));
  return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

PathTable::PathTable() : root_(std::make_unique<Node>()) {}
// Defined here because destroying or moving the tree needs Node to be complete.
PathTable::~PathTable() = default;
PathTable::PathTable(PathTable&&) noexcept = default;
PathTable& PathTable::operator=(PathTable&&) noexcept = default;

void PathTable::add(std::string_view pattern, Method method) {
  const std::string text(pattern);  // for the errors
  if (!pattern.starts_with('/')) throw std::logic_error("route pattern without leading slash: " + text);
  Node* node = root_.get();
  // "/" is the root itself, not a route with one empty segment.
  for (auto seg : pattern == "/" ? std::vector<std::string_view>() : split_path(pattern)) {
    if (seg.empty()) throw std::logic_error("route pattern with an empty segment: " + text);
    if (seg.front() == '{') {
      // The shortest parameter is "{x}", three characters, so "{}" is refused.
      if (seg.size() < 3 || seg.back() != '}') throw std::logic_error("malformed route parameter: " + text);
      const auto name = seg.substr(1, seg.size() - 2);
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(name);
      } else if (node->param_name != name) {
        throw std::logic_error("route parameters differ in name at one place: " + text);
      }
      node = node->param.get();
    } else {
      auto& child = node->literals[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  if (!node->route) {
    // The index of the entry appended next. A later add() of the same pattern finds it set and
    // adds its method to the same entry.
    node->route = routes_.size();
    routes_.emplace_back();
  }
  Route& route = routes_[*node->route];
  for (const auto& [m, reg] : route.methods)
    if (m == method) throw std::logic_error("method registered twice for " + text);
  // Numbers run from 0 across the whole table in the order of successful add() calls, so a caller
  // that keeps handlers in a parallel list must add them in that order.
  route.methods.emplace_back(method, registrations_++);
  // Methods joined by single commas, no spaces, as the hub's clients compare the field.
  if (!route.allow.empty()) route.allow += ",";
  route.allow += method_name(method);
  // GET followed by POST yields "GET,HEAD,POST".
  if (method == Method::Get) route.allow += ",HEAD";
}

const std::string& PathTable::allow(std::size_t route) const { return routes_.at(route).allow; }

// Nothing when the route lacks the method; an index that match() did not give throws out of at().
std::optional<std::size_t> PathTable::registration(std::size_t route, Method method) const {
  for (const auto& [m, reg] : routes_.at(route).methods)
    if (m == method) return reg;
  return std::nullopt;
}

std::optional<PathTable::Match> PathTable::match(std::string_view path) const {
  if (!path.starts_with('/')) return std::nullopt;
  const auto segments = path == "/" ? std::vector<std::string_view>() : split_path(path);
  Match m;
  // Depth-first: the literal child first, the parameter when the literal branch finds nothing.
  auto walk = [&](auto& self, const Node* node, std::size_t depth) -> bool {
    if (depth == segments.size()) {
      if (!node->route) return false;
      m.route = *node->route;
      return true;
    }
    const auto seg = segments[depth];
    // A literal match is not final. With "/files/new/edit" and "/files/{id}/raw", the path
    // "/files/new/raw" enters "new", finds no "raw" there, and comes back to match with id =
    // "new".
    if (auto it = node->literals.find(seg); it != node->literals.end() && self(self, it->second.get(), depth + 1))
      return true;
    // A parameter never takes an empty segment, and add() admits no empty literal, so a path with
    // one matches nothing.
    if (node->param && !seg.empty()) {
      m.params.emplace_back(node->param_name, seg);
      if (self(self, node->param.get(), depth + 1)) return true;
      // Undo the capture, or a failed branch would leave its parameter in the final match.
      m.params.pop_back();
    }
    return false;
  };
  if (!walk(walk, root_.get(), 0)) return std::nullopt;
  return m;
}

// Refusals come in a fixed order: 404 for an unknown path, 405 with Allow for a known path without
// the method, then 400 for a parameter that does not decode to UTF-8.
std::variant<Reached, StringResponse> reach(const PathTable& table, const HttpExchange& ex) {
  const auto target = ex.target();
  const auto path = target.substr(0, target.find('?'));
  auto found = table.match(path);
  if (!found) return empty_reply(http::status::not_found);
  const auto wanted = method_of(ex.method());
  const auto registration = wanted ? table.registration(found->route, *wanted) : std::nullopt;
  if (!registration) {
    auto reply = empty_reply(http::status::method_not_allowed);
    reply.set(http::field::allow, table.allow(found->route));
    return reply;
  }
  Reached reached{*registration, {}};
  reached.params.reserve(found->params.size());
  for (const auto& [name, raw] : found->params) {
    // Decoding comes after matching, so an encoded "%2F" stays inside its parameter instead of
    // splitting the path.
    auto value = percent_decode_segment(raw);
    if (!value)
      return plain_text_reply(400, "Invalid URL: path parameter `" + std::string(name) +
                                       "` is not valid UTF-8 once percent-decoded");
    reached.params.push_back({std::string(name), std::move(*value)});
  }
  return reached;
}

asio::awaitable<std::variant<WholeBody, StringResponse>> read_whole_body(HttpExchange& ex, BodyRule rule) {
  WholeBody out;
  const auto content_type = ex.header("content-type");
  const bool json_declared = content_type && is_json_content_type(*content_type);
  // JsonIfDeclared turns on any content type being present, so a declared type that is not JSON
  // gets the 415 below, and only a missing one skips the body.
  const bool wants_json = rule == BodyRule::Json || (rule == BodyRule::JsonIfDeclared && content_type.has_value());
  // None, Stream and an undeclared JsonIfDeclared return here with the body still unread on the
  // exchange.
  if (!wants_json && rule != BodyRule::Text && rule != BodyRule::Bytes) co_return out;
  // Checked before read_body(), so a client waiting for "100 Continue" is refused without being
  // told to send.
  if (wants_json && !json_declared)
    co_return plain_text_reply(415, "Expected request with `Content-Type: application/json`");
  auto body = co_await ex.read_body(WHOLE_BODY_LIMIT);
  if (!body) {
    // read_body() uses Invalid only for a body over the limit; a cut or malformed one is Io and
    // becomes the 400.
    if (body.error().kind == ErrorKind::Invalid)
      co_return plain_text_reply(413, "Failed to buffer the request body: length limit exceeded");
    co_return plain_text_reply(400, "Failed to buffer the request body: " + body.error().message);
  }
  if (rule == BodyRule::Bytes) {
    out.bytes = std::move(*body);
    co_return out;
  }
  if (!wants_json) {
    if (!is_valid_utf8(*body)) co_return plain_text_reply(400, "Request body didn't contain valid UTF-8");
    out.text = std::move(*body);
    co_return out;
  }
  auto value = json::parse(*body);
  if (!value) {
    // A repeated member is a record fault, as the route's own decoding would find it.
    if (value.error().code == json::ErrorCode::DuplicateField) co_return json_record_refusal(value.error());
    co_return plain_text_reply(400, "Failed to parse the request body as JSON: " + value.error().text());
  }
  out.json = std::move(*value);
  co_return out;
}

}  // namespace quarn::httpd
