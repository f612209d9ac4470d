#pragma once
// The bounded name options of the storage, tag and cloud commands.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::cli {

// None for an absent or blank value; the trimmed text when it has at most `limit` characters;
// otherwise "{label} is {count} characters; the limit is {limit}".
Result<std::optional<std::string>> limit_text_chars(std::string_view label, const std::optional<std::string>& value,
                                                   std::size_t limit);

}  // namespace quarn::cli
