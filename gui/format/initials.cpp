/*
 * Reduces a display name to one or two characters and a palette index. The initials are found on
 * decoded code points and encoded back to UTF-8 at the end, while the colour is hashed from the
 * raw bytes, so names that differ only in case or spacing can share initials and still differ in
 * colour.
 */
#include "gui/format/initials.hpp"

#include <utf8proc.h>

#include <vector>

namespace quarn::gui {
namespace {

// The text's code points; a broken sequence stands as U+FFFD for one byte.
std::vector<utf8proc_int32_t> code_points(std::string_view text) {
  std::vector<utf8proc_int32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // An error consumes one byte, which keeps the loop moving and picks up again at the next valid
    // sequence.
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(cp);
    p += n;
    left -= n;
  }
  return out;
}

bool is_space(utf8proc_int32_t cp) {
  // These controls are not in Unicode's separator categories, so the category test below would
  // miss them.
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == 0x85) return true;
  const auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// ASCII letters and digits; above U+007F, letters and numbers of any script.
bool is_letter_or_digit(utf8proc_int32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The full upper-case form ("ß" gives "SS"): the full case folding, each folded character then
// upper-cased.
void append_upper(std::vector<utf8proc_int32_t>& out, utf8proc_int32_t cp) {
  utf8proc_int32_t folded[8];
  int boundclass = UTF8PROC_BOUNDCLASS_START;
  const utf8proc_ssize_t n = utf8proc_decompose_char(cp, folded, 8, UTF8PROC_CASEFOLD, &boundclass);
  // utf8proc returns the length it needs even when that exceeds the buffer, so a count above 8
  // must not be used to read folded. Such a character gets the one-to-one mapping instead.
  if (n <= 0 || n > 8) {
    out.push_back(utf8proc_toupper(cp));
    return;
  }
  for (utf8proc_ssize_t i = 0; i < n; ++i) out.push_back(utf8proc_toupper(folded[i]));
}

}  // namespace

std::string avatar_initials(std::string_view name) {
  const auto cps = code_points(name);
  std::vector<utf8proc_int32_t> taken;
  std::size_t words = 0;
  bool in_word = false, word_taken = false;
  for (const auto cp : cps) {
    if (is_space(cp)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      in_word = true;
      word_taken = false;
      // A word counts even if it holds no letter or digit, and the third one ends the scan.
      if (++words > 2) break;
    }
    // Leading punctuation is passed over: "(anna) bob" gives "AB".
    if (!word_taken && is_letter_or_digit(cp)) {
      append_upper(taken, cp);
      word_taken = true;
    }
  }
  // Reached when the first two words gave nothing: "! ? bob" finds its "B" here, in the third
  // word.
  if (taken.empty()) {
    for (const auto cp : cps)
      if (is_letter_or_digit(cp)) {
        append_upper(taken, cp);
        break;
      }
  }
  if (taken.empty()) return "?";
  // One source character can add several, so the limit applies to the upper-cased result.
  if (taken.size() > 2) taken.resize(2);
  std::string out;
  for (const auto cp : taken) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

// "ab" gives 97 * 131 + 98 = 12805, and 12805 mod 8 = 5. A change to the palette's length gives
// many names another colour.
std::size_t avatar_colour_index(std::string_view name) {
  std::uint32_t h = 0;
  for (const unsigned char b : name) h = h * 131u + b;
  return h % std::size(AVATAR_PALETTE);
}

}  // namespace quarn::gui
