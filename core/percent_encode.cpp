#include "core/percent_encode.hpp"

namespace quarn {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string encode(std::string_view text, bool keep_slash) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

}  // namespace

std::string percent_encode_path(std::string_view text) { return encode(text, true); }

Result<std::string> percent_encode_segment(std::string_view text) {
  if (text.empty() || text == "." || text == "..")
    return fail(ErrorKind::Invalid, fmt::format("\"{}\" cannot be a route segment", text));
  return encode(text, false);
}

}  // namespace quarn
