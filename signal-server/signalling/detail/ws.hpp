#pragma once
// The /ws endpoint and the connection task it starts. Include only from translation units that use
// Beast anyway.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "signal-server/signalling/detail/read_ahead_stream.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/signalling/detail/ws_session.hpp"
#include "signal-server/signalling/session.hpp"

namespace quarn::hub {

using WsStream = boost::beast::websocket::stream<ReadAheadStream>;

// Largest message and frame a client may send on /ws.
inline constexpr std::size_t WS_MESSAGE_MAX = 65536;

// The first failing check of a WebSocket upgrade request: its status and text.
std::optional<std::pair<unsigned, std::string_view>> upgrade_refusal(const HttpExchange& ex);

// One admitted session from set-up to teardown. The stream's executor must be a strand: the loop,
// its reader and the writer all run on it.
boost::asio::awaitable<void> ws_connection_loop(std::shared_ptr<WsStream> ws, ConnGuard guard, WsStart start);

}  // namespace quarn::hub
