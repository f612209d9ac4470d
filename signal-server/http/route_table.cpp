#include "signal-server/http/detail/route_table.hpp"

#include <stdexcept>
#include <variant>

#include "core/text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/signalling/detail/ws_session.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/base/proxy.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// Who calls: true when the row's guard lets the caller on, else false once its refusal is answered.
asio::awaitable<bool> admitted(const Route& row, HubRequest& req) {
  if (!row.check) co_return true;
  auto check = row.check(req);
  auto passed = co_await std::move(check);
  if (passed) co_return true;
  if (row.refuse) {
    co_await row.refuse(req, passed.error());
    co_return false;
  }
  auto refusal = error_reply(passed.error());
  co_await req.ex.respond(std::move(refusal));
  co_return false;
}

}  // namespace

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

RouteTable::RouteTable(std::span<const Route> rows, std::shared_ptr<HubState> state, const Substitute& substitute)
    : rows_(rows.begin(), rows.end()), state_(std::move(state)) {
  for (const auto& row : rows_) paths_.add(row.pattern, row.method);
  if (!substitute) return;
  bool any = false;
  for (const auto& row : rows_) {
    substitutes_.push_back(substitute(row));
    any = any || substitutes_.back().has_value();
  }
  if (!any) substitutes_.clear();
}

RouteTable::~RouteTable() = default;

const std::string& RouteTable::allow(std::size_t route) const { return paths_.allow(route); }

std::optional<RouteTable::Match> RouteTable::match(std::string_view path) const { return paths_.match(path); }

asio::awaitable<void> RouteTable::dispatch(HttpExchange& ex) const {
  auto reached = httpd::reach(paths_, ex);
  if (auto* refusal = std::get_if<StringResponse>(&reached)) {
    co_await ex.respond(std::move(*refusal));
    co_return;
  }
  auto& at = std::get<httpd::Reached>(reached);
  const Route& row = rows_[at.registration];
  HubRequest req{ex, state_, std::move(at.params), std::nullopt, std::nullopt};
  const bool substituted = !substitutes_.empty() && substitutes_[at.registration];
  if (row.caller_first && !substituted) {
    auto op = admitted(row, req);
    if (!co_await std::move(op)) co_return;
  }
  if (row.body != BodyRule::None) {
    auto read = co_await httpd::read_whole_body(ex, row.body);
    if (auto* refusal = std::get_if<StringResponse>(&read)) {
      co_await ex.respond(std::move(*refusal));
      co_return;
    }
    auto& body = std::get<httpd::WholeBody>(read);
    req.json = std::move(body.json);
    req.text = std::move(body.text);
  }
  if (substituted) {
    co_await (*substitutes_[at.registration])(req);
    co_return;
  }
  // The request's shape first, then who calls (unless the row asks for its caller first): a body the
  // route cannot take is refused the same for everyone, and a request its guard refuses never
  // reaches the handler.
  if (row.read) {
    if (auto read = row.read(req); !read) {
      auto refusal = plain_error_reply(read.error());
      co_await ex.respond(std::move(refusal));
      co_return;
    }
  }
  if (!row.caller_first) {
    auto op = admitted(row, req);
    if (!co_await std::move(op)) co_return;
  }
  co_await row.handler(req);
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
    caps.names_its_clients = [state](const boost::asio::ip::address& peer) {
      return trusted_peer(ip_from(peer), state->hub_config.trust_proxy, state->hub_config.trusted_proxies);
    };
    caps.over_capacity = ws_refuse_busy;
    // Under overload the excess is shed before it costs the task threads anything; what is
    // admitted (sessions, requests under way) keeps being served at the rate the hub can hold.
    caps.waiting_per_thread = state->hub_config.admission_per_thread;
  }
  return std::make_shared<const Router>(
      Router{[table, keep](HttpExchange& ex) -> asio::awaitable<void> { return table->dispatch(ex); }, std::move(caps)});
}

}  // namespace quarn::hub
