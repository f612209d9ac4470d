#pragma once
// Start-up of the raw speed-test listener: TLS 1.3 over TCP with ALPN "quarn-st/1" under the
// data-plane identity, handed to the speed-test service's accept loop.

#include <functional>
#include <memory>

#include <openssl/ssl.h>
#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"
#include "signal-server/data_plane.hpp"
#include "signal-server/listener.hpp"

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
// Until the speed-test exchange is served, the loop completes nothing: it accepts and closes.
void speedtest_tcp_serve(boost::asio::any_io_executor ex, ListenSocket socket, SslCtxPtr tls, std::shared_ptr<HubState> state);

using SpeedtestBind = std::function<Result<ListenSocket>(const SocketAddress&)>;

// Reads QUARN_SPEEDTEST_TCP_ADDR and QUARN_SPEEDTEST_TCP_PUBLIC; on success starts `serve`, prints
// the "listener on" line and sets `speedtest_tcp_info`; every failure is one line and no listener.
void start_speedtest_tcp_listener(const DataPlaneIdentity& identity, const std::shared_ptr<HubState>& state,
                                  const EnvLookup& env, const Console& console,
                                  const SpeedtestServe& serve,
                                  const SpeedtestBind& bind = bind_speedtest_socket);

}  // namespace quarn::hub
