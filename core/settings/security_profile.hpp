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

}  // namespace quarn
