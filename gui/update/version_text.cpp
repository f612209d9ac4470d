/*
 * Checks and ranks dotted version texts. Both public functions cut their text with
 * split_version_text; valid_version_text insists on plain digits in each piece, while
 * is_newer_version turns the pieces into 64-bit numbers and lets the first difference decide, so
 * it also gives an answer for text the check would reject.
 */
#include "gui/update/version_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "gui/widgets/bodies/value_bodies.hpp"

namespace quarn::gui {
namespace {

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// from_chars takes no plus sign, so one is cut off first. Leftover characters or a number beyond
// 64 bits give 0: "+7" is 7, "7a" is 0.
std::uint64_t component(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

std::vector<std::uint64_t> components(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (const std::string& piece : split_version_text(text)) out.push_back(component(piece));
  return out;
}

}  // namespace

bool valid_version_text(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  if (!(text.front() >= '0' && text.front() <= '9') || !ascii_alnum(text.back())) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return ascii_alnum(c) || c == '.' || c == '-'; })) return false;
  // Every numeric piece holds digits, so no piece is ever read as 0 in a comparison.
  const auto pieces = split_version_text(text);
  return std::all_of(pieces.begin(), pieces.end(), [](const std::string& p) {
    return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

bool is_newer_version(std::string_view text, std::string_view running) {
  const auto a = components(text), b = components(running);
  // Pieces compare as numbers, not text: 1.10 beats 1.9 because 10 > 9, and 1.2 equals 1.2.0.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace quarn::gui
