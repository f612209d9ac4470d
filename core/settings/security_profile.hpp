#pragma once
// The security level and the enforce-verification switch of one transfer: together they decide
// whether it must wait until the user has confirmed the security code. Each front end keeps its own
// and gives them to every transfer it starts.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn {

// Stored numbers 0-2; 3 stands for a text that names no level.
enum class SecurityProfile : std::uint8_t { Simple = 0, Standard = 1, Paranoid = 2 };
inline constexpr std::uint8_t NO_SECURITY_PROFILE = 3;

// "simple", "standard", "paranoid" exactly; anything else (other case, spaces) names no level.
std::optional<SecurityProfile> parse_security_profile(std::string_view word);

// One transfer's own security: its level and its enforce switch, as its front end chose them when
// it started the transfer. Two transfers in one process may differ.
struct SecurityOptions {
  SecurityProfile profile = SecurityProfile::Standard;
  bool enforce_verification = false;
  // The code must be compared whatever the peer asks (and the peer is told so).
  bool verification_required() const { return enforce_verification || profile == SecurityProfile::Paranoid; }
  // Relays (TURN, the hub's) are never used.
  bool direct_only() const { return profile == SecurityProfile::Paranoid; }
  friend bool operator==(const SecurityOptions&, const SecurityOptions&) = default;
};

}  // namespace quarn
