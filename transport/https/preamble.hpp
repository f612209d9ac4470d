#pragma once
// The fixed byte layouts of the TLS-over-TCP carrier: the 40-byte connection preamble the dialer
// writes inside TLS on every connection, and the 38-byte handshake each peer writes in clear to the
// hub's TCP rendezvous relay. Both name the transfer by its 32-byte pairing token.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace quarn {

using PairingToken = std::array<std::uint8_t, 32>;

inline constexpr std::size_t PREAMBLE_SIZE = 40;
inline constexpr std::size_t RELAY_HANDSHAKE_SIZE = 38;
inline constexpr std::uint8_t PREAMBLE_VERSION = 1;
inline constexpr std::uint8_t RELAY_VERSION = 1;

// Kind 0 with index 0 is the control connection; kind 0 with any other index a bidirectional stream
// connection; every other kind a unidirectional one (the dialer sends 1).
inline constexpr std::uint8_t KIND_BIDI = 0;
inline constexpr std::uint8_t KIND_UNI = 1;

enum class RelayRole : std::uint8_t { Dialer = 0, Listener = 1 };

using Preamble = std::array<std::uint8_t, PREAMBLE_SIZE>;
using RelayHandshake = std::array<std::uint8_t, RELAY_HANDSHAKE_SIZE>;

// "QRNT", version 1, kind, the big-endian index, the token.
Preamble encode_preamble(std::uint8_t kind, std::uint16_t index, const PairingToken& token);

// "QRNR", version 1, the role, the token as relay key.
RelayHandshake encode_relay_handshake(RelayRole role, const PairingToken& token);

struct PreambleOk {
  std::uint8_t kind = 0;
  std::uint16_t index = 0;
};
// Why a listener refuses a preamble: "bad preamble magic", "unsupported preamble version" or
// "preamble token mismatch", checked in that order.
struct PreambleRefused {
  std::string_view reason;
};

// The token is compared over all 32 bytes without an early exit.
std::variant<PreambleOk, PreambleRefused> check_preamble(std::span<const std::uint8_t, PREAMBLE_SIZE> bytes,
                                                        const PairingToken& token);

}  // namespace quarn
