/*
 * Reads environment variables as UTF-8 text and trims Unicode white space. Validation and trimming
 * share one strict decoder, decode_front, which reports malformed input as length 0; trimming
 * stops there, validation fails.
 */
#include "transport/detail/env_values.hpp"

#include <cstdint>
#include <cstdlib>

namespace quarn::detail {
namespace {

// Decodes the code point at the front of `s`; returns its length in bytes, 0 when malformed.
std::size_t decode_front(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    // `min` is the smallest code point that needs this length, kept to reject overlong forms
    // later: C0 80 decodes to 0, below 0x80. C2 A0 gives 0xA0 and passes.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Start of the last code point of valid UTF-8 text.
std::size_t last_start(std::string_view s) {
  // The text must not be empty, or the subtraction wraps around.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  while (!text.empty()) {
    char32_t cp;
    const std::size_t n = decode_front(text, cp);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
  // Copied because a later change to the environment may invalidate getenv's pointer.
  return std::string(v);
}

// The result is a view into `text`, so the caller's storage must outlive it.
std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    char32_t cp;
    const std::size_t n = decode_front(text, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t start = last_start(text);
    char32_t cp;
    if (decode_front(text.substr(start), cp) == 0 || !is_unicode_space(cp)) break;
    // Removes the whole code point: for U+3000, bytes E3 80 80, last_start steps back to E3 and
    // three bytes go.
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace quarn::detail
