/*
 * Builds the carrier's two fixed headers and checks the connection preamble on receipt;
 * encode_preamble and check_preamble must agree on each byte offset, so a layout change has to
 * touch both.
 */
#include "transport/https/preamble.hpp"

#include <cstring>

namespace quarn {

Preamble encode_preamble(std::uint8_t kind, std::uint16_t index, const PairingToken& token) {
  Preamble p{};
  std::memcpy(p.data(), "QRNT", 4);
  p[4] = PREAMBLE_VERSION;
  p[5] = kind;
  // High byte first: index 258 is stored as 1 then 2, and check_preamble joins them again as (1 <<
  // 8) | 2.
  p[6] = static_cast<std::uint8_t>(index >> 8);
  p[7] = static_cast<std::uint8_t>(index & 0xff);
  std::memcpy(p.data() + 8, token.data(), token.size());
  return p;
}

RelayHandshake encode_relay_handshake(RelayRole role, const PairingToken& token) {
  RelayHandshake h{};
  std::memcpy(h.data(), "QRNR", 4);
  h[4] = RELAY_VERSION;
  h[5] = static_cast<std::uint8_t>(role);
  std::memcpy(h.data() + 6, token.data(), token.size());
  return h;
}

std::variant<PreambleOk, PreambleRefused> check_preamble(std::span<const std::uint8_t, PREAMBLE_SIZE> bytes,
                                                        const PairingToken& token) {
  if (std::memcmp(bytes.data(), "QRNT", 4) != 0) return PreambleRefused{"bad preamble magic"};
  if (bytes[4] != PREAMBLE_VERSION) return PreambleRefused{"unsupported preamble version"};
  // Differences collect in diff instead of ending the loop, so the time taken does not show how
  // many leading token bytes matched.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<std::uint8_t>(bytes[8 + i] ^ token[i]);
  if (diff != 0) return PreambleRefused{"preamble token mismatch"};
  return PreambleOk{bytes[5], static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7])};
}

}  // namespace quarn
