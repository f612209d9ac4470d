#pragma once
// Texts shown to a person: untrusted text made safe for a terminal and byte counts. Pure
// functions, shared by every front end. Tag names have their own module (core/tag.hpp).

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

// The units a size is written in; the values are those of the storage-units setting. Decimal
// steps of 1,000 carry SI names (KB, MB), binary steps of 1,024 IEC names (KiB, MiB), so a
// reader never takes the one for the other.
enum class SizeUnits : std::uint8_t {
  Decimal = 0,    // "999 B", "1.0 KB", "314.6 MB", "1.1 GB"
  Gigabytes = 1,  // as Decimal below 10 MB, from there gigabytes with two decimals: "0.01 GB"
  Binary = 2,     // "1023 B", "1.0 KiB", "300.0 MiB", "1.0 GiB"
};

// A byte count as every front end shows it: the whole number and " B" below the first step, else
// one decimal and the largest unit up to TB (TiB) it reaches (larger counts stay in TB).
std::string format_size(std::uint64_t bytes, SizeUnits units = SizeUnits::Decimal);

}  // namespace quarn
