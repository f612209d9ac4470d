#pragma once
// The route table over the rows: core's path table (exact matching by segments, a literal before a
// parameter at the same place, HEAD served by GET, 404 and 405 with `allow`, percent-decoded path
// parameters), the whole-body reading a row asks for, then the row's handler. Include only from translation
// units that use Beast anyway.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/httpd/query.hpp"
#include "core/httpd/routes.hpp"
#include "core/httpd/reply.hpp"
#include "core/json.hpp"
#include "signal-server/auth/cloud_gate.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/routes.hpp"

namespace quarn::hub {

struct HubState;

using httpd::PathParam;

// What a handler gets: the exchange (its method stays HEAD for a HEAD request, so handlers with
// side effects can leave them out), its own reference to the shared state, the path parameters, the
// body the route's rule read, what its read step decoded and the caller its guard signed in.
struct HubRequest {
  HttpExchange& ex;
  std::shared_ptr<HubState> state;
  std::vector<PathParam> params;
  std::optional<json::Value> json;
  std::optional<std::string> text;
  std::any input;                     // the read step's record or query, for answer_after's handler
  std::optional<BearerUser> caller;  // set by the guards that sign the caller in

  // The decoded parameter of that name; nothing when the route has none.
  const std::string* param(std::string_view name) const;
  // The JSON body the route's rule read, or null when it read none.
  const json::Value& json_body() const;
  // The raw query string after "?", empty when there is none.
  std::string_view query() const;
  bool is_head() const { return ex.method() == http::verb::head; }
};

using RouteHandler = std::function<boost::asio::awaitable<void>(HubRequest&)>;

// A row's handler made from one that gives the reply: the reply is sent as it comes.
template <boost::asio::awaitable<StringResponse> (*Handler)(HubRequest&)>
boost::asio::awaitable<void> answer_with(HubRequest& req) {
  auto reply = co_await Handler(req);
  co_await req.ex.respond(std::move(reply));
}

// A row's handler that takes what a read step decoded before the guard ran: `Read` is a JSON record
// reader (its refusal the framework's plain-text 422), a query decoder taking the raw query, or a reader
// of the whole request (for a record whose body may be absent); the errors of the last two are
// answered in plain text (400 unless they carry another status). `Handler` gives the reply, or sends
// it itself (a stream, a download).
template <auto Read, auto Handler>
struct AnswerAfter {
  static constexpr bool READS_JSON = std::is_invocable_v<decltype(Read), const json::Value&>;
  static constexpr bool READS_QUERY = std::is_invocable_v<decltype(Read), std::string_view>;
  static auto decode(const HubRequest& req) {
    if constexpr (READS_JSON) return Read(req.json_body());
    else if constexpr (READS_QUERY) return Read(req.query());
    else return Read(req);
  }
  using In = std::remove_cvref_t<decltype(*decode(std::declval<const HubRequest&>()))>;

  static Result<void> read(HubRequest& req) {
    auto in = decode(req);
    if (!in) {
      if constexpr (READS_JSON) return std::unexpected(httpd::json_record_error(in.error()));
      else return std::unexpected(std::move(in.error()));
    }
    req.input = std::move(*in);
    return {};
  }
  static boost::asio::awaitable<void> handle(HubRequest& req) {
    In in = std::move(*std::any_cast<In>(&req.input));
    using Out = decltype(Handler(req, std::move(in)));
    auto op = Handler(req, std::move(in));
    if constexpr (std::is_same_v<Out, boost::asio::awaitable<void>>) {
      co_await std::move(op);
    } else {
      auto reply = co_await std::move(op);
      co_await req.ex.respond(std::move(reply));
    }
  }
};
template <auto Read, auto Handler>
inline constexpr BoundHandler answer_after{&AnswerAfter<Read, Handler>::read, &AnswerAfter<Read, Handler>::handle};

// A handler to run instead of a row's own, for tests that serve some families and answer for the
// others themselves; none keeps the row's handler.
using Substitute = std::function<std::optional<RouteHandler>(const Route& row)>;

class RouteTable {
 public:
  // Throws std::logic_error for a programming error of the rows: a method given twice for one
  // pattern, parameters of different names at one place, or a malformed pattern.
  RouteTable(std::span<const Route> rows, std::shared_ptr<HubState> state, const Substitute& substitute = {});
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  boost::asio::awaitable<void> dispatch(HttpExchange& ex) const;
  const std::shared_ptr<HubState>& state() const { return state_; }

  using Match = httpd::PathTable::Match;
  // The route a request path (without query) reaches.
  std::optional<Match> match(std::string_view path) const;
  // The `allow` value of a route: its methods in registration order, HEAD right after GET.
  const std::string& allow(std::size_t route) const;

 private:
  httpd::PathTable paths_;
  std::vector<Route> rows_;                             // by registration
  std::vector<std::optional<RouteHandler>> substitutes_;  // by registration; empty without any
  std::shared_ptr<HubState> state_;
};

using httpd::is_json_content_type;
using httpd::percent_decode;
using httpd::percent_decode_segment;

// The table as the main serves it; `keep` lives as long as the router (what the table's service
// started and must stop with it).
std::shared_ptr<const Router> router_for(std::shared_ptr<const RouteTable> table, std::shared_ptr<void> keep = nullptr);

}  // namespace quarn::hub
