#pragma once
// The short names the signalling client's own sources (client*.cpp) use. Include it from those
// files only: it brings names into namespace quarn.

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "signal/detail/ws_connection.hpp"

namespace quarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Connection;
using detail::OutMessage;
using detail::OutQueue;
using detail::PlainWs;
using detail::TlsWs;
using detail::queue_message;
using detail::spawn_detached;
using detail::tuple_awaitable;
inline constexpr auto BUFFER_BYTES = detail::WS_BUFFER_BYTES;
inline constexpr auto CLOSE_TIMEOUT = detail::WS_CLOSE_TIMEOUT;

}  // namespace quarn
