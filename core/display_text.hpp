#pragma once
// Texts shown to a person: untrusted text made safe for a terminal and byte counts with binary
// units. Pure functions, shared by every front end. Tag names have their own module (core/tag.hpp).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn {

// A copy that is always one line and cannot move the cursor or reorder what follows: control
// characters (C0, DEL, C1), zero-width and direction marks (U+200B-U+200F), bidirectional
// embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069) and U+FEFF become "\u{hex}".
// Bytes that are not UTF-8 become U+FFFD. Everything else is copied unchanged.
std::string escape_unsafe_chars(std::string_view text);

// The same for text whose lines are meant (a message body): each line between "\n"s escaped as
// above, the "\n"s themselves kept.
std::string escape_unsafe_lines(std::string_view text);

// "@" and a handle as a front end shows it: the hub's text, with its unsafe characters as escapes,
// so no direction character reorders the line around it.
std::string handle_label(std::string_view tag);

// "{n} B" below 1,024, else one decimal with KB, MB, GB or TB (the largest fitting power of 1,024,
// TB also beyond 2^50).
std::string format_size(std::uint64_t bytes);

}  // namespace quarn
