#pragma once
// Transport settings of every peer QUIC connection (bulk transfer: large windows, a 60-second idle
// limit with keep-alives, relaxed acknowledgements, the congestion controller from QUARN_CC, UDP
// segmentation offload unless QUARN_NO_GSO), and the pinned TLS 1.3 client and server configurations
// that carry them.
//
// Every field is produced here; not all reach the QUIC stack (ngtcp2 0.12). See transport/README.md
// for the list of those that do and those the stack has no knob for.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "transport/cipher.hpp"
#include "transport/pin.hpp"
#include "transport/socket_address.hpp"
#include "transport/tls_config.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {

enum class CongestionControl : std::uint8_t { Cubic, Bbr, Bbr3 };

inline constexpr std::uint16_t QUIC_MIN_MTU = 1200;
inline constexpr std::uint16_t QUIC_MAX_UDP_PAYLOAD = 9188;  // also the largest payload an endpoint accepts
inline constexpr std::uint16_t QUIC_DEFAULT_MTU_CEIL = 1452;

struct MtuDiscoveryConfig {
  std::chrono::seconds interval{600};
  std::uint16_t upper_bound = QUIC_DEFAULT_MTU_CEIL;
  std::uint16_t minimum_change = 20;
  std::chrono::seconds black_hole_cooldown{60};

  bool operator==(const MtuDiscoveryConfig&) const = default;
};

struct QuicTransportConfig {
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds keep_alive_interval{10'000};
  std::uint64_t max_concurrent_bidi_streams = 36;
  std::uint64_t max_concurrent_uni_streams = 16;
  std::uint64_t stream_receive_window = 16 * 1024 * 1024;
  std::uint64_t receive_window = 64 * 1024 * 1024;
  std::uint64_t send_window = 64 * 1024 * 1024;      // unacknowledged bytes a connection keeps buffered
  std::size_t datagram_receive_buffer = 16 * 1024 * 1024;  // 0: the peer may send no datagrams
  std::size_t datagram_send_buffer = 8 * 1024 * 1024;
  std::uint32_t ack_eliciting_threshold = 10;
  std::uint32_t ack_reordering_threshold = 2;
  std::chrono::milliseconds initial_rtt{333};
  std::uint16_t initial_mtu = QUIC_MIN_MTU;
  std::uint16_t min_mtu = QUIC_MIN_MTU;
  std::optional<MtuDiscoveryConfig> mtu_discovery;  // off in the endpoint variant
  std::uint32_t packet_threshold = 3;
  double time_threshold = 9.0 / 8.0;
  std::uint32_t persistent_congestion_threshold = 3;
  std::size_t crypto_buffer_size = 16 * 1024;
  bool send_fairness = true;
  bool pad_to_mtu = false;
  bool allow_spin = true;
  bool segmentation_offload = true;
  CongestionControl congestion = CongestionControl::Cubic;
  std::uint64_t initial_window = 12'000;

  bool operator==(const QuicTransportConfig&) const = default;
};

// The base settings, path-MTU discovery off. Reads QUARN_NO_GSO and QUARN_CC.
QuicTransportConfig quic_endpoint_config();
// The base settings with path-MTU discovery up to QUARN_MTU_CEIL.
QuicTransportConfig quic_transport_config();

// The environment readers; nothing stands for an unset or non-UTF-8 variable.
std::uint16_t parse_mtu_ceil(std::optional<std::string_view> value);
CongestionControl parse_congestion_control(std::optional<std::string_view> value);
std::uint64_t initial_window_for(CongestionControl cc);
bool parse_gso_enabled(std::optional<std::string_view> no_gso_value);

namespace detail {
struct QuicTls;  // GnuTLS credentials and priorities, transport/detail/quic_tls.hpp
}

// What one side of a pinned peer QUIC connection needs: the TLS side (identity, pin, suites, ALPN
// "quarn/1", server name "quarn") and the transport settings, which a caller may still adjust.
struct QuicClientConfig {
  std::shared_ptr<const detail::QuicTls> tls;
  QuicTransportConfig transport;
  std::string alpn{PEER_ALPN};  // the one protocol offered
  std::string server_name{PEER_SERVER_NAME};  // presented as SNI
  // What a failed pin reads as, after "TLS handshake failed: "; a client of the hub says its own words.
  std::string pin_mismatch_text{PIN_MISMATCH_TEXT};
};

// Decides whether a new connection attempt from an address may go on, before any handshake work:
// a refusal (nullptr) answers the client with CONNECTION_REFUSED; anything else is held by the
// connection until it ends (a permit, a per-address count). Runs under the endpoint's lock: it must
// not block or call back into the endpoint.
using QuicAdmissionHook = std::function<std::shared_ptr<void>(const SocketAddress& from)>;

struct QuicServerConfig {
  std::shared_ptr<const detail::QuicTls> tls;
  QuicTransportConfig transport;
  std::string alpn{PEER_ALPN};             // the one protocol accepted; other offers fail the handshake
  bool require_client_certificate = true;  // and pin it; off: clients present none and nothing is pinned
  QuicAdmissionHook admit;                 // none: every attempt goes on
};

// Errors are GnuTLS's own texts (loading the identity, the priority string).
Result<std::shared_ptr<QuicClientConfig>> quic_client_config(const TlsIdentity& id, std::string_view peer_fp,
                                                             const CryptoProvider& provider);
Result<std::shared_ptr<QuicServerConfig>> quic_server_config(const TlsIdentity& id, std::string_view peer_fp,
                                                             const CryptoProvider& provider);

}  // namespace quarn
