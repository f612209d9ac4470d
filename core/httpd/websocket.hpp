#pragma once
// Taking a request over as a WebSocket: the upgrade's checks, in the order their refusals come,
// and the stream the connection then runs on. Include only from translation units that use Beast
// anyway.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/beast/websocket/stream.hpp>

#include "core/httpd/exchange.hpp"
#include "core/httpd/read_ahead_stream.hpp"

namespace quarn::httpd {

using WsStream = boost::beast::websocket::stream<ReadAheadStream>;

// The first failing check of a WebSocket upgrade request: its status and text (405 for a method
// other than GET, 400 for a missing or wrong Connection, Upgrade, Sec-WebSocket-Key or
// Sec-WebSocket-Version, 426 below HTTP/1.1).
std::optional<std::pair<unsigned, std::string_view>> upgrade_refusal(const HttpExchange& ex);

// Takes the connection over and gives its socket as a WebSocket not yet accepted; what the client
// sent behind the request, read with it, comes first on the stream's reads. Call only for a request
// upgrade_refusal lets through, then accept with the request (ex.parser().get()).
std::shared_ptr<WsStream> take_websocket(HttpExchange& ex);

}  // namespace quarn::httpd
