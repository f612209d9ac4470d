/*
 * Decodes, checks, trims and builds UTF-8 text. next_code_point holds the rules of validity;
 * decode_at wraps it to give a character with its length, and trimming, counting and repair step
 * through the text by that length. A length of 0 means a bad sequence, which must be handled
 * before stepping, or a loop would stay in place.
 */
#include "core/text.hpp"

#include <cstdint>

namespace quarn {
namespace {

struct Decoded {
  std::uint32_t cp = 0;
  std::size_t len = 0;  // 0: invalid
};

Decoded decode_at(std::string_view s, std::size_t i) {
  std::size_t next = i;
  const long cp = next_code_point(s, next);
  if (cp < 0) return {};
  return {static_cast<std::uint32_t>(cp), next - i};
}

// Start of the last character of s[0, end), walking back over continuation bytes.
std::size_t last_char_start(std::string_view s, std::size_t end) {
  // Needs end > 0. At most three bytes are passed, the most continuation bytes a character has;
  // the result may still be a stray byte, so the caller decodes it.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Needs i < s.size(). The lead byte gives the length and the first bits, each further byte adds
// six: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
long next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  long cp;
  long min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + len > s.size()) return -1;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min refuses overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 where three-byte forms
  // begin.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += len;
  return cp;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto d = decode_at(s, begin);
    if (d.len == 0 || !is_white_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = last_char_start(s, end);
    if (start < begin) break;
    const auto d = decode_at(s, start);
    // The character must end exactly at end. In "x\xFF " the space goes, then FF decodes to length
    // 0 and trimming stops.
    if (d.len != end - start || !is_white_space(d.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view s) { return utf16_length(s).has_value(); }

std::optional<std::size_t> utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode_at(s, i);
    if (d.len == 0) return std::nullopt;
    units += d.cp > 0xFFFF ? 2 : 1;
    i += d.len;
  }
  return units;
}

}  // namespace quarn

namespace quarn {

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode_at(s, i);
    if (d.len == 0) {
      out += "\xEF\xBF\xBD";
      // One byte at a time: a cut-off E2 82 becomes two U+FFFD, and a valid character right after
      // a bad byte is kept.
      ++i;
    } else {
      out.append(s.substr(i, d.len));
      i += d.len;
    }
  }
  return out;
}

// U+20AC takes the third branch: its bit groups 2, 02 and 2C become E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Compared by range rather than with tolower, so the locale has no say.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace quarn
