#pragma once
// Reading QUARN_* switches the way every transport setting does: the value only when it is set and
// valid UTF-8, white space trimmed by the Unicode definition.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::detail {

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

bool valid_utf8(std::string_view text);

// Removes leading and trailing Unicode white space (the White_Space property). Expects valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace quarn::detail
