#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "signal-server/auth/auth.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/signalling/detail/ws.hpp"
#include "signal-server/signalling/frames.hpp"
#include "signal-server/base/geoip.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"

namespace quarn::hub {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

void log_auth_reject(const IpAddr& ip, std::string_view reason) {
  const auto prefix = log_ip_prefix(ip);
  log_event(LogLevel::Warn, "auth_reject", {{"event", "auth_reject"}, {"ip", prefix}, {"reason", reason}});
}

// No queue exists yet: the refusal goes straight onto the socket, then the close.
template <class Ws>
asio::awaitable<void> send_busy_and_close(Ws& ws) {
  const auto busy = error_frame("", MSG_SERVER_BUSY);
  ws.text(true);
  auto [write_ec, n] = co_await ws.async_write(asio::buffer(busy), as_result);
  (void)write_ec;
  (void)n;
  auto [close_ec] = co_await ws.async_close(websocket::close_reason{}, as_result);
  (void)close_ec;
}

// Answers the upgrade with the switch; false when it fails.
asio::awaitable<bool> accept_switch(WsStream& ws, http::request<http::empty_body> request) {
  auto [ec] = co_await ws.async_accept(request, as_result);
  co_return !ec;
}

// Accepts the switch, then admits or refuses; an admitted connection runs its session. `slot` is
// the connection's place under the server's caps, held until the session ends.
asio::awaitable<void> run_connection(std::shared_ptr<WsStream> ws, http::request<http::empty_body> request,
                                     WsStart start, std::shared_ptr<void> slot) {
  ws->read_message_max(WS_MESSAGE_MAX);
  // Bounds the opening and closing handshakes, so a client that never answers a Close cannot hold
  // the socket; a silent client is pinged and, unanswered, closed (see WS_IDLE_TIMEOUT).
  websocket::stream_base::timeout timeouts{std::chrono::seconds(30), start.hub->ws_idle_timeout, true};
  ws->set_option(timeouts);
  // The request is needed only for the switch: its own frame frees it before the session starts.
  auto accepting = accept_switch(*ws, std::move(request));
  const bool switched = co_await std::move(accepting);
  if (!switched) co_return;
  auto guard = admit_connection(start.hub, start.client_ip);
  if (!guard) {
    co_await send_busy_and_close(*ws);
    co_return;
  }
  co_await ws_connection_loop(std::move(ws), std::move(*guard), std::move(start));
  (void)slot;
}

}  // namespace

asio::awaitable<void> ws_refuse_busy(HttpExchange& ex) {
  if (upgrade_refusal(ex)) {
    auto reply = plain_text_reply(503, MSG_SERVER_BUSY);
    co_await ex.respond(std::move(reply));
    co_return;
  }
  ex.take_over();
  http::request<http::empty_body> request = ex.parser().get();
  WsStream ws(ex.stream().release_socket());
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(5), websocket::stream_base::none(), false});
  auto [accept_ec] = co_await ws.async_accept(request, as_result);
  if (accept_ec) co_return;
  co_await send_busy_and_close(ws);
}

asio::awaitable<void> ws_upgrade_handler(HubRequest& req) {
  auto& ex = req.ex;
  if (auto refusal = upgrade_refusal(ex)) {
    auto reply = plain_text_reply(refusal->first, refusal->second);
    co_await ex.respond(std::move(reply));
    co_return;
  }
  WsStart start;
  start.hub = req.state;
  const auto& hub = *req.state;
  start.client_ip = client_ip(ex, hub.hub_config);
  if (hub.auth_state.required) {
    const auto authorization = ex.header("authorization");
    auto token = bearer_token(authorization ? std::optional<std::string_view>(*authorization) : std::nullopt);
    if (!token) {
      log_auth_reject(start.client_ip, "missing bearer token");
      auto reply = plain_text_reply(401, "missing bearer token");
      co_await ex.respond(std::move(reply));
      co_return;
    }
    std::string copy = *token;
    auto claims = co_await verify_bearer_token(hub.auth_state, std::move(copy));
    if (!claims) {
      const auto reason = "invalid token: " + claims.error().message;
      log_auth_reject(start.client_ip, reason);
      auto reply = plain_text_reply(401, reason);
      co_await ex.respond(std::move(reply));
      co_return;
    }
    start.claims = SessionClaims{claims->sub, claims->preferred_username, parse_plan(claims->plan)};
    start.bearer = std::move(*token);
  }
  auto where = geo_lookup(hub.geoip.get(), start.client_ip);
  start.country = std::move(where.country);
  start.city = std::move(where.city);

  // The server runs each connection on a strand of its own; the session's reader, writer and loop
  // stay on it, so the WebSocket is never used from two threads at once.
  // What the client sent behind the request, read with it, is the start of its first frames.
  auto ws = httpd::take_websocket(ex);
  const auto strand = ws->get_executor();
  http::request<http::empty_body> request = ex.parser().get();
  auto task = run_connection(std::move(ws), std::move(request), std::move(start), ex.connection_slot());
  asio::co_spawn(strand, std::move(task), asio::detached);
}

std::span<const Route> signalling_routes() {
  static constexpr Route ROWS[] = {
      {Method::Get, "/ws", Guard::Public, BodyRule::None, ws_upgrade_handler},
  };
  return ROWS;
}

}  // namespace quarn::hub
