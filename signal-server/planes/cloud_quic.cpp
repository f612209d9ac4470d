// The cloud QUIC endpoint: settings, start-up, the accept loop and the connection and stream tasks.

#include "signal-server/planes/cloud_quic.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"
#include "transport/quic_config.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/udp_socket.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

std::optional<IpAddr> canonical_ip(const SocketAddress& addr) {
  auto ip = IpAddr::parse(addr.ip_string());
  if (!ip) return std::nullopt;
  return canonical_quic_addr(*ip);
}

void debug_event(std::string_view event, const std::string& reason) {
  log_event(LogLevel::Debug, event, {{"event", event}, {"reason", std::string_view(reason)}}, CLOUD_QUIC_LOG_TARGET);
}

asio::awaitable<void> serve_cloud_quic_stream(QuicBiStream stream, std::shared_ptr<HubState> state, IpAddr client,
                                              CloudQuicStreamHandler handler) {
  auto served = co_await handler(std::move(stream), std::move(state), client);
  if (!served) debug_event("cloud_quic_stream_err", served.error().message);
}

asio::awaitable<void> serve_cloud_quic_connection(std::shared_ptr<QuicConnection> conn, std::shared_ptr<HubState> state,
                                                  CloudQuicStreamHandler handler) {
  const auto client = canonical_ip(conn->remote_address());
  if (!client) co_return;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return;  // the connection has ended, however it ended
    auto task = serve_cloud_quic_stream(std::move(*stream), state, *client, handler);
    asio::co_spawn(ex, std::move(task), asio::detached);
  }
}

Result<UdpSocket> bind_cloud_quic_socket(const SocketAddress& addr) {
  UdpSocket sock(::socket(addr.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return fail(ErrorKind::Io, std::strerror(errno));
  if (::bind(sock.fd(), addr.data(), addr.size()) != 0) return fail(ErrorKind::Io, std::strerror(errno));
  return sock;
}

SocketAddress bound_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SocketAddress(reinterpret_cast<const sockaddr*>(&ss), len);
}

}  // namespace


Result<std::shared_ptr<QuicServerConfig>> cloud_quic_server_config(const DataPlaneIdentity& identity,
                                                                   std::shared_ptr<QuicAdmission> admission,
                                                                   const CipherPolicy& cipher) {
  TlsIdentity tls_id{identity.cert_der, identity.key_der, identity.cert_sha256};
  auto cfg = quic_server_config(tls_id, "", build_crypto_provider(cipher));
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  auto& c = **cfg;
  c.alpn = std::string(CLOUD_QUIC_ALPN);
  c.require_client_certificate = false;
  auto& t = c.transport;
  t.idle_timeout = std::chrono::milliseconds(30'000);
  t.keep_alive_interval = std::chrono::milliseconds(0);
  t.max_concurrent_bidi_streams = 16;
  t.max_concurrent_uni_streams = 0;
  t.stream_receive_window = 16 * 1024 * 1024;
  t.receive_window = 64 * 1024 * 1024;
  t.send_window = 64 * 1024 * 1024;
  t.congestion = CongestionControl::Bbr;
  t.initial_window = 240'000;
  // Nothing reads datagrams here: none are taken, so none can pile up unread.
  t.datagram_receive_buffer = 0;
  c.admit = [admission = std::move(admission)](const SocketAddress& from) -> std::shared_ptr<void> {
    const auto ip = canonical_ip(from);
    if (!ip) return nullptr;
    auto guard = admission->admit(*ip);
    if (!guard) return nullptr;
    return std::make_shared<QuicConnGuard>(std::move(*guard));
  };
  return cfg;
}

asio::awaitable<void> cloud_quic_serve(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<HubState> state,
                                       CloudQuicStreamHandler handler) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await endpoint->accept();
    if (!conn) {
      if (conn.error().kind == ErrorKind::Closed) co_return;
      debug_event("cloud_quic_handshake", conn.error().message);
      continue;
    }
    auto task = serve_cloud_quic_connection(std::move(*conn), state, handler);
    asio::co_spawn(ex, std::move(task), asio::detached);
  }
}

std::shared_ptr<QuicEndpoint> start_cloud_quic_endpoint(asio::any_io_executor ex, const DataPlaneIdentity& identity,
                               const std::shared_ptr<HubState>& state, const EnvLookup& env, const Console& console,
                               CloudQuicOptions options) {
  const auto text = trimmed_env(env, "QUARN_CLOUD_QUIC_ADDR");
  if (!text) return nullptr;
  if (!state->cloud_store) {
    console.err("quarn-signal: cloud QUIC: cloud storage is off \u2014 uploads will 503, speedtest stays up");
  }
  auto admission = QuicAdmission::make(options.max_conns, options.max_conns_per_addr);
  auto cfg = cloud_quic_server_config(identity, admission, options.cipher);
  if (!cfg) {
    console.err("quarn-signal: cloud QUIC: tls: " + cfg.error().message);
    return nullptr;
  }
  const auto listen = parse_listen_addr(*text);
  if (!listen) {
    console.err(fmt::format("quarn-signal: cloud QUIC: bad QUARN_CLOUD_QUIC_ADDR '{}'", *text));
    return nullptr;
  }
  const SocketAddress addr = listen->socket ? *listen->socket : SocketAddress::ipv6_any(*listen->port);
  auto sock = bind_cloud_quic_socket(addr);
  const SocketAddress local = sock ? bound_address(sock->fd()) : SocketAddress{};
  Result<std::shared_ptr<QuicEndpoint>> endpoint = fail(ErrorKind::Io, "no socket");
  if (sock) endpoint = prepare_udp_socket(ex, std::move(*sock), *cfg);
  if (!sock || !endpoint) {
    const std::string why = !sock ? sock.error().message : endpoint.error().message;
    console.err(fmt::format("quarn-signal: cloud QUIC: bind {}: {}", addr.to_string(), why));
    return nullptr;
  }
  const std::string local_text = local.empty() ? *text : local.to_string();
  const std::string advertise = trimmed_env(env, "QUARN_CLOUD_QUIC_PUBLIC").value_or(local_text);
  console.err(fmt::format("quarn-signal: cloud QUIC upload ENABLED on {} (advertise {}, cert {})", local_text,
                          advertise, identity.cert_sha256.substr(0, 16)));
  auto serve = cloud_quic_serve(*endpoint, state, std::move(options.handler));
  asio::co_spawn(ex, std::move(serve), asio::detached);
  state->cloud_quic_info.set(DataPlaneInfo{advertise, identity.cert_sha256});
  return *endpoint;
}

}  // namespace quarn::hub
