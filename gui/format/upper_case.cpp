#include "gui/format/upper_case.hpp"

#include <cctype>
#include <cstdlib>

#include <utf8proc.h>

namespace quarn::gui {

std::string upper_case_full(std::string_view text) {
  // Full folding first turns the characters whose capital is longer (ß, ligatures) into their
  // lower-case spelling; upper-casing that code point by code point gives the full capitals.
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                          static_cast<utf8proc_ssize_t>(text.size()), &folded, UTF8PROC_CASEFOLD);
  if (n < 0) {
    std::string ascii(text);
    for (char& c : ascii) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ascii;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  const utf8proc_uint8_t* p = folded;
  utf8proc_ssize_t left = n;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
    if (used <= 0) break;
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_toupper(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    p += used;
    left -= used;
  }
  std::free(folded);
  return out;
}

}  // namespace quarn::gui
