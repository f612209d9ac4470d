#pragma once
// Upper case for display, over all of Unicode.

#include <string>
#include <string_view>

namespace quarn::gui {

// Full Unicode upper case ("straße" → "STRASSE").
std::string upper_case_full(std::string_view text);

}  // namespace quarn::gui
