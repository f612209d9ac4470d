#include "gui/update/version_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace quarn::gui {
namespace {

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::uint64_t component(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

std::vector<std::uint64_t> components(std::string_view text) {
  text = text.substr(0, text.find('-'));
  std::vector<std::uint64_t> out;
  for (;;) {
    const auto dot = text.find('.');
    out.push_back(component(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

bool valid_version_text(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  if (!(text.front() >= '0' && text.front() <= '9') || !ascii_alnum(text.back())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return ascii_alnum(c) || c == '.' || c == '-'; });
}

bool is_newer_version(std::string_view text, std::string_view running) {
  const auto a = components(text), b = components(running);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace quarn::gui
