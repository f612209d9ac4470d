#pragma once
// The /ws endpoint and the connection task it starts. Include only from translation units that use
// Beast anyway.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/httpd/websocket.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/signalling/detail/ws_session.hpp"
#include "signal-server/signalling/session.hpp"

namespace quarn::hub {

using httpd::ReadAheadStream;
using httpd::WsStream;

// Largest message and frame a client may send on /ws.
inline constexpr std::size_t WS_MESSAGE_MAX = 65536;

using httpd::upgrade_refusal;

// One admitted session from set-up to teardown. The stream's executor must be a strand: the loop,
// its reader and the writer all run on it.
boost::asio::awaitable<void> ws_connection_loop(std::shared_ptr<WsStream> ws, ConnGuard guard, WsStart start);

}  // namespace quarn::hub
