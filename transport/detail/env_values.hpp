#pragma once
// Reading QUARN_* switches the way every transport setting does: the value only when it is set and
// valid UTF-8, white space trimmed by the Unicode definition.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::detail {

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

bool valid_utf8(std::string_view text);

// Removes leading and trailing Unicode white space (the White_Space property). Expects valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// An environment value read as an unsigned decimal number: valid UTF-8, white space trimmed, one
// optional leading "+", digits only, no overflow of T. Nothing otherwise.
template <class T>
std::optional<T> parse_env_unsigned(std::optional<std::string_view> value) {
  if (!value || !valid_utf8(*value)) return std::nullopt;
  std::string_view t = trim_unicode_space(*value);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  T n{};
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

}  // namespace quarn::detail
