#pragma once
// Identity-tag names, the same rules in every program: the canonical form of a typed name, the
// names nobody may hold, and fitting a generated name with a suffix into the length limit. Pure.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn {

inline constexpr std::size_t TAG_MIN_LEN = 3;
inline constexpr std::size_t TAG_MAX_LEN = 32;

// The canonical form of a typed tag name: one leading "@" dropped, A-Z lower-cased, then 3-32
// characters of a-z, 0-9 and "_" starting with a letter. Errors (kind Invalid) are the reason words
// "empty", "invalid character", "too short", "too long" and "must start with a letter"; a bad
// character wins over every length or first-letter refusal.
Result<std::string> normalize_tag(std::string_view typed);

// One of the fixed reserved names, ASCII case ignored; the text is taken whole, so "@admin" is
// not reserved while "ADMIN" is.
bool is_reserved_tag(std::string_view name);

// `base` followed by `suffix` within 32 bytes: a base that does not fit is cut, and the cut loses
// its trailing "_" so the joint never reads "__1". An uncut base stays as it is.
std::string tag_with_suffix(std::string_view base, std::string_view suffix);

}  // namespace quarn
