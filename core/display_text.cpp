/*
 * Rewrites untrusted text for a terminal and writes byte counts with their units.
 * escape_unsafe_chars does the decoding and replacing; handle_label and escape_unsafe_lines build
 * on it, the latter passing it one line at a time so that the newlines survive. Nothing is kept
 * between calls.
 */
#include "core/display_text.hpp"

#include <fmt/core.h>

#include "core/text.hpp"

namespace quarn {

namespace {

bool unsafe_code_point(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

}  // namespace

std::string escape_unsafe_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const long cp = next_code_point(text, i);
    if (cp < 0) {
      append_utf8(out, 0xfffd);
      // Skips one byte only, wherever the failed decode left i, so a valid character right behind
      // a bad byte is still shown.
      i = start + 1;
      continue;
    }
    if (unsafe_code_point(static_cast<std::uint32_t>(cp))) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string handle_label(std::string_view tag) { return "@" + escape_unsafe_chars(tag); }

std::string escape_unsafe_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (true) {
    const std::size_t nl = text.find('\n', from);
    // Text that ends in a newline gives one last empty piece, which adds nothing.
    out += escape_unsafe_chars(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) break;
    out += '\n';
    from = nl + 1;
  }
  return out;
}

std::string format_size(std::uint64_t bytes, SizeUnits units) {
  const double value = static_cast<double>(bytes);
  if (units == SizeUnits::Gigabytes && bytes >= 10'000'000) return fmt::format("{:.2f} GB", value / 1e9);
  const bool binary = units == SizeUnits::Binary;
  const double step = binary ? 1024 : 1000;
  static constexpr const char* DECIMAL[] = {"KB", "MB", "GB", "TB"};
  static constexpr const char* BINARY[] = {"KiB", "MiB", "GiB", "TiB"};
  if (value < step) return fmt::format("{} B", bytes);
  double x = value / step;
  int unit = 0;
  // 1,500,000 in decimal units is 1500 before the loop and 1.5 after one pass: "1.5 MB". The bound
  // on unit keeps it inside the four-entry tables.
  while (x >= step && unit < 3) {
    x /= step;
    ++unit;
  }
  return fmt::format("{:.1f} {}", x, binary ? BINARY[unit] : DECIMAL[unit]);
}

}  // namespace quarn
