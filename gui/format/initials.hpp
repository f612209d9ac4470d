#pragma once
// What a round avatar shows without a picture: up to two upper-case letters from the display name,
// on a colour picked from the name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::gui {

// The first letter or digit of each of the first two words (split at Unicode white space), upper-
// cased by full case mapping; else the name's first letter or digit; else "?". At most two
// characters are kept, so "ßa b" gives "SS".
std::string avatar_initials(std::string_view name);

// The avatar colours, picked by avatar_colour_index.
struct AvatarColour {
  std::uint8_t r, g, b;
};
inline constexpr AvatarColour AVATAR_PALETTE[] = {
    {219, 68, 55}, {60, 145, 230}, {15, 157, 88},  {244, 160, 0},
    {171, 71, 188}, {0, 172, 193}, {255, 112, 67}, {92, 107, 192},
};
// The grey of an avatar with nobody signed in.
inline constexpr AvatarColour AVATAR_NOBODY{120, 120, 120};

// h = h * 131 + b over the name's bytes (32-bit, wrapping), then h mod 8; an empty name gives 0.
std::size_t avatar_colour_index(std::string_view name);

}  // namespace quarn::gui
