#pragma once
// One HTTPS rung of the route ladder: commit, then reveal over signalling; the receiver listens
// (direct) or parks at the hub's TCP rendezvous relay (relay) and the sender dials or pairs; then the
// peer's commitment, identity binding and key agreement give the security code. The result is an
// established session over the TLS-over-TCP carrier.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/session/nat64.hpp"
#include "core/error.hpp"
#include "nat/relay.hpp"
#include "nat/room.hpp"
#include "nat/session_records.hpp"
#include "signal/client.hpp"
#include "transport/https/timings.hpp"
#include "transport/tls_identity.hpp"
#include "transport/udp_socket.hpp"

namespace quarn {

inline constexpr std::string_view HTTPS_COMMIT_CLOSED_TEXT = "https: signal closed before the peer's SAS commit";
inline constexpr std::string_view HTTPS_COMMIT_TIMEOUT_TEXT = "https: timed out waiting for the peer's SAS commit";
inline constexpr std::string_view HTTPS_BAD_FINGERPRINT_TEXT = "https: peer sent an invalid fingerprint";
inline constexpr std::string_view HTTPS_NO_ENDPOINT_TEXT =
    "the other peer did not offer a reachable HTTPS endpoint — select HTTPS on both sides and ensure the receiver is "
    "reachable (LAN, port-forward, or public IP), or turn on Force relay on both";
inline constexpr std::string_view HTTPS_NO_RELAY_TEXT =
    "the other peer is not using the HTTPS relay — turn on Force relay (and HTTPS) on BOTH sides";
inline constexpr std::string_view HTTPS_PEER_LEFT_TEXT = "https: the sender abandoned the direct attempt (peer left)";
inline constexpr std::string_view HTTPS_RELAY_PEER_LEFT_TEXT =
    "https relay: the sender left before pairing via the relay (peer left)";
inline constexpr std::string_view HTTPS_NEVER_CONNECTED_TEXT =
    "https: the sender never connected (this receiver may be unreachable on the LAN — try Force relay)";
inline constexpr std::string_view HTTPS_NEVER_PAIRED_TEXT = "https relay: the sender never paired via the relay";

// The pairing channel's room, and how many connections the relay receiver keeps parked at once
// (a multi-stream session pairs its stream connections in parallel).
inline constexpr std::size_t HTTPS_PAIRING_CAPACITY = 128;
inline constexpr std::size_t HTTPS_RELAY_PARKERS = 16;

struct HttpsSetupInput {
  std::shared_ptr<SignalClient> client;  // joined; gives our role and the envelopes' room
  std::string room_code;                 // as the users exchanged it: binding and security code
  TlsIdentity identity;
  std::string signal_url;                // the relay address comes from it on the relay rung
  std::vector<LocalInterface> interfaces;  // multiconnect lanes of the dialer; empty on the relay rung
  PhaseContext phase;
  bool listener = false;  // the receiver: listens or parks
  bool relay = false;     // the rung https-relay
  bool mobile = false;
  bool require_verify = false;  // the transfer asks the peer to compare the code
  CipherPolicy cipher;    // the transfer's own, for both the listener and the dialer
};

// Time limits and seams; the defaults are the product's.
struct HttpsSetupSeams {
  std::chrono::milliseconds commit_tick{1'000};    // our commitment again after each silent one
  std::chrono::milliseconds commit_limit{30'000};  // for the peer's commitment
  std::chrono::milliseconds accept_limit{25'000};  // direct receiver, after the sender's offer
  std::chrono::milliseconds pair_limit{30'000};    // relay receiver, after the sender's offer
  AnnouncementTiming announcement{};
  HttpsDialSeams dial{};
  HostResolver resolve;    // the relay's address; empty: the system resolver
  HttpsTimings timings{};  // the carrier's admissions, relay dials and park retries
};

// QUARN_HTTPS_PORT: trimmed, decimal with an optional "+", 0-65535; anything else (or unset) 0.
std::uint16_t parse_https_port(std::optional<std::string_view> text);
std::uint16_t https_port_from_env();

// Runs the rung to an established session or the first failure's text. Dropping it releases the
// key pair, the listener or the pairing channel, and a connection not yet returned.
boost::asio::awaitable<Result<EstablishedSession>> https_session_setup(HttpsSetupInput input,
                                                                      HttpsSetupSeams seams = {});

}  // namespace quarn
