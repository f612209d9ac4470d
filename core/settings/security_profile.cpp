/*
 * Matches the three level words byte for byte; any other text, the empty one included, gives none.
 */
#include "core/settings/security_profile.hpp"

namespace quarn {

std::optional<SecurityProfile> parse_security_profile(std::string_view word) {
  if (word == "simple") return SecurityProfile::Simple;
  if (word == "standard") return SecurityProfile::Standard;
  if (word == "paranoid") return SecurityProfile::Paranoid;
  return std::nullopt;
}

}  // namespace quarn
