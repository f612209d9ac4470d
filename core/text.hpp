#pragma once
// Small UTF-8 text helpers shared by the local-state code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// Unicode White_Space: ASCII blanks, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool is_white_space(std::uint32_t cp);

// Removes Unicode White_Space characters (ASCII blanks, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
std::string_view trim_white_space(std::string_view s);

// Decodes the UTF-8 character at s[i] and moves i past it; -1 (i unchanged) for a malformed,
// overlong or surrogate sequence or a value beyond U+10FFFF.
long next_code_point(std::string_view s, std::size_t& i);

bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, std::uint32_t cp);

// Number of UTF-16 code units the text needs (two for characters beyond U+FFFF); none when the
// text is not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view s);

}  // namespace quarn

namespace quarn {

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// The text with A-Z lowered; other bytes as they are (host names, header values, ids).
std::string ascii_lower(std::string_view s);

}  // namespace quarn
