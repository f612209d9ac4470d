#pragma once
// Help on a terminal: lines wider than the terminal are folded at spaces, each continuation
// indented to where its line's text began (an option's description stays in its column).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::cli {

// Where the parser's help puts option descriptions.
inline constexpr std::size_t HELP_DESCRIPTION_COLUMN = 36;

// `text` with every line wider than `width` columns (code points) folded. A line whose words cannot
// fit beside its indent, and a single word wider than the room, stay as they are.
std::string wrap_help_text(std::string_view text, std::size_t width);

// The width of the terminal on standard output; none when it is not a terminal.
std::optional<std::size_t> stdout_terminal_width();

}  // namespace quarn::cli
