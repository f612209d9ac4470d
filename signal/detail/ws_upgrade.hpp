// The WebSocket upgrade both connection kinds share, for client_ws_plain.cpp and client_ws_tls.cpp.
#pragma once

#include <optional>
#include <string>

#include <boost/beast/http.hpp>
#include <fmt/core.h>

#include "core/error_class.hpp"
#include "signal/detail/ws_connection.hpp"

namespace quarn::detail {

inline std::string upgrade_error_text(boost::system::error_code ec, const boost::beast::websocket::response_type& res) {
  namespace websocket = boost::beast::websocket;
  namespace http = boost::beast::http;
  if (res.result_int() == 401) return std::string(SIGNAL_UNAUTHORIZED_TEXT);
  if (ec == websocket::error::upgrade_declined && res.result_int() != 0)
    return fmt::format("signal dial: HTTP error: {} {}", res.result_int(),
                       std::string_view(http::obsolete_reason(res.result())));
  return "signal dial: " + ec.message();
}

inline ErrorKind upgrade_error_kind(unsigned status) {
  if (status == 401) return ErrorKind::Auth;
  if (status == 502 || status == 503 || status == 504) return ErrorKind::Unreachable;
  return ErrorKind::Other;
}

template <class Ws>
boost::asio::awaitable<Result<void>> upgrade(Ws& ws, UpgradeRequest request) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  namespace http = beast::http;
  ws.read_message_max(SIGNAL_MAX_MESSAGE);
  ws.write_buffer_bytes(WS_BUFFER_BYTES);
  ws.set_option(websocket::stream_base::decorator([authorization = request.authorization](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    if (authorization) req.set(http::field::authorization, *authorization);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, request.host_header, request.target, tuple_awaitable);
  // The hub's answer to the upgrade: its wire kind decides (a refused token is final). A front's own
  // answer for a hub behind it that is down (502, 503, 504) says nothing listens there for now.
  if (ec) co_return std::unexpected(reported_error(upgrade_error_kind(res.result_int()), upgrade_error_text(ec, res)));
  // From here on the only limit is on the closing handshake, so a silent hub cannot hold a close.
  websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
  t.handshake_timeout = WS_CLOSE_TIMEOUT;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  co_return Result<void>{};
}

}  // namespace quarn::detail
