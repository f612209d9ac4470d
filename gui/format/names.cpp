/*
 * Builds numbered names, searches for a free one on disk or in a list, and checks typed names.
 * Both searches go through numbered_name and count up from 1, so they number alike and never
 * propose the bare name itself.
 */
#include "gui/format/names.hpp"

#include <algorithm>
#include <system_error>

#include "gui/i18n/i18n.hpp"

namespace quarn::gui {
namespace {

// Bounds both searches, so each ends even when every numbered name is taken.
constexpr unsigned MAX_NUMBER = 9999;

std::string numbered(std::string_view stem, unsigned n) { return std::string(stem) + " (" + std::to_string(n) + ")"; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string numbered_name(std::string_view name, bool is_dir, unsigned n) {
  if (is_dir) return numbered(name, n);
  // Only the last path component is searched for a dot, so "a.b/c" becomes "a.b/c (1)".
  const std::size_t slash = name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  // No extension without a dot, with the dot only at the start (".profile"), or for "..".
  if (dot == std::string_view::npos || dot == 0 || last == "..") return numbered(name, n);
  // Turns the dot's place in the last component into one in the whole name: for "x/report.pdf" it
  // is 12 - 10 + 6 = 8, and the text before it, "x/report", keeps its folder.
  const std::size_t at = name.size() - last.size() + dot;
  return numbered(name.substr(0, at), n) + "." + std::string(name.substr(at + 1));
}

std::filesystem::path unique_local_path(const std::filesystem::path& target, bool is_dir) {
  // Trailing slashes go first, because filename() is empty for a path that ends in one. A lone "/"
  // is kept.
  std::string text = target.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path trimmed(text);
  std::filesystem::path parent = trimmed.parent_path();
  std::string name = trimmed.filename().string();
  // Such a target names a place and no file in it, so the proposal goes inside: ".." gives
  // "../download (1)".
  if (name.empty() || name == "." || name == ".." || name == "/") {
    parent = trimmed;
    name = "download";
  }
  for (unsigned n = 1; n <= MAX_NUMBER; ++n) {
    std::filesystem::path candidate = parent / numbered_name(name, is_dir, n);
    std::error_code ec;
    // A dangling link counts as taken: the name is not free.
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  }
  // The suffix follows the extension here: "a.txt (copy)".
  return parent / (name + " (copy)");
}

std::string unique_name_among(std::string_view name, bool is_dir, std::span<const std::string> entry_names) {
  if (entry_names.empty()) return numbered_name(name, is_dir, 1);
  for (unsigned n = 1; n <= MAX_NUMBER; ++n) {
    std::string candidate = numbered_name(name, is_dir, n);
    if (std::find(entry_names.begin(), entry_names.end(), candidate) == entry_names.end()) return candidate;
  }
  return std::string(name) + " (copy)";
}

// Trimming moves only this function's own view, so the caller's text keeps its outer blanks. A
// name of nothing but blanks counts as empty.
std::optional<std::string> validate_object_name(std::string_view name) {
  while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  if (name.empty()) return translate_or("s3.err_object_name", "Enter a name.");
  // Dots are refused only as the whole name; "a..b" passes.
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos)
    return translate_or("s3.err_object_name_characters", "Use a single name without \u201C/\u201D or \u201C\\\u201D.");
  return std::nullopt;
}

}  // namespace quarn::gui
