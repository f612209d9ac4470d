#pragma once
// Judging version texts from outside against the running program's version.

#include <string_view>

#include "core/version.hpp"

namespace quarn::gui {

// 1 to 32 bytes of ASCII letters, digits, "." and "-", beginning with a digit and ending with a
// letter or a digit, whose numeric pieces (`split_version_text`) are all non-empty and all digits.
bool valid_version_text(std::string_view text);

// Whether `text` names a version above `running` (the program's own by default): the part before
// the first "-" split at ".", each piece a decimal number (one leading "+" allowed, anything else
// counting as 0), compared from the left with missing pieces as 0.
bool is_newer_version(std::string_view text, std::string_view running = APP_VERSION);

}  // namespace quarn::gui
