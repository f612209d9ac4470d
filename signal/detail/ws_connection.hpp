// The upgraded WebSocket connection the signalling client's parts share: the dial makes it, the
// writer and the readers run on it. Kept inside signal/: the parts are separate files so the
// compiler works on Beast's handshake, write and read paths in parallel.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/async/queue.hpp"
#include "signal/client.hpp"

namespace quarn {

namespace detail {

inline constexpr std::size_t WS_BUFFER_BYTES = 128 * 1024;
inline constexpr auto WS_CLOSE_TIMEOUT = std::chrono::seconds(10);

inline constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// One upgraded connection, shared by its writer and its reader. Both run on `strand`, which is how
// a read and a write never touch the socket at the same time.
template <class Ws>
struct Connection {
  std::shared_ptr<boost::asio::ssl::context> tls;  // outlives the stream that uses it
  std::unique_ptr<Ws> ws;
};

struct OutMessage {
  enum class Kind { Text, Binary, Ping } kind = Kind::Text;
  std::string data;
};

using OutQueue = AsyncQueue<OutMessage>;

// Senders only queue; once the writer has ended the queue refuses.
inline Result<void> queue_message(OutQueue& out, OutMessage message) {
  if (!out.push(std::move(message))) return fail(ErrorKind::Closed, std::string(SIGNAL_CLOSED_TEXT));
  return {};
}

inline void spawn_detached(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(ex, std::move(task), [](std::exception_ptr) {});
}

}  // namespace detail

struct SignalStream::Impl {
  boost::asio::any_io_executor strand;
  std::variant<std::shared_ptr<detail::Connection<detail::PlainWs>>, std::shared_ptr<detail::Connection<detail::TlsWs>>>
      conn;
};

namespace detail {

// Starts the writer on the stream and gives its queue.
std::shared_ptr<OutQueue> start_writer(SignalStream& stream, std::chrono::milliseconds ping_period);

// What the WebSocket upgrade asks for: the Host header, the target and the bearer, if any.
struct UpgradeRequest {
  std::string host_header;
  std::string target;
  std::optional<std::string> authorization;
};

// The upgrade over a connected socket, in clear or after a TLS handshake that checks the hub's
// certificate against `bare_host` (and `extra_roots_pem` when given, else the system's roots).
boost::asio::awaitable<Result<std::shared_ptr<Connection<PlainWs>>>> open_plain_ws(boost::asio::ip::tcp::socket socket,
                                                                                 UpgradeRequest request);
boost::asio::awaitable<Result<std::shared_ptr<Connection<TlsWs>>>> open_tls_ws(boost::asio::ip::tcp::socket socket,
                                                                             std::string bare_host,
                                                                             std::string extra_roots_pem,
                                                                             UpgradeRequest request);

}  // namespace detail

}  // namespace quarn
