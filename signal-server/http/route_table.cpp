#include "signal-server/http/detail/route_table.hpp"

#include <stdexcept>

#include "core/text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/signalling/detail/ws_session.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/base/proxy.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

struct RouteTable::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;  // of the `param` child
  std::optional<std::size_t> route;
};

struct RouteTable::Route {
  const RouteDef* def = nullptr;
  std::vector<RouteHandler> handlers;  // one per method of def->methods
  std::string allow;
};

namespace {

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Method> method_of(http::verb v) {
  switch (v) {
    case http::verb::get:
    case http::verb::head: return Method::Get;
    case http::verb::post: return Method::Post;
    case http::verb::put: return Method::Put;
    case http::verb::patch: return Method::Patch;
    case http::verb::delete_: return Method::Delete;
    default: return std::nullopt;
  }
}

StringResponse empty_reply(http::status status) {
  StringResponse res;
  res.result(status);
  return res;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::optional<std::string> percent_decode_segment(std::string_view segment) {
  auto decoded = percent_decode(segment, false);
  if (!is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

bool is_json_content_type(std::string_view content_type) {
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

const std::string* HubRequest::param(std::string_view name) const {
  for (const auto& p : params)
    if (p.name == name) return &p.value;
  return nullptr;
}

const json::Value& HubRequest::json_body() const {
  static const json::Value none;
  return json ? *json : none;
}

std::string_view HubRequest::query() const {
  const auto target = ex.target();
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

RouteTable::RouteTable(std::span<const RouteDef> defs, std::shared_ptr<HubState> state, const HandlerPicker& pick)
    : root_(std::make_unique<Node>()), state_(std::move(state)) {
  routes_.reserve(defs.size());
  for (const auto& def : defs) {
    if (!def.pattern.starts_with('/')) throw std::logic_error("route pattern without leading slash: " + std::string(def.pattern));
    Node* node = root_.get();
    for (auto seg : split_path(def.pattern)) {
      if (seg.empty()) throw std::logic_error("route pattern with an empty segment: " + std::string(def.pattern));
      if (seg.front() == '{') {
        if (seg.size() < 3 || seg.back() != '}')
          throw std::logic_error("malformed route parameter: " + std::string(def.pattern));
        const auto name = seg.substr(1, seg.size() - 2);
        if (!node->param) {
          node->param = std::make_unique<Node>();
          node->param_name = std::string(name);
        } else if (node->param_name != name) {
          throw std::logic_error("route parameters differ in name at one place: " + std::string(def.pattern));
        }
        node = node->param.get();
      } else {
        auto& child = node->literals[std::string(seg)];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
    }
    if (node->route) throw std::logic_error("route registered twice: " + std::string(def.pattern));
    node->route = routes_.size();

    Route route;
    route.def = &def;
    for (std::size_t i = 0; i < def.methods.size(); ++i) {
      const auto& m = def.methods[i];
      for (std::size_t j = 0; j < i; ++j)
        if (def.methods[j].method == m.method)
          throw std::logic_error("method registered twice for " + std::string(def.pattern));
      route.handlers.push_back(pick(def, m));
      if (!route.allow.empty()) route.allow += ',';
      route.allow += method_name(m.method);
      if (m.method == Method::Get) route.allow += ",HEAD";
    }
    routes_.push_back(std::move(route));
  }
}

RouteTable::~RouteTable() = default;

const std::string& RouteTable::allow(std::size_t route) const { return routes_.at(route).allow; }

std::optional<RouteTable::Match> RouteTable::match(std::string_view path) const {
  if (!path.starts_with('/')) return std::nullopt;
  const auto segments = split_path(path);
  Match m;
  // Depth-first: the literal child first, the parameter when the literal branch finds nothing.
  auto walk = [&](auto& self, const Node* node, std::size_t depth) -> bool {
    if (depth == segments.size()) {
      if (!node->route) return false;
      m.route = *node->route;
      return true;
    }
    const auto seg = segments[depth];
    if (auto it = node->literals.find(seg); it != node->literals.end() && self(self, it->second.get(), depth + 1))
      return true;
    if (node->param && !seg.empty()) {
      m.params.emplace_back(node->param_name, seg);
      if (self(self, node->param.get(), depth + 1)) return true;
      m.params.pop_back();
    }
    return false;
  };
  if (!walk(walk, root_.get(), 0)) return std::nullopt;
  return m;
}

asio::awaitable<void> RouteTable::dispatch(HttpExchange& ex) const {
  const auto target = ex.target();
  const auto path = target.substr(0, target.find('?'));
  auto found = match(path);
  if (!found) {
    auto reply = empty_reply(http::status::not_found);
    co_await ex.respond(std::move(reply));
    co_return;
  }
  const Route& route = routes_[found->route];
  const auto wanted = method_of(ex.method());
  std::optional<std::size_t> chosen;
  if (wanted)
    for (std::size_t i = 0; i < route.def->methods.size(); ++i)
      if (route.def->methods[i].method == *wanted) chosen = i;
  if (!chosen) {
    auto reply = empty_reply(http::status::method_not_allowed);
    reply.set(http::field::allow, route.allow);
    co_await ex.respond(std::move(reply));
    co_return;
  }
  std::vector<PathParam> params;
  for (const auto& [name, raw] : found->params) {
    auto value = percent_decode_segment(raw);
    if (!value) {
      auto reply = plain_text_reply(400, "Invalid URL: path parameter `" + std::string(name) +
                                             "` is not valid UTF-8 once percent-decoded");
      co_await ex.respond(std::move(reply));
      co_return;
    }
    params.push_back({std::string(name), std::move(*value)});
  }
  co_await run_route(ex, route.def->methods[*chosen], route.handlers[*chosen], std::move(params));
}

asio::awaitable<void> RouteTable::run_route(HttpExchange& ex, const MethodDef& method, const RouteHandler& handler,
                                            std::vector<PathParam> params) const {
  HubRequest req{ex, state_, std::move(params), std::nullopt, std::nullopt};
  std::optional<StringResponse> refusal;
  const auto content_type = ex.header("content-type");
  const bool json_declared = content_type && is_json_content_type(*content_type);
  const bool wants_json =
      method.body == BodyRule::Json || (method.body == BodyRule::JsonIfDeclared && content_type.has_value());
  if (wants_json || method.body == BodyRule::Text) {
    if (wants_json && !json_declared) {
      refusal = plain_text_reply(415, "Expected request with `Content-Type: application/json`");
    } else {
      auto body = co_await ex.read_body(WHOLE_BODY_LIMIT);
      if (!body) {
        const bool too_large = body.error().kind == ErrorKind::Invalid;
        refusal = plain_text_reply(too_large ? 413 : 400,
                                   too_large ? std::string("Failed to buffer the request body: length limit exceeded")
                                             : "Failed to buffer the request body: " + body.error().message);
      } else if (!wants_json) {
        if (is_valid_utf8(*body))
          req.text = std::move(*body);
        else
          refusal = plain_text_reply(400, "Request body didn't contain valid UTF-8");
      } else if (auto value = json::parse(*body); value) {
        req.json = std::move(*value);
      } else if (value.error().code == json::ErrorCode::DuplicateField) {
        // A repeated member is a record fault, as the route's own decoding would find it.
        refusal = json_record_refusal(value.error());
      } else {
        refusal = plain_text_reply(400, "Failed to parse the request body as JSON: " + value.error().text());
      }
    }
  }
  if (refusal) {
    co_await ex.respond(std::move(*refusal));
    co_return;
  }
  co_await handler(req);
}

std::shared_ptr<const Router> router_for(std::shared_ptr<const RouteTable> table, std::shared_ptr<void> keep) {
  // The signalling caps count TCP connections from the accept on as well, so plain connections
  // that never upgrade are bounded too; behind a trusted proxy only the handlers see who the
  // clients are.
  const auto state = table->state();
  ConnectionCaps caps;
  if (state) {
    caps.max_total = state->hub_config.max_conns;
    caps.max_per_addr = state->hub_config.max_conns_per_ip;
    caps.names_its_clients = [state](const IpAddr& peer) {
      return trusted_peer(peer, state->hub_config.trust_proxy, state->hub_config.trusted_proxies);
    };
    caps.over_capacity = ws_refuse_busy;
  }
  return std::make_shared<const Router>(
      Router{[table, keep](HttpExchange& ex) -> asio::awaitable<void> { return table->dispatch(ex); }, std::move(caps)});
}

}  // namespace quarn::hub
