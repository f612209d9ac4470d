/*
 * Trims an optional name and bounds its length in code points, so "é" counts once though it takes
 * two UTF-8 bytes.
 */
#include "cli/shell/name_limit.hpp"

#include <fmt/core.h>

#include "core/text.hpp"

namespace quarn::cli {

Result<std::optional<std::string>> limit_text_chars(std::string_view label, const std::optional<std::string>& value,
                                                   std::size_t limit) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  std::size_t count = 0;
  // A negative result steps one byte on and still counts as a character.
  for (std::size_t i = 0; i < trimmed.size(); ++count)
    if (next_code_point(trimmed, i) < 0) ++i;
  if (count > limit) return fail(ErrorKind::Invalid, fmt::format("{} is {} characters; the limit is {}", label, count, limit));
  return std::string(trimmed);
}

}  // namespace quarn::cli
