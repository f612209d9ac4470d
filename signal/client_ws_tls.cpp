// The signalling client's TLS handshake and WebSocket upgrade (wss://).

#include <openssl/ssl.h>

#include "core/tls_roots.hpp"
#include "signal/detail/ws_upgrade.hpp"

namespace quarn::detail {

// The socket, the strings and the request are taken by value, so the coroutine owns them across
// its suspensions. A failure in either handshake drops the only reference to the connection, and
// the socket closes with it.
boost::asio::awaitable<Result<std::shared_ptr<Connection<TlsWs>>>> open_tls_ws(boost::asio::ip::tcp::socket socket,
                                                                             std::string bare_host,
                                                                             std::string extra_roots_pem,
                                                                             UpgradeRequest request) {
  namespace asio = boost::asio;
  using boost::system::error_code;
  auto conn = std::make_shared<Connection<TlsWs>>();
  conn->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  if (extra_roots_pem.empty()) {
    trust_system_roots(conn->tls->native_handle());
  } else {
    conn->tls->set_default_verify_paths(ec);
    conn->tls->add_certificate_authority(asio::buffer(extra_roots_pem), ec);
  }
  // Set before the stream is made: a new TLS stream copies the verify mode from its context, so a
  // later change here would not reach it.
  conn->tls->set_verify_mode(asio::ssl::verify_peer);
  conn->ws = std::make_unique<TlsWs>(boost::beast::tcp_stream(std::move(socket)), *conn->tls);
  auto& tls_stream = conn->ws->next_layer();
  error_code not_ip;
  asio::ip::make_address(bare_host, not_ip);
  // Server name indication carries DNS names only, so a host that parses as an IP address is left
  // out of it.
  if (not_ip) SSL_set_tlsext_host_name(tls_stream.native_handle(), bare_host.c_str());
  // Adds the name check to the chain check, for names and IP addresses alike, and must be in place
  // before the handshake.
  tls_stream.set_verify_callback(asio::ssl::host_name_verification(bare_host));
  auto [tls_ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
  if (tls_ec) co_return fail(ErrorKind::ConnectionLost, "signal dial: " + tls_ec.message());
  auto up = upgrade(*conn->ws, std::move(request));
  auto done = co_await std::move(up);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return conn;
}

}  // namespace quarn::detail
