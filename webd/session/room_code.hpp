#pragma once
// The daemon's rule for a room code the page typed in before it hosts or joins with it: long
// enough not to be guessed, short enough for every hub and sub-room, and only characters every
// program of the system carries.

#include <cstddef>
#include <string_view>

#include "core/error.hpp"

namespace quarn::webd {

inline constexpr std::size_t PUBLIC_CODE_MIN = 26;
inline constexpr std::size_t PUBLIC_CODE_MAX = 120;

// Lengths (in bytes) first, then the characters: A-Z, a-z, 0-9, '-' and '_'. The failure (kind
// Invalid) carries the text the page is answered with.
Result<void> validate_public_code(std::string_view code);

}  // namespace quarn::webd
