/*
 * Turns command-line arguments into one start-up action. read_launch_command_line searches the
 * whole list for options first, and only a list without them goes on to parse_launch_args. There
 * an argument is tested as an app link before it is looked up as a path, and app_link_code takes
 * the code out. No state is kept between calls.
 */
#include "gui/launch/launch_request.hpp"

#include <system_error>

#include "core/text.hpp"

namespace quarn::gui {
namespace {

constexpr std::size_t MIN_CODE = 26;
constexpr std::size_t MAX_CODE = 256;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool code_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool valid_code(std::string_view s) {
  if (s.size() < MIN_CODE || s.size() > MAX_CODE) return false;
  for (char c : s)
    if (!code_byte(c)) return false;
  return true;
}

}  // namespace

bool is_app_link(std::string_view text) {
  if (text.size() <= APP_LINK_PREFIX.size()) return false;
  // The size check above makes this index valid. A byte of the form 10xxxxxx continues a UTF-8
  // character, so cutting after the prefix would split one.
  if ((static_cast<unsigned char>(text[APP_LINK_PREFIX.size()]) & 0xC0) == 0x80) return false;
  for (std::size_t i = 0; i < APP_LINK_PREFIX.size(); ++i)
    if (ascii_lower(text[i]) != APP_LINK_PREFIX[i]) return false;
  return true;
}

// Drops the prefix by length alone, so callers check is_app_link first.
std::optional<std::string> app_link_code(std::string_view link) {
  if (link.size() < APP_LINK_PREFIX.size()) return std::nullopt;
  std::string_view path = link.substr(APP_LINK_PREFIX.size());
  // Cut before splitting, so a slash inside a query never makes a piece.
  path = path.substr(0, path.find_first_of("?#"));
  std::vector<std::string_view> pieces;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    // Doubled slashes leave no piece: r//CODE still gives r and CODE. Pieces after the second are
    // ignored.
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string_view candidate;
  if (pieces.size() == 1) {
    candidate = pieces[0];
  } else if (pieces.size() >= 2) {
    const std::string_view verb = pieces[0];
    if (verb != "r" && verb != "R" && verb != "receive" && verb != "Receive") return std::nullopt;
    candidate = pieces[1];
  }
  if (!valid_code(candidate)) return std::nullopt;
  return std::string(candidate);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  // Follows symbolic links, so a dangling one does not exist; an error counts as missing instead
  // of throwing.
  const auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

std::optional<LaunchRequest> parse_launch_args(std::span<const std::string> args, const PathExists& exists) {
  std::vector<std::string> paths;
  for (const std::string& arg : args) {
    if (arg.empty() || arg.front() == '-' || !is_valid_utf8(arg)) continue;
    if (is_app_link(arg)) {
      if (auto code = app_link_code(arg)) return ReceiveLaunch{std::move(*code)};
      return std::nullopt;
    }
    if (exists(arg)) paths.push_back(arg);
  }
  if (paths.empty()) return std::nullopt;
  return SendLaunch{std::move(paths)};
}

LaunchCommandLine read_launch_command_line(std::span<const std::string> args, const PathExists& exists) {
  LaunchCommandLine out;
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      out.help = true;
      return out;
    }
    // The first option in order decides, even after a file.
    if (arg.starts_with("-")) {
      out.refusal = "quarn_gui: unknown option " + to_valid_utf8(arg);
      return out;
    }
  }
  out.request = parse_launch_args(args, exists);
  return out;
}

}  // namespace quarn::gui
