/*
 * Trims and tests ASCII whitespace independently of the locale, and declares the UTF-8 check; trim
 * returns a view into the caller's characters, which must outlive it.
 */
#pragma once
// Small text helpers shared by the hub's readers.

#include <string>
#include <string_view>

namespace quarn::hub {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

inline bool is_blank(std::string_view s) { return trim(s).empty(); }

bool valid_utf8(std::string_view s);

}  // namespace quarn::hub
