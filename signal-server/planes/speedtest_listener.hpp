#pragma once
// Start-up of the raw speed-test listener: TLS 1.3 over TCP with ALPN "quarn-st/1" under the
// data-plane identity, handed to the speed-test service's accept loop.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <openssl/ssl.h>
#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"
#include "signal-server/planes/data_plane.hpp"
#include "signal-server/http/listener.hpp"
#include "signal-server/base/proxy.hpp"

namespace quarn::hub {

inline constexpr std::string_view SPEEDTEST_ALPN = "quarn-st/1";

// A non-blocking, close-on-exec TCP socket bound to `addr` and listening (backlog 1024), with
// SO_REUSEADDR; on the IPv6 wildcard it also takes IPv4. Errors are the system's text.
Result<ListenSocket> bind_speedtest_socket(const SocketAddress& addr);

using SslCtxPtr = std::shared_ptr<SSL_CTX>;

// TLS 1.3 only, the identity's certificate and key, ALPN "quarn-st/1" required when the client
// offers ALPN, no session tickets. Shared by every connection.
Result<SslCtxPtr> speedtest_tls_context(const DataPlaneIdentity& identity);

// The accept loop the listener is handed to, with the socket, the TLS context and the state.
using SpeedtestServe = std::function<void(ListenSocket, SslCtxPtr, std::shared_ptr<HubState>)>;

// The listener's caps; tests lower them.
struct SpeedtestTcpOptions {
  std::uint32_t max_conns = 256;
  std::uint32_t max_conns_per_addr = 40;
};
// Starts the accept loop on `ex`: a permit per connection, then (for a trusted peer) the PROXY v1
// line, the per-address cap, the TLS handshake and the speed-test protocol. Refusals close the
// connection without a byte. Runs as long as the socket accepts.
void speedtest_tcp_serve(boost::asio::any_io_executor ex, ListenSocket socket, SslCtxPtr tls,
                         std::shared_ptr<HubState> state, SpeedtestTcpOptions options = {});

// Who may put a PROXY v1 line in front of the TLS bytes: with no trusted-proxy list the private,
// loopback and unique-local networks, else only the list's networks.
bool speedtest_proxy_trusted(const IpAddr& peer, std::span<const ProxyNetwork> trusted_proxies);
// The source address of a PROXY v1 line (without its line feed); nothing when it names none.
std::optional<IpAddr> proxy_v1_source(std::string_view line);

using SpeedtestBind = std::function<Result<ListenSocket>(const SocketAddress&)>;

// Reads QUARN_SPEEDTEST_TCP_ADDR and QUARN_SPEEDTEST_TCP_PUBLIC; on success starts `serve`, prints
// the "listener on" line and sets `speedtest_tcp_info`; every failure is one line and no listener.
void start_speedtest_tcp_listener(const DataPlaneIdentity& identity, const std::shared_ptr<HubState>& state,
                                  const EnvLookup& env, const Console& console,
                                  const SpeedtestServe& serve,
                                  const SpeedtestBind& bind = bind_speedtest_socket);

}  // namespace quarn::hub
