#pragma once
// The process-wide security level and the enforce-verification switch: together they decide
// whether a transfer must wait until the user has confirmed the security code.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn {

// Stored numbers 0-2; 3 stands for a text that names no level.
enum class SecurityProfile : std::uint8_t { Simple = 0, Standard = 1, Paranoid = 2 };
inline constexpr std::uint8_t NO_SECURITY_PROFILE = 3;

// "simple", "standard", "paranoid" exactly; anything else (other case, spaces) names no level.
std::optional<SecurityProfile> parse_security_profile(std::string_view word);

// The process's level; it starts as standard.
void set_security_profile(SecurityProfile level);
SecurityProfile security_profile();

// The switch starts off.
void set_enforce_verification(bool on);
bool enforce_verification();

// True when the switch is on or the level is paranoid.
bool verification_required();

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

// The process's level and switch as one transfer's options (a front end with one transfer).
SecurityOptions process_security_options();

}  // namespace quarn
