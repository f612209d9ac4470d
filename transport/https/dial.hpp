#pragma once
// The dialer's side of the TLS-over-TCP carrier: a TCP+TLS connection to the peer (optionally on
// one lane), the connection preamble, the stream connections opened directly or through the hub's
// TCP rendezvous relay, and the speed-test client's pinned TLS dial.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "transport/https/preamble.hpp"
#include "transport/https/tcp.hpp"
#include "transport/https/timings.hpp"
#include "transport/https/tls_stream.hpp"
#include "transport/tls_config.hpp"
#include "transport/udp_socket.hpp"

namespace quarn {

inline constexpr std::string_view RELAY_NO_PARTNER_TEXT =
    "https relay: no partner connection (peer not parked at the relay)";

// connect_tcp, tune_tcp_socket, TLS client handshake, all within `limit`. Errors: "https connect
// {address}: …", "https tls: …"; past the limit "https connect {address}: no response (timed out)"
// of kind Timeout.
boost::asio::awaitable<Result<std::shared_ptr<TlsStream>>> dial_tls_stream(
    const SocketAddress& target, const std::optional<LocalInterface>& lane, bool small_send_buffer,
    const TlsContext& config, std::string server_name,
    std::chrono::milliseconds limit = HttpsTimings{}.direct_dial_limit);

// Writes the 40-byte preamble and flushes. Errors "https preamble: …", "https flush: …"; the relay
// variant says "https relay stream preamble: …", "https relay stream flush: …".
boost::asio::awaitable<Result<void>> send_preamble(TlsStream& stream, std::uint8_t kind, std::uint16_t index,
                                                  const PairingToken& token, bool via_relay = false);

// A stream connection straight to the peer, preamble sent; the connect and handshake within `limit`.
boost::asio::awaitable<Result<std::shared_ptr<TlsStream>>> dial_stream_conn(
    const SocketAddress& target, const TlsContext& config, std::string server_name, const PairingToken& token,
    const std::optional<LocalInterface>& lane, std::uint8_t kind, std::uint16_t index, bool small_send_buffer,
    std::chrono::milliseconds limit = HttpsTimings{}.direct_dial_limit);

// A stream connection through the relay (role 0, the token as key), preamble sent, all within
// `limit`; past it: RELAY_NO_PARTNER_TEXT. Other errors: "https relay connect {address}: …",
// "https relay preamble: …", "https relay tls: …" and the relay preamble texts above.
boost::asio::awaitable<Result<std::shared_ptr<TlsStream>>> dial_relay_stream_conn(
    const SocketAddress& relay, const TlsContext& config, std::string server_name, const PairingToken& token,
    std::uint8_t kind, std::uint16_t index, std::chrono::milliseconds limit = HttpsTimings{}.relay_dial_limit);

// The speed-test client's TLS on a connected socket: the server pinned to `server_fp`, no client
// certificate, the suites of `cipher`, `alpn` offered when given. Errors: "bad SNI label '{name}'"
// (before any byte is sent), "tls: …", or the configuration builder's text.
boost::asio::awaitable<Result<std::shared_ptr<TlsStream>>> tcp_tls_connect(TcpSocket socket, std::string server_name,
                                                                          std::string server_fp, CipherPolicy cipher,
                                                                          std::string alpn = {});

// Whether `name` can be a TLS server name: an IP address or a DNS name (labels of letters, digits,
// hyphens and underscores, 1 to 63 characters, not starting or ending with a hyphen; 253 at most).
bool valid_server_name(std::string_view name);

// Writes all of `data` to a plain socket; "write zero" when the socket takes nothing.
boost::asio::awaitable<Result<void>> write_plain(TcpSocket& socket, ByteView data);

}  // namespace quarn
