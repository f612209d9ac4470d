#pragma once
// The strict decimal reader behind the hub's flags, ports, prefixes and version numbers: ASCII
// digits only, no spaces, within the type's range.

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quarn::hub {

// With `allow_sign`, one leading "+" (and "-" for signed types) may come first.
template <std::integral T>
std::optional<T> parse_decimal(std::string_view text, bool allow_sign) {
  bool negative = false;
  if (allow_sign && !text.empty() && (text.front() == '+' || (std::is_signed_v<T> && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // The sign stays attached so that a signed type's minimum still fits.
  const std::string digits = negative ? "-" + std::string(text) : std::string(text);
  T v{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace quarn::hub
